#!/usr/bin/env bash
# Installs what is missing, starts the private test MariaDB, builds what the
# tests need (reusing build/) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# The house format (.clang-format): any difference fails the run.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
bash scripts/db.sh start test
eval "$(bash scripts/db.sh env test)"
build=${SYNCORA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSYNCORA_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
