#!/bin/sh
# Installs what a fresh Debian 12 machine lacks, then configures and builds.
# Usage: scripts/setup.sh [build-dir [cmake option...]]
# VEMLAR_BUILD_TARGETS, when set, names the only targets to build.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
[ $# -eq 0 ] || shift

PACKAGES="g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libsodium-dev brotli libbrotli-dev zlib1g-dev libicu-dev
  libcurl4-openssl-dev libssl-dev openssl libarchive-dev libnghttp2-dev nghttp2-client libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev xvfb xauth dbus-x11 fonts-dejavu-core libgl1-mesa-dri python3 python3-websockets python3-pil bubblewrap sudo
  minisign binutils-mingw-w64-x86-64 xdg-utils"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
cmake --build "$BUILD_DIR" ${VEMLAR_BUILD_TARGETS:+--target $VEMLAR_BUILD_TARGETS}
