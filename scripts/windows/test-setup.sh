#!/usr/bin/env bash
# The setup program under Wine: a folder outside the user's profile is
# refused (exit code not 0, nothing installed); silent per-user install into
# a folder that is the user's alone, the installed program starts (and, off the
# Comandex server, warns and ends), silent uninstall removes the program and
# leaves the Backup folder and Setup.ini; an install into an accented folder
# inside the profile, named in other case.
#   bash scripts/windows/test-setup.sh <wine> <Syncora-Setup.exe> <probe>
# <probe>: the platform tests' helper (platform_test_helper.exe), which reads
# a folder's owner and DACL. Needs WINEPREFIX and a DISPLAY
# (scripts/windows/test.sh gives both).
set -euo pipefail
wine=$1
setup=$(readlink -f "$2")
probe=$(readlink -f "$3")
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
profile=$("$wine" cmd /c echo %USERPROFILE% 2>/dev/null | tr -d '\r')
[ -n "$profile" ] || fail "no user profile in the Wine prefix"

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Syncora'
uninstall_entry() { "$wine" reg query "$uninstall_key" >/dev/null 2>&1; }
# What an earlier, interrupted run may have left.
"$wine" reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
"$wine" reg delete 'HKCU\Software\Syncora' /f >/dev/null 2>&1 || true
rm -f "$menu/Syncora.lnk"
# Who may use a folder, as Windows reports it (support/Access.h). Under Wine
# an owner-only DACL reads back with the entry for SYSTEM that Wine always
# shows, unprotected: Wine keeps Unix modes (here 0770), not DACLs.
access() { WINEPATH="$1" "$wine" "$probe" access "$1" | tr -d '\r'; }
owner_only="owner user: allow S-1-5-18 all OI CI; allow user all OI CI"

# Outside the profile: refused with a non-zero exit code, nothing installed.
# The profile itself, its parent through "..", and a sibling whose name only
# begins like it are all outside.
for dir in 'C:\Syncora' 'C:\ProgramData\Syncora' "$profile\\..\\..\\Syncora" \
  "${profile}2\\Syncora" "$profile"; do
  rc=0
  "$wine" "$setup" /S "/D=$dir" || rc=$?
  [ "$rc" -ne 0 ] || fail "installed into $dir, outside the profile"
  unix=$("$wine" winepath -u "$dir" 2>/dev/null | tr -d '\r')
  [ ! -e "$unix/Syncora.exe" ] && [ ! -e "$unix/Uninstall.exe" ] || fail "files left in $dir"
  [ "$dir" = "$profile" ] || [ ! -e "$unix" ] || fail "$dir made"
  ! uninstall_entry || fail "an uninstall entry after refusing $dir"
  [ ! -e "$menu/Syncora.lnk" ] || fail "a shortcut after refusing $dir"
done
echo "folders outside the profile refused"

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
[ "$(access "$local_appdata\\Syncora")" = "$owner_only" ] ||
  fail "the installed folder is not the user's alone: $(access "$local_appdata\\Syncora")"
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

# Inside the profile, whatever the characters and the case: accepted.
dir="${profile^^}\\Programas\\Sincronização-同步"
unix=$("$wine" winepath -u "$dir" 2>/dev/null | tr -d '\r')
unix=${unix%/}
rm -rf "$unix"
"$wine" "$setup" /S "/D=$dir" || fail "refused $dir, inside the profile"
[ -f "$unix/Syncora.exe" ] && [ -f "$unix/Qt6Core.dll" ] || fail "nothing installed into $dir"
[ "$(access "$dir")" = "$owner_only" ] || fail "$dir is not the user's alone: $(access "$dir")"
"$wine" "$unix/Uninstall.exe" /S
gone() { [ ! -e "$unix/Syncora.exe" ] && [ ! -e "$unix/Uninstall.exe" ]; }
waitfor 60 gone || fail "the uninstaller left the program in $dir"
rm -rf "$(dirname "$unix")"
echo "setup program: refusals, install, start and uninstall passed"
