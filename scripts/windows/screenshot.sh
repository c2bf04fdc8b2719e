#!/usr/bin/env bash
# Picture of Syncora.exe's window under Wine and Xvfb, for the README: the
# Windows program started as a user starts it, against the private test
# database, its first tab as it waits for the replication service.
#
#   bash scripts/windows/screenshot.sh [out.png]    default docs/window-windows.png
#
# Needs the Windows build (scripts/windows/build.sh). Xvfb writes its screen
# into a file (-fbdir); xwd2png.py crops it to the window.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/docs/window-windows.png}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
exe=$root/build-win/Syncora/Syncora.exe
[ -f "$exe" ] || bash "$root/scripts/windows/build.sh"

export WINEPREFIX=${WINEPREFIX:-$root/.run/wine} WINEDEBUG=-all
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
bash "$root/scripts/db.sh" start test >/dev/null
eval "$(bash "$root/scripts/db.sh" env test)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app" "$work/fb"
cp -r "$root/build-win/Syncora/." "$work/app/"
printf '[APIREPLICADOR]\r\nTOKEN=12345678000190\r\n' >"$work/app/Setup.ini"
printf 'IPSERVER=127.0.0.1\r\n' >"$work/Host.ini"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x600x24 -fbdir "$work/fb" -nolisten tcp -nocursor >/dev/null 2>&1 &
xvfb=$!
sleep 1
(
  cd "$work/app"
  DISPLAY=$display SYNCORA_HOST_SETUP="$work/Host.ini" SYNCORA_API_URL=https://127.0.0.1:9/v1/ \
    SYNCORA_SYNC_URL=https://127.0.0.1:9/sync/ SYNCORA_UPDATE_URL=https://127.0.0.1:9/upd/v1/ \
    timeout 25 "$wine" ./Syncora.exe >/dev/null 2>&1 || true
) &
runner=$!
sleep 15
mkdir -p "$(dirname "$out")"
cp "$work/fb/Xvfb_screen0" "$work/screen.xwd"
python3 "$root/scripts/windows/xwd2png.py" "$work/screen.xwd" "$out"
wait "$runner" || true
kill "$xvfb" 2>/dev/null || true
"$(dirname "$(readlink -f "$wine")")/wineserver" -k 2>/dev/null || true
echo "$out"
