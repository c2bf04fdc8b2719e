#!/usr/bin/env bash
# The setup program under Wine: silent per-user install, the installed
# program starts (and, off the Comandex server, warns and ends), silent
# uninstall removes the program and leaves the Backup folder and Setup.ini.
#   bash scripts/windows/test-setup.sh <wine> <Syncora-Setup.exe>
# Needs WINEPREFIX and a DISPLAY (scripts/windows/test.sh gives both).
set -euo pipefail
wine=$1
setup=$(readlink -f "$2")
fail() { echo "setup test: $*" >&2; exit 1; }
waitfor() {  # waitfor <seconds> <test...>
  local n=$(($1 * 10))
  shift
  while [ $n -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

local_appdata=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
appdata=$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
inst=$("$wine" winepath -u "$local_appdata\\Syncora" 2>/dev/null | tr -d '\r')
inst=${inst%/}
menu=$("$wine" winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs" 2>/dev/null | tr -d '\r')
menu=${menu%/}
[ -n "$inst" ] && [ -n "$menu" ] || fail "no per-user folders in the Wine prefix"
rm -rf "$inst"

# Install, silently and without elevation.
"$wine" "$setup" /S
for f in Syncora.exe Qt6Core.dll libcurl.dll libmariadb.dll platforms/qwindows.dll \
  styles/qwindowsvistastyle.dll Uninstall.exe; do
  [ -f "$inst/$f" ] || fail "missing $inst/$f after the install"
done
[ -f "$menu/Syncora.lnk" ] || fail "no Start-menu entry"
startup_link() { find "$menu" -maxdepth 2 -ipath '*/startup/syncora.lnk' | grep -q .; }
startup_link || fail "no start at logon"
"$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Syncora' \
  /v UninstallString >/dev/null 2>&1 || fail "no uninstall entry"
echo "installed into $inst"

# The installed program runs from its folder: off the server it warns and
# ends with 0 (a complete start-up needs the database).
tmp=$(mktemp -d)
printf 'IPSERVER=10.0.0.1\r\n' >"$tmp/Host.ini"
# The program's folder is on drive C:, so the setup file is named with its
# drive. Output into a file: a pipe would also be held open by the Wine server.
(cd "$inst" && SYNCORA_UNATTENDED=yes SYNCORA_HOST_SETUP="Z:$(tr / '\\' <<<"$tmp/Host.ini")" \
  timeout 120 "$wine" ./Syncora.exe >"$tmp/out" 2>&1) || fail "the installed program did not end with 0"
out=$(cat "$tmp/out")
grep -q "^warning	O replicador só pode ser aberto no servidor do Comandex!" <<<"$out" ||
  fail "the installed program did not warn off the server: $out"
echo "the installed program starts"

# What the user has made beside the program stays.
mkdir -p "$inst/Backup/20230601" "$inst/UpdateTMP"
echo backup >"$inst/Backup/cliente_01.zip"
echo exe >"$inst/Backup/20230601/Syncora.exe"
printf '[APIREPLICADOR]\r\nTOKEN=T\r\n' >"$inst/Setup.ini"
echo leftover >"$inst/UpdateTMP/x"

# Uninstall, silently. The uninstaller runs from a copy of itself and
# returns at once: wait for its work.
"$wine" "$inst/Uninstall.exe" /S
gone() { [ ! -e "$inst/Syncora.exe" ] && [ ! -e "$inst/Uninstall.exe" ]; }
waitfor 60 gone || fail "the uninstaller left the program"
[ ! -e "$inst/Qt6Core.dll" ] && [ ! -e "$inst/platforms" ] && [ ! -e "$inst/UpdateTMP" ] ||
  fail "the uninstaller left program files"
[ ! -e "$menu/Syncora.lnk" ] && ! startup_link || fail "shortcuts left"
[ "$(cat "$inst/Backup/cliente_01.zip")" = backup ] || fail "the backup is gone"
[ -f "$inst/Backup/20230601/Syncora.exe" ] || fail "the version backup is gone"
[ -f "$inst/Setup.ini" ] || fail "Setup.ini is gone"
if "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Syncora' >/dev/null 2>&1; then
  fail "the uninstall entry is left"
fi
rm -rf "$tmp" "$inst"
echo "setup program: install, start and uninstall passed"
