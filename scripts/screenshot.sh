#!/usr/bin/env bash
# Picture of the main window for the README: its first tab once the agent has
# started against the private test database and received its configuration
# from a test service on loopback.
#
#   bash scripts/screenshot.sh [out.png]      default docs/window.png
#
# SYNCORA_BUILD_DIR picks the build folder (default build/). The picture is
# taken under Xvfb when xvfb-run exists, otherwise on Qt's offscreen platform.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SYNCORA_BUILD_DIR:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
out=${1:-$root/docs/window.png}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target Syncora syncora_screenshot -j2

bash "$root/scripts/db.sh" start test >/dev/null
eval "$(bash "$root/scripts/db.sh" env test)"

mkdir -p "$(dirname "$out")"
tool="$build/tests/app/syncora_screenshot"
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1024x768x24" "$tool" "$out"
else
  QT_QPA_PLATFORM=offscreen "$tool" "$out"
fi
