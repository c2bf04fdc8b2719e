#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug) in build-asan/, starts the private test MariaDB and runs every test
# under both, with leak detection on.
#
#   scripts/sanitize.sh [ctest arguments...]     e.g. scripts/sanitize.sh -R MemTable
#
# Environment: SYNCORA_ASAN_BUILD_DIR (default build-asan), JOBS (default 2).
# Leaks are reported for our own code; the only ones suppressed are one-time
# allocations inside third-party libraries, each named and justified in
# scripts/sanitize.supp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${SYNCORA_ASAN_BUILD_DIR:-build-asan}
jobs=${JOBS:-2}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSYNCORA_SANITIZE=ON \
  -DSYNCORA_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"

bash scripts/db.sh start test
eval "$(bash scripts/db.sh env test)"

export QT_QPA_PLATFORM=offscreen
# A finding must fail the test that caused it, never scroll past: errors halt,
# UBSan prints where, and LeakSanitizer runs at every program's exit.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"

ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@"
