#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and quiet: when everything is present it prints nothing.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

PACKAGES=(
  cmake ninja-build g++ pkg-config clang-format
  qt6-base-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libmariadb-dev mariadb-server mariadb-client
  libzip-dev zlib1g-dev zip unzip libarchive-tools pigz libsodium-dev
  libcpp-httplib-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core fonts-wine openssl procps
  nginx
)

apt_install "${PACKAGES[@]}"
