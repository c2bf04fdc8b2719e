#!/usr/bin/env bash
# The Windows side of the build: Debian's MinGW-w64 cross compilers, Wine,
# NSIS, and the agent's libraries built for Windows in one prefix
# (SYNCORA_WIN_PREFIX, /opt/syncora-win64 by default): qtbase (Core, Gui,
# Widgets, Test), OpenSSL, curl over OpenSSL, MariaDB Connector/C, libzip and
# libsodium, plus zlib and the MinGW runtime DLLs.
#
# Idempotent and quiet: when everything is in place it prints nothing.
#
# Where the prebuilt kit (SYNCORA_WIN_KIT, or ../shared/windows-kit beside the
# repository or beside the one it was cloned from) is at hand, is of the kit
# revision below and lists the same source versions, it is unpacked instead of
# building (seconds instead of about 40 minutes). Otherwise every library is
# built from Debian's own source packages. SYNCORA_WIN_FROM_SOURCE=1 forces
# the build from source even when the kit is there.
#
# The revision is recorded as "kit revision: N" in the prefix's KIT.md (the
# kit's own, or the one deps-from-source.sh writes). Revision 2 is the first
# whose libraries have no default file or folder under a Unix path (which
# Windows reads as C:\usr\..., C:\etc\..., C:\opt\...). A prefix of another
# revision, or without the record, is removed and made again.
#
# SYNCORA_WIN_DEPS_DRY_RUN=1 says what would be done and does nothing (after
# the packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${SYNCORA_WIN_PREFIX:-/opt/syncora-win64}
stamp="$prefix/.syncora-deps"
. "$root/scripts/lib/common.sh"

# Versions of Debian 12's source packages the prefix is made of; a kit that
# lists other versions is not used.
QT_VERSION=6.4.2+dfsg-10
OPENSSL_VERSION=3.0.20-1~deb12u2
CURL_VERSION=7.88.1-10+deb12u15
LIBZIP_VERSION=1.7.3-1
MARIADB_VERSION=10.11.18
SODIUM_VERSION=1.0.18
# The kit revision the prefix must be of.
KIT_REVISION=2

# ---------------------------------------------------------------- packages
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine64 nsis xvfb xauth cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools
  xz-utils zip unzip
)
SOURCE_PACKAGES=(autoconf automake libtool dpkg-dev make perl python3)

apt_install "${PACKAGES[@]}"

dry_run=${SYNCORA_WIN_DEPS_DRY_RUN:-0}
say() { echo "windows deps: $*"; }
revision_of() {  # the kit revision a KIT.md (standard input) records; empty without one
  sed -n 's/^kit revision: *\([0-9][0-9]*\) *$/\1/p' | head -1
}

# ------------------------------------------------------ the installed prefix
if [ -f "$stamp" ]; then
  installed=$(revision_of <"$prefix/KIT.md" 2>/dev/null || true)
  [ "$installed" = "$KIT_REVISION" ] && exit 0
  say "$prefix is of kit revision ${installed:-unknown (no record)}, not $KIT_REVISION: replacing it"
  [ "$dry_run" = 1 ] || { [ -n "$prefix" ] && [ "$prefix" != / ] && $SUDO rm -rf "$prefix"; }
fi

# ------------------------------------------------------------------- kit
# The kit beside this repository, or beside the repository it was cloned from
# (a clean clone for CI may live elsewhere).
find_kit() {
  local origin candidate
  origin=$(git -C "$root" remote get-url origin 2>/dev/null || true)
  for candidate in "$root/.." "${origin:+$origin/..}"; do
    [ -n "$candidate" ] || continue
    [ -f "$candidate/shared/windows-kit/syncora-win64.tar.xz" ] || continue
    echo "$candidate/shared/windows-kit/syncora-win64.tar.xz"
    return
  done
  echo "$root/../shared/windows-kit/syncora-win64.tar.xz"
}
kit=${SYNCORA_WIN_KIT:-$(find_kit)}
# The kit holds opt/syncora-win64 and names /opt/syncora-win64 in its CMake and
# pkg-config files: it is unpacked at the root, or for a prefix of the form
# <folder>/opt/syncora-win64 (a check of this script) under <folder>.
kit_root=""
case "$prefix" in
  /opt/syncora-win64) kit_root=/ ;;
  */opt/syncora-win64) kit_root=${prefix%/opt/syncora-win64} ;;
esac
kit_matches() {
  [ -n "$kit_root" ] || return 1
  [ -f "$kit" ] || return 1
  local listing revision v
  listing=$(tar -xJOf "$kit" opt/syncora-win64/KIT.md 2>/dev/null) || return 1
  revision=$(revision_of <<<"$listing")
  if [ "$revision" != "$KIT_REVISION" ]; then
    say "the kit $kit is of revision ${revision:-unknown (no record)}, not $KIT_REVISION: not used"
    return 1
  fi
  for v in "$QT_VERSION" "$OPENSSL_VERSION" "$CURL_VERSION" "$LIBZIP_VERSION" "$MARIADB_VERSION" "$SODIUM_VERSION"; do
    grep -qF -- "$v" <<<"$listing" || return 1
  done
}

if [ "${SYNCORA_WIN_FROM_SOURCE:-0}" != 1 ] && kit_matches; then
  say "unpacking the Windows dependency kit $kit"
  [ "$dry_run" = 1 ] && exit 0
  $SUDO mkdir -p "$kit_root"
  $SUDO tar -xJf "$kit" -C "$kit_root"
  echo "kit $(basename "$kit")" | $SUDO tee "$stamp" >/dev/null
  exit 0
fi

# ------------------------------------------------------------ from source
say "building the Windows libraries from source into $prefix"
[ "$dry_run" = 1 ] && exit 0
exec bash "$root/scripts/windows/deps-from-source.sh"
