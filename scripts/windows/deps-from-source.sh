#!/usr/bin/env bash
# Builds the agent's Windows libraries from Debian's source packages into
# SYNCORA_WIN_PREFIX (/opt/syncora-win64 by default). Called by deps.sh when no
# matching kit is at hand. Each library leaves a stamp in the prefix, so an
# interrupted run goes on where it stopped; at the end KIT.md records what was
# built, as the kit's does.
#
# Times on two cores: qtbase about 30 minutes, OpenSSL 3, curl 2,
# Connector/C 2, libsodium 1.5, libzip under 1; the MariaDB source package
# alone is a 115 MB download.
#
# No library may keep a default file or folder under a Unix path: Windows
# reads "/usr/local/ssl" as C:\usr\local\ssl, a folder any local user may
# create, and a configuration or certificate planted there would be loaded
# by the agent. OpenSSL's folders are therefore ones only an administrator
# can write, curl has no compiled-in authorities and loads no OpenSSL
# configuration, and Connector/C has its authentication plugins built in.
# The prefix's KIT.md records this as kit revision 2 (deps.sh accepts
# nothing else).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${SYNCORA_WIN_PREFIX:-/opt/syncora-win64}
work=${SYNCORA_WIN_SRC:-/var/tmp/syncora-win-src}
jobs=${SYNCORA_WIN_JOBS:-$(nproc)}
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
# The revision of the kit this recipe makes (KIT.md at the end; deps.sh).
KIT_REVISION=2
host=x86_64-w64-mingw32
. "$root/scripts/lib/common.sh"
export SYNCORA_WIN_PREFIX="$prefix"

apt_install autoconf automake libtool dpkg-dev make perl python3

$SUDO mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"
[ -w "$prefix" ] || $SUDO chown "$(id -u):$(id -g)" "$prefix"
mkdir -p "$work"
log() { echo "[windows deps] $*"; }
# A stamp counts only for this revision's recipe: an interrupted build of an
# older one is not taken up.
done_stamp() { grep -qs "^kit revision: $KIT_REVISION " "$prefix/.built-$1"; }
mark_done() { echo "kit revision: $KIT_REVISION $(date -u +%FT%TZ)" >"$prefix/.built-$1"; }

# ------------------------------------------------------------ the sources
# A deb-src entry beside the machine's own: same archive, suites, components
# and key.
if ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
  src_list=/etc/apt/sources.list.d/syncora-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/syncora-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
fi

# The versions this recipe was verified with; a newer one in the archive is
# taken only when these are gone from it.
declare -A VERSION=(
  [qt6-base]=6.4.2+dfsg-10 [openssl]=3.0.20-1~deb12u2 [curl]=7.88.1-10+deb12u15
  [libzip]=1.7.3-1 [libsodium]=1.0.18-1+deb12u1 [mariadb]=1:10.11.18-0+deb12u1
)

fetch() {  # fetch <source package>: the .dsc and its tarballs into $work
  local pkg=$1
  if ! ls "$work/${pkg}"_*.dsc >/dev/null 2>&1; then
    log "fetching the source package $pkg ${VERSION[$pkg]:-}"
    (cd "$work" && { apt-get source --download-only -qq "$pkg=${VERSION[$pkg]}" 2>/dev/null ||
      apt-get source --download-only -qq "$pkg"; } 2>&1 | grep -v -e unsandboxed -e '^W: ' || true)
  fi
  ls "$work/${pkg}"_*.dsc >/dev/null
}

unpack() {  # unpack <source package> <folder>: the source with Debian's patches
  local pkg=$1 dir=$2
  [ -d "$work/$dir" ] && return 0
  (cd "$work" && dpkg-source --no-check -x "$(ls "${pkg}"_*.dsc | head -1)" "$dir" >/dev/null)
}

