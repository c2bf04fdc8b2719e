#!/usr/bin/env bash
# Fails when a file the Windows program ships carries a path under /usr/,
# /etc/ or /opt/. Windows reads such a library default as C:\usr\...,
# C:\etc\..., C:\opt\...: folders any local account may create, and a
# configuration, certificate bundle or plugin planted there would be read by
# the agent (revision 1 of the dependency kit had OpenSSL's, curl's and
# Connector/C's defaults there).
#
#   bash scripts/windows/check-default-paths.sh <program folder>
#   bash scripts/windows/check-default-paths.sh --self-test <program folder>
#
# The program folder is what the setup program and the update archive are
# made of (scripts/windows/build.sh): Syncora.exe, the DLLs and the Qt
# plugins, every file below it. Both the 8-bit and the UTF-16 strings of each
# file are read. --self-test shows on a copy of one of its DLLs that the check
# finds such paths (appended the way a library default is stored) and lets
# the allowed ones through.
set -euo pipefail

# Strings that name such a folder and are no default: each is removed before
# the check, and nothing else is.
allowed=(
  # Source-file names of MinGW-w64's own headers (in assertion texts of the
  # runtime and of inline functions): names of the build host, never opened.
  '/usr/x86_64-w64-mingw32/include(/[^[:space:]"]*)?'
  '/usr/share/mingw-w64/include(/[^[:space:]"]*)?'
  # Source-file names of the libraries of the prebuilt kit, which was built
  # from sources under /usr/src/wkt/src (assertion and error texts of curl,
  # Connector/C and Qt): also names of the build host, never opened.
  '/usr/src/wkt/src/[^[:space:]"]*\.(c|cpp)'
  # OpenSSL's record of its compiler flags (what "openssl version -f" shows),
  # with the build's -ffile-prefix-map: text only.
  '^compiler: .*'
  # Qt's qt.conf inside the program's resources (":/qt/etc/qt.conf"), not a
  # file on disk.
  '^:/qt/etc/qt\.conf$'
)
forbidden='[/\\](usr|etc|opt)[/\\]'

# The strings of one file that name such a folder, allowed ones removed:
# "<file>: <string>" lines.
offending() {
  local file=$1 sed_args=() pattern
  for pattern in "${allowed[@]}"; do sed_args+=(-e "s#${pattern}##g"); done
  { strings -a -n 5 "$file"; strings -a -n 5 -e l "$file"; } |
    grep -E "$forbidden" | sed -E "${sed_args[@]}" | grep -E "$forbidden" |
    sed "s#^#$file: #" || true
}

check() {  # check <folder>: prints what it finds; false when it finds anything
  local folder=$1 found="" file out
  [ -d "$folder" ] || { echo "no folder $folder" >&2; return 2; }
  while IFS= read -r -d '' file; do
    out=$(offending "$file")
    [ -z "$out" ] || found+="$out"$'\n'
  done < <(find "$folder" -type f -print0 | sort -z)
  if [ -n "$found" ]; then
    echo "default paths under /usr, /etc or /opt in what the Windows program ships:" >&2
    printf '%s' "$found" >&2
    return 1
  fi
}

self_test() {
  local folder=$1 dll tmp fail=0 text kind
  dll=$(find "$folder" -maxdepth 1 -iname 'libcrypto*.dll' -print -quit)
  [ -n "$dll" ] || { echo "self-test: no libcrypto DLL in $folder" >&2; return 2; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  # kind text: "found" must be reported, "allowed" must not.
  local cases=(
    'found	OPENSSLDIR: "/usr/local/ssl"'
    'found	/etc/ssl/certs/ca-certificates.crt'
    'found	/opt/syncora-win64/lib/mariadb/plugin'
    'found	C:\etc\ssl\cert.pem'
    'wide	/usr/lib/ssl/openssl.cnf'
    'allowed	/usr/x86_64-w64-mingw32/include/psdk_inc/intrin-impl.h'
    'allowed	/usr/share/mingw-w64/include/winnt.h'
    'allowed	/usr/src/wkt/src/curl-7.88.1/lib/easy.c'
  )
  local entry
  for entry in "${cases[@]}"; do
    kind=${entry%%	*}
    text=${entry#*	}
    rm -rf "$tmp/folder"
    mkdir "$tmp/folder"
    cp "$dll" "$tmp/folder/test.dll"
    if [ "$kind" = wide ]; then
      printf '%s\0' "$text" | iconv -f UTF-8 -t UTF-16LE >>"$tmp/folder/test.dll"
    else
      printf '%s\0' "$text" >>"$tmp/folder/test.dll"
    fi
    if check "$tmp/folder" 2>/dev/null; then
      [ "$kind" = allowed ] || { echo "self-test: \"$text\" was not found" >&2; fail=1; }
    else
      [ "$kind" != allowed ] || { echo "self-test: \"$text\" was not allowed" >&2; fail=1; }
    fi
  done
  [ $fail = 0 ] && echo "check-default-paths self-test: ${#cases[@]} cases passed"
  return $fail
}

if [ "${1:-}" = --self-test ]; then
  self_test "${2:?program folder}"
else
  check "${1:?program folder}"
fi
