#!/usr/bin/env bash
# Windows releases made by the documented steps, under Wine: two releases of
# the agent built, signed (with a key made for this run and listed in a
# trusted keys file of this run) and the second one published with
# scripts/release.sh; the first one installed by its own setup program; the
# installed agent then finds the second on the update service and installs
# it (PublishedReleaseTest in update_real_tests); the uninstaller then
# removes the program and keeps the backups.
#   bash scripts/windows/test-release.sh <wine> <Linux build folder>
# Needs WINEPREFIX, a DISPLAY, the test database's SYNCORA_DB_* settings and
# the Windows test variables (scripts/windows/test.sh gives all of them).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=$1
lbuild=$(cd "$2" && pwd)
fail() { echo "release test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$lbuild/cloud/syncora-sign" keygen "$work/keys" >/dev/null
echo "$(cat "$work/keys/release.pub") key of this test run" >"$work/trusted-keys.txt"

release() {  # release <version>: build and sign (the signing step as on the offline machine)
  bash "$root/scripts/release.sh" build --windows --version "$1" --trusted "$work/trusted-keys.txt" \
    --out "$work/dist" --build "$root/build-win-release" >/dev/null
  bash "$root/scripts/release.sh" sign --key "$work/keys/release.key" \
    --trusted "$work/trusted-keys.txt" "$work/dist/$1" >/dev/null
}
release 2030.01.01
release 2030.01.02
bash "$root/scripts/release.sh" publish --data "$work/DATA" --trusted "$work/trusted-keys.txt" \
  "$work/dist/2030.01.02" >/dev/null
echo "releases 2030.01.01 and 2030.01.02 built and signed, 2030.01.02 published"

# A release signed by a key outside the trusted list is not published.
"$lbuild/cloud/syncora-sign" keygen "$work/other" >/dev/null
cp -r "$work/dist/2030.01.02" "$work/dist/2030.01.03"
"$lbuild/cloud/syncora-sign" sign "$work/other/release.key" 2030.01.03 \
  "$work/dist/2030.01.03/Syncora.zip" >/dev/null
if bash "$root/scripts/release.sh" publish --data "$work/DATA" --trusted "$work/trusted-keys.txt" \
  "$work/dist/2030.01.03" >/dev/null 2>&1; then
  fail "a release signed by an unknown key was published"
fi
[ ! -e "$work/DATA/releases/2030.01.03" ] || fail "an unknown key's release landed in the download folder"

# The first release, installed silently by its setup program.
local_appdata=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
inst=$("$wine" winepath -u "$local_appdata\\Syncora" 2>/dev/null | tr -d '\r')
inst=${inst%/}
[ -n "$inst" ] || fail "no per-user folder in the Wine prefix"
rm -rf "$inst"
"$wine" "$work/dist/2030.01.01/Syncora-Setup.exe" /S
[ -f "$inst/Syncora.exe" ] || fail "the setup program of 2030.01.01 installed nothing"
echo "2030.01.01 installed into $inst"

(
  cd "$lbuild"
  SYNCORA_TEST_INSTALLED="$inst/Syncora.exe" SYNCORA_TEST_INSTALLED_VERSION=20300101 \
    SYNCORA_TEST_RELEASES="$work/DATA/releases" QT_QPA_PLATFORM=offscreen \
    ./tests/update/update_real_tests --gtest_brief=1 --gtest_filter='PublishedReleaseTest.*'
)

# The uninstaller removes the updated program and keeps the version backup.
"$wine" "$inst/Uninstall.exe" /S
for _ in $(seq 1 600); do
  [ ! -e "$inst/Syncora.exe" ] && [ ! -e "$inst/Uninstall.exe" ] && break
  sleep 0.1
done
[ ! -e "$inst/Syncora.exe" ] || fail "the uninstaller left the updated program"
[ -f "$inst/Backup/20300101/Syncora.exe" ] || fail "the uninstaller removed the version backup"
rm -rf "$inst"
echo "release test: build, sign, publish, install and self-update passed"