cmake_build() {  # cmake_build <source> <build> [options...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSYNCORA_WIN_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$bld" --parallel "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

# ----------------------------------------------------- runtime and zlib
if ! done_stamp runtime; then
  for dll in /usr/lib/gcc/$host/*-posix/libstdc++-6.dll /usr/lib/gcc/$host/*-posix/libgcc_s_seh-1.dll \
    /usr/$host/lib/libwinpthread-1.dll /usr/$host/lib/zlib1.dll; do
    cp -f "$dll" "$prefix/bin/"
  done
  mark_done runtime
fi

# --------------------------------------------------------------- OpenSSL
# Its configuration and certificate folder (OPENSSLDIR) is the one of a
# Windows OpenSSL install, under Program Files; engines and providers only
# from the agent's own folder there.
openssl_dirs=(
  'OPENSSLDIR=C:/Program Files/Common Files/SSL'
  'ENGINESDIR=C:/Program Files/Syncora/OpenSSL/engines-3'
  'MODULESDIR=C:/Program Files/Syncora/OpenSSL/ossl-modules'
)
if ! done_stamp openssl; then
  fetch openssl
  unpack openssl openssl
  log "building OpenSSL"
  (
    cd "$work/openssl"
    ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
      no-tests shared --prefix="$prefix" --libdir=lib >/dev/null
    # Given to make, not to Configure: Configure takes a C: path for a
    # relative one on this host and puts it under the prefix.
    make -s -j"$jobs" build_libs "${openssl_dirs[@]}" >/dev/null
    make -s install_dev "${openssl_dirs[@]}" >/dev/null
  )
  mark_done openssl
fi

# ------------------------------------------------------------------ curl
if ! done_stamp curl; then
  fetch curl
  unpack curl curl
  log "building curl over OpenSSL"
  cmake_build "$work/curl" "$work/curl-build" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON -DBUILD_SHARED_LIBS=ON \
    -DOPENSSL_ROOT_DIR="$prefix" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  mark_done curl
fi

# ---------------------------------------------------------------- libzip
if ! done_stamp libzip; then
  fetch libzip
  unpack libzip libzip
  log "building libzip"
  cmake_build "$work/libzip" "$work/libzip-build" -DENABLE_WINDOWS_CRYPTO=ON \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  mark_done libzip
fi

# ------------------------------------------------------------- libsodium
if ! done_stamp libsodium; then
  fetch libsodium
  unpack libsodium libsodium
  log "building libsodium"
  (
    cd "$work/libsodium"
    [ -x configure ] || ./autogen.sh -s >/dev/null 2>&1
    ./configure -q --host=$host --prefix="$prefix" --disable-static --enable-shared \
      CC=$host-gcc-posix >/dev/null
    make -s -j"$jobs" >/dev/null
    make -s install >/dev/null
  )
  mark_done libsodium
fi

# ---------------------------------------------------- MariaDB Connector/C
if ! done_stamp connector; then
  fetch mariadb
  if [ ! -d "$work/mariadb-connector" ]; then
    log "unpacking Connector/C from the MariaDB source"
    orig=$(ls "$work"/mariadb_*.orig.tar.gz | head -1)
    # mariadb_10.11.18.orig.tar.gz unpacks into mariadb-10.11.18/ (asking tar
    # for its first entry would end it by SIGPIPE, fatal under pipefail).
    top=$(basename "$orig" .orig.tar.gz)
    top=mariadb-${top#mariadb_}
    tar -xzf "$orig" -C "$work" --wildcards "$top/libmariadb/*"
    mv "$work/$top/libmariadb" "$work/mariadb-connector"
  fi
  log "building MariaDB Connector/C"
  # Its remote-I/O plugin would take the curl built above despite WITH_CURL.
  # The authentication plugins of MySQL 8 (caching_sha2_password, its default),
  # sha256_password and MariaDB's ed25519 go inside libmariadb.dll, and those
  # the agent never needs (dialog, GSSAPI, clear text) are off: no plugin DLLs.
  # One a server still asks for is loaded on Windows as "<name>.dll" by name,
  # which the program's restricted DLL search (platform/LibrarySearch) confines
  # to its own folder and System32. The plugin folder is given as a Windows
  # path all the same (its default is a Unix one under the prefix); this host
  # takes it as relative to the prefix and makes a folder named "C:" there,
  # which goes.
  cmake_build "$work/mariadb-connector" "$work/mariadb-connector-build" -DWITH_SSL=SCHANNEL \
    -DWITH_UNIT_TESTS=OFF -DWITH_EXTERNAL_ZLIB=ON -DWITH_CURL=OFF -DREMOTEIO_PLUGIN_TYPE=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DCLIENT_PLUGIN_DIALOG=OFF \
    -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    '-DINSTALL_PLUGINDIR=C:/Program Files/Syncora/MariaDB/plugin'
  rm -rf "$prefix/C:"
  mark_done connector
fi

# ---------------------------------------------------------------- qtbase
qt_off=(sql network dbus printsupport opengl vulkan concurrent xml freetype fontconfig
  system_zlib tabletevent dynamicgl)
if ! done_stamp qtbase; then
  fetch qt6-base
  unpack qt6-base qtbase
  log "building qtbase (about 30 minutes on two cores)"
  # Debian's tarball has no wintab: tablet events and the dynamic OpenGL
  # loader (which stays on with OpenGL off) must be off, or the windows
  # platform plugin does not compile.
  flags=()
  for f in "${qt_off[@]}"; do flags+=("-DFEATURE_$f=OFF"); done
  cmake_build "$work/qtbase" "$work/qtbase-build" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF "${flags[@]}"
  mark_done qtbase
fi

# ------------------------------------------------------------ the record
# What the prefix holds, as the prebuilt kit's KIT.md says it; deps.sh
# accepts a prefix only with this revision line.
source_version() {  # the version of the fetched source package
  sed -n 's/^Version: //p' "$(ls "$work/${1}"_*.dsc | head -1)"
}
cat >"$prefix/KIT.md" <<EOF
# syncora-win64 dependency kit

kit revision: $KIT_REVISION

Built from Debian's source packages by scripts/windows/deps-from-source.sh on $(date -u +%F)
(MinGW-w64 "posix" threads, x86_64).

| library | Debian source version | notes |
|---|---|---|
| qtbase | $(source_version qt6-base) | Core, Gui, Widgets, Test; features off: ${qt_off[*]} |
| OpenSSL | $(source_version openssl) | shared; given to make: ${openssl_dirs[*]} |
| curl | $(source_version curl) | OpenSSL back end, HTTP(S) only, zlib; CURL_CA_BUNDLE=none, CURL_CA_PATH=none, CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON |
| MariaDB Connector/C | $(source_version mariadb) (libmariadb/) | Schannel, external zlib, no remote I/O; caching_sha2_password, sha256_password and client_ed25519 STATIC; dialog, gssapi and clear-password off; no plugin DLLs |
| libzip | $(source_version libzip) | Windows crypto back end, zlib only |
| libsodium | $(source_version libsodium) | shared |
| zlib, runtime | Debian's libz-mingw-w64 and gcc-mingw-w64 (posix) | zlib1.dll, libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll |

No library default names a folder under /usr, /etc or /opt, which Windows reads as C:\\usr, C:\\etc, C:\\opt:
folders any local user may create.
EOF
echo "from source $(date -u +%FT%TZ)" >"$prefix/.syncora-deps"
log "done: $prefix"
