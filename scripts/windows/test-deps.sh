#!/usr/bin/env bash
# What scripts/windows/deps.sh does with the kit revision, on small stand-in
# kits and prefixes in a temporary folder (never /opt/syncora-win64): a kit
# of revision 2 is unpacked, one of another revision or without the record is
# not used, an installed prefix of revision 2 is kept and one of another
# revision or without the record is replaced. The build from source it falls
# back to is only named (SYNCORA_WIN_DEPS_DRY_RUN), not run.
#   bash scripts/windows/test-deps.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deps test: $*" >&2; exit 1; }

versions="qtbase 6.4.2+dfsg-10, OpenSSL 3.0.20-1~deb12u2, curl 7.88.1-10+deb12u15, libzip 1.7.3-1,
mariadb 10.11.18, libsodium 1.0.18"
# make_kit <name> <revision line or ""> -> a kit holding KIT.md and a file
# naming it.
make_kit() {
  local dir=$tmp/kit-$1
  mkdir -p "$dir/opt/syncora-win64"
  printf '# stand-in kit\n\n%s\n\n%s\n' "$2" "$versions" >"$dir/opt/syncora-win64/KIT.md"
  echo "$1" >"$dir/opt/syncora-win64/from-kit"
  tar -cJf "$tmp/$1.tar.xz" -C "$dir" opt
  echo "$tmp/$1.tar.xz"
}
rev2=$(make_kit rev2 "kit revision: 2")
rev1=$(make_kit rev1 "kit revision: 1")
norecord=$(make_kit norecord "")

# deps <kit> <prefix> [dry]: deps.sh's output (the packages are in place).
deps() {
  SYNCORA_WIN_KIT=$1 SYNCORA_WIN_PREFIX=$2 SYNCORA_WIN_DEPS_DRY_RUN=${3:-0} \
    bash "$root/scripts/windows/deps.sh" 2>&1
}
# install <prefix> <KIT.md line or "none">: a complete earlier install.
install() {
  rm -rf "$1"
  mkdir -p "$1"
  echo old >"$1/old-file"
  echo "earlier" >"$1/.syncora-deps"
  [ "$2" = none ] || printf '# earlier\n\n%s\n' "$2" >"$1/KIT.md"
}

prefix=$tmp/root/opt/syncora-win64

# A kit of revision 2 into an empty prefix: unpacked; a second run is quiet.
out=$(deps "$rev2" "$prefix")
[ "$(cat "$prefix/from-kit" 2>/dev/null)" = rev2 ] || fail "the revision-2 kit was not unpacked: $out"
[ -f "$prefix/.syncora-deps" ] || fail "no stamp after unpacking"
out=$(deps "$rev2" "$prefix")
[ -z "$out" ] || fail "a second run with everything in place said: $out"

# Installed prefixes of another revision or without the record: replaced by
# the kit, nothing of them left.
for installed in "kit revision: 1" none; do
  install "$prefix" "$installed"
  out=$(deps "$rev2" "$prefix")
  grep -q "not 2: replacing it" <<<"$out" || fail "[$installed] no replacement said: $out"
  [ ! -e "$prefix/old-file" ] || fail "[$installed] the old prefix was left"
  [ "$(cat "$prefix/from-kit" 2>/dev/null)" = rev2 ] || fail "[$installed] not replaced by the kit"
done

# An installed prefix of revision 2 is kept as it is.
install "$prefix" "kit revision: 2"
out=$(deps "$rev1" "$prefix")
[ -z "$out" ] && [ -f "$prefix/old-file" ] || fail "a revision-2 prefix was not kept: $out"

# Kits of another revision or without the record are not used: the libraries
# would be built from source.
for kit in "$rev1" "$norecord"; do
  rm -rf "$prefix"
  out=$(deps "$kit" "$prefix" 1)
  grep -q "not 2: not used" <<<"$out" || fail "$(basename "$kit"): no refusal said: $out"
  grep -q "building the Windows libraries from source" <<<"$out" ||
    fail "$(basename "$kit"): no build from source: $out"
done
# ... and so is a revision-1 install with no usable kit.
install "$prefix" "kit revision: 1"
out=$(deps "$rev1" "$prefix" 1)
grep -q "replacing it" <<<"$out" && grep -q "from source" <<<"$out" ||
  fail "a revision-1 install with a revision-1 kit: $out"

echo "deps test: kit revisions accepted and refused as they should be"
