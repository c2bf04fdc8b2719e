#!/usr/bin/env bash
# Builds the Windows program: a Release Syncora.exe cross-built with
# MinGW-w64, the folder it runs from (the DLLs and Qt plugins it needs beside
# it), Syncora-win64.zip (that folder's content, "Syncora.exe" at its root:
# usable as an update archive) and the setup program Syncora-Setup.exe.
#
#   bash scripts/windows/build.sh [build dir, default build-win]
#        [--version YYYY.MM.DD] [--release-keys HEX[,HEX...]]
#
# Out: <build>/Syncora/ (the program folder), <build>/Syncora-win64.zip,
# <build>/Syncora-Setup.exe. SYNCORA_WIN_TESTS=ON also builds the platform
# layer's tests for Windows (scripts/windows/test.sh does). With
# --release-keys the build is a release build (scripts/release.sh): those
# keys built in, no tests, and no keys ever taken from the environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/windows/deps.sh
prefix=${SYNCORA_WIN_PREFIX:-/opt/syncora-win64}
build=build-win
version=""
release_keys=""
release=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --release-keys) release_keys=$2; release=1; shift 2 ;;
    -*) sed -n '2,16p' "$0" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
host=x86_64-w64-mingw32

options=(-DSYNCORA_TESTS="${SYNCORA_WIN_TESTS:-OFF}")
[ -n "$version" ] && options+=(-DSYNCORA_VERSION="$version")
if [ "$release" = 1 ]; then
  options=(-DSYNCORA_TESTS=OFF -DSYNCORA_TEST_RELEASE_KEYS=OFF -DSYNCORA_RELEASE_KEYS="$release_keys"
    -DSYNCORA_VERSION="${version:?a release build needs --version}")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DSYNCORA_WIN_PREFIX="$prefix" \
  "${options[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

# ------------------------------------------------------ the program folder
# Every DLL the program, its plugins and the DLLs themselves import, found in
# the prefix or the MinGW runtime; the system's own DLLs are Windows' part.
stage="$build/Syncora"
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles"
cp "$build/src/app/Syncora.exe" "$stage/"
cp "$prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"

search=("$prefix/bin" "$prefix/lib/mariadb" "$prefix/lib" /usr/$host/lib /usr/$host/bin)
for d in /usr/lib/gcc/$host/*-posix; do search+=("$d"); done
find_dll() {
  local name=$1 d f
  for d in "${search[@]}"; do
    f=$(find "$d" -maxdepth 1 -iname "$name" -print -quit 2>/dev/null)
    [ -n "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}
declare -A seen=()
queue=("$stage/Syncora.exe" "$stage/platforms/qwindows.dll" "$stage/styles/qwindowsvistastyle.dll")
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    if path=$(find_dll "$dll"); then
      cp "$path" "$stage/$dll"
      queue+=("$stage/$dll")
    fi
  done < <($host-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
done
# Debug symbols are of no use on the user's machine and triple the download.
$host-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll
for need in Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libcurl.dll libmariadb.dll libzip.dll; do
  [ -f "$stage/$need" ] || { echo "missing $need in $stage" >&2; exit 1; }
done

# ---------------------------------------------------- the update archive
rm -f "$build/Syncora-win64.zip"
(cd "$stage" && zip -q -r -X "$build/Syncora-win64.zip" .)

# ----------------------------------------------------- the setup program
# The setup program's version: the release's date (2024.01.02 as 2024.1.2)
# or the project's.
if [ -n "$version" ]; then
  IFS=. read -r y m d <<<"$version"
  version="$((10#$y)).$((10#$m)).$((10#$d))"
else
  version=$(sed -n 's/^project(Syncora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fi
makensis -V2 -DSTAGE="$stage" -DOUTFILE="$build/Syncora-Setup.exe" \
  -DVERSION="$version" scripts/windows/Syncora.nsi >/dev/null
echo "built $build/Syncora/Syncora.exe, $build/Syncora-win64.zip, $build/Syncora-Setup.exe"
