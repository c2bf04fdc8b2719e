#!/usr/bin/env bash
# Makes a signed release that the agent will install:
#
#   bash scripts/release.sh [--version YYYY.MM.DD] [--data DIR] [--keys DIR] [--build DIR]
#
#   --version  the release's version, also its folder's name (default: today)
#   --data     the reference cloud's data folder (default: ./DATA); the release
#              lands in DIR/releases/<version>/ as Syncora.zip and Syncora.zip.sig
#   --keys     where the release key lives (default: $SYNCORA_RELEASE_KEY_DIR or
#              ~/.config/syncora-release); made on first use. release.key is the
#              secret key: it stays there, readable by you only, and never goes
#              into the repository. Every *.pub in the folder is built into the
#              program, so a retired or a coming key can stay trusted during a
#              key rotation; the release is signed with release.key, or with
#              $SYNCORA_RELEASE_SIGN_KEY when set.
#   --build    the release build's folder (default: build-release)
#
# The program is built in Release mode with the version and the keys built in,
# without the tests and without SYNCORA_TEST_RELEASE_KEYS (so it never takes
# keys from its environment), and is put at the archive's root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version=$(date +%Y.%m.%d)
data="$PWD/DATA"
keys=${SYNCORA_RELEASE_KEY_DIR:-$HOME/.config/syncora-release}
build="$root/build-release"

while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
if ! [[ "$version" =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$ ]]; then
  echo "error: the version must have the form YYYY.MM.DD" >&2
  exit 2
fi
mkdir -p "$data"
data=$(cd "$data" && pwd)

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

# 1. The signing tool, then the key (made once).
say "syncora-sign ($build/)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
  -DSYNCORA_TEST_RELEASE_KEYS=OFF -DSYNCORA_CLOUD=ON >/dev/null
cmake --build "$build" --target syncora-sign >/dev/null
sign="$build/cloud/syncora-sign"
if [ ! -f "$keys/release.key" ]; then
  say "new release key in $keys"
  "$sign" keygen "$keys" >/dev/null
  echo "public key: $(cat "$keys/release.pub")"
  echo "keep $keys/release.key safe and private: whoever has it can sign releases"
fi
sign_key=${SYNCORA_RELEASE_SIGN_KEY:-$keys/release.key}
trusted=$(cat "$keys"/*.pub | tr -s ' \n\r\t' ';' | sed 's/;$//')
echo "release key folder: $keys"

# 2. The program, with its version and the trusted keys built in.
say "Syncora $version"
cmake -S "$root" -B "$build" -DSYNCORA_VERSION="$version" -DSYNCORA_RELEASE_KEYS="$trusted" >/dev/null
cmake --build "$build" --target Syncora
program="$build/src/app/Syncora"
[ -f "$program.exe" ] && program="$program.exe"
# A program that would take keys from its environment is never released.
if grep -q SYNCORA_RELEASE_KEYS "$program"; then
  echo "error: $program reads SYNCORA_RELEASE_KEYS (a test build); nothing released" >&2
  exit 1
fi

# 3. The archive with the program at its root, its signature, the folder.
say "release folder $data/releases/$version"
out="$data/releases/$version"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program" "$stage/$(basename "$program")"
(cd "$stage" && zip -q -X Syncora.zip "$(basename "$program")")
"$sign" sign "$sign_key" "$version" "$stage/Syncora.zip" >/dev/null
mkdir -p "$out"
# The signature goes in last: the cloud announces a folder only once both are there.
rm -f "$out/Syncora.zip.sig"
mv "$stage/Syncora.zip" "$out/Syncora.zip.tmp" && mv "$out/Syncora.zip.tmp" "$out/Syncora.zip"
mv "$stage/Syncora.zip.sig" "$out/Syncora.zip.sig.tmp" && mv "$out/Syncora.zip.sig.tmp" "$out/Syncora.zip.sig"
ls -l "$out"
