#!/usr/bin/env bash
# Signed releases of the agent, in three steps that may run on three machines:
#
#   bash scripts/release.sh build --version YYYY.MM.DD [--windows] [--out DIR]
#        [--trusted FILE] [--build DIR]
#       Builds the program in Release mode with the version and the trusted
#       keys built in (no tests, never a key from the environment) and lays
#       out DIR/<version>/ (default dist/): Syncora.zip (the update archive;
#       for Windows the whole program folder, DLLs and plugins included) and,
#       for Windows, Syncora-Setup.exe made from the same files. Nothing is
#       signed; no secret key is needed.
#   bash scripts/release.sh sign --key FILE [--trusted FILE] DIR/<version>
#       On the machine that holds the secret key (offline): writes
#       Syncora.zip.sig, after checking that the key's public half is one of
#       the trusted keys. Needs only bin/syncora-sign (built on demand).
#   bash scripts/release.sh publish --data DATA [--trusted FILE] DIR/<version>
#       On the publishing machine: checks the signature against the trusted
#       keys and copies the release into DATA/releases/<version>/ (the
#       reference cloud's download folder), the signature last, since the
#       cloud announces a folder only once both files are there.
#
#   bash scripts/release.sh --version YYYY.MM.DD --data DATA [--windows]
#        [--key FILE | --keys DIR] [--trusted FILE] [--build DIR]
#       All three at once, where the secret key is at hand (the demo).
#
# --trusted names the reviewed list of release public keys (default
# release/trusted-keys.txt: one key per line, 64 hex digits then a comment).
# --keys DIR is the folder of release.key (default $SYNCORA_RELEASE_KEY_DIR or
# ~/.config/syncora-release); `syncora-sign keygen DIR` makes a key pair there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,30p' "$0" >&2; exit 2; }
die() { echo "release: $*" >&2; exit 1; }
say() { printf '\033[1m== %s\033[0m\n' "$*"; }

command=all
case "${1:-}" in build | sign | publish) command=$1; shift ;; esac
version=""
windows=0
out="$PWD/dist"
data=""
trusted="$root/release/trusted-keys.txt"
key=""
keys=${SYNCORA_RELEASE_KEY_DIR:-$HOME/.config/syncora-release}
build=""
folder=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --windows) windows=1; shift ;;
    --out) out=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --trusted) trusted=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -*) usage ;;
    *) folder=$1; shift ;;
  esac
done
[ -f "$trusted" ] || die "no trusted keys file $trusted"
trusted=$(cd "$(dirname "$trusted")" && pwd)/$(basename "$trusted")
# The listed keys, comma-separated, as the build takes them.
trusted_keys=$(grep -E '^[0-9a-f]{64}([[:space:]]|$)' "$trusted" | cut -c1-64 | paste -sd, - || true)
[ -n "$trusted_keys" ] || die "$trusted lists no release key: add the release key's public half (reviewed) first"

# The signing tool, a small Linux program of this repository.
sign_tool() {
  local tools="$root/build-release-tools"
  if [ ! -x "$tools/cloud/syncora-sign" ]; then
    cmake -S "$root" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
      -DSYNCORA_TEST_RELEASE_KEYS=OFF -DSYNCORA_CLOUD=ON >/dev/null
    cmake --build "$tools" --target syncora-sign >/dev/null
  fi
  echo "$tools/cloud/syncora-sign"
}

check_version() {
  [[ "$version" =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$ ]] || die "the version must have the form YYYY.MM.DD"
}

# A release folder's version is its name.
release_folder() {
  [ -n "$folder" ] && [ -f "$folder/Syncora.zip" ] || die "no release folder with Syncora.zip: ${folder:-(none given)}"
  folder=$(cd "$folder" && pwd)
  version=$(basename "$folder")
  check_version
}

do_build() {
  check_version
  mkdir -p "$out/$version"
  local dest
  dest=$(cd "$out/$version" && pwd)
  rm -f "$dest/Syncora.zip" "$dest/Syncora.zip.sig" "$dest/Syncora-Setup.exe"
  if [ "$windows" = 1 ]; then
    local wbuild=${build:-$root/build-win-release}
    say "Syncora $version for Windows ($wbuild/)"
    bash "$root/scripts/windows/build.sh" "$wbuild" --version "$version" --release-keys "$trusted_keys"
    cp "$wbuild/Syncora-win64.zip" "$dest/Syncora.zip"
    cp "$wbuild/Syncora-Setup.exe" "$dest/Syncora-Setup.exe"
    program="$wbuild/Syncora/Syncora.exe"
  else
    local lbuild=${build:-$root/build-release}
    say "Syncora $version for Linux ($lbuild/)"
    cmake -S "$root" -B "$lbuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
      -DSYNCORA_TEST_RELEASE_KEYS=OFF -DSYNCORA_CLOUD=OFF -DSYNCORA_VERSION="$version" \
      -DSYNCORA_RELEASE_KEYS="$trusted_keys" >/dev/null
    cmake --build "$lbuild" --target Syncora
    program="$lbuild/src/app/Syncora"
    local stage
    stage=$(mktemp -d)
    cp "$program" "$stage/Syncora"
    (cd "$stage" && zip -q -X "$dest/Syncora.zip" Syncora)
    rm -rf "$stage"
  fi
  # A program that would take keys from its environment is never released.
  if grep -q SYNCORA_RELEASE_KEYS "$program"; then
    die "$program reads SYNCORA_RELEASE_KEYS (a test build); nothing released"
  fi
  folder=$dest
  ls -l "$dest"
}

do_sign() {
  release_folder
  local tool pub
  tool=$(sign_tool)
  [ -n "$key" ] || key="$keys/release.key"
  [ -f "$key" ] || die "no secret key $key (syncora-sign keygen DIR makes one)"
  pub=$("$tool" public "$key")
  grep -qE "^$pub([[:space:]]|$)" "$trusted" ||
    die "the key $key ($pub) is not in $trusted: the programs would refuse its releases"
  say "signing $folder/Syncora.zip as $version"
  "$tool" sign "$key" "$version" "$folder/Syncora.zip" >/dev/null
  "$tool" verify "$trusted" "$version" "$folder/Syncora.zip"
}

do_publish() {
  release_folder
  [ -n "$data" ] || die "publish needs --data DATA"
  [ -f "$folder/Syncora.zip.sig" ] || die "$folder is not signed yet (release.sh sign)"
  "$(sign_tool)" verify "$trusted" "$version" "$folder/Syncora.zip" ||
    die "$folder: the signature does not hold; nothing published"
  local dest="$data/releases/$version"
  say "publishing into $dest"
  mkdir -p "$dest"
  rm -f "$dest/Syncora.zip.sig"
  cp "$folder/Syncora.zip" "$dest/Syncora.zip.tmp" && mv "$dest/Syncora.zip.tmp" "$dest/Syncora.zip"
  cp "$folder/Syncora.zip.sig" "$dest/Syncora.zip.sig.tmp" &&
    mv "$dest/Syncora.zip.sig.tmp" "$dest/Syncora.zip.sig"
  ls -l "$dest"
}

case "$command" in
  build) do_build ;;
  sign) do_sign ;;
  publish) do_publish ;;
  all)
    [ -n "$data" ] || usage
    [ -n "$version" ] || version=$(date +%Y.%m.%d)
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    do_build
    do_sign
    do_publish
    ;;
esac
