#!/bin/sh
# Installs, builds and runs the whole test suite (window tests under Xvfb).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build
cd build
exec ../scripts/xvfb.sh ctest --output-on-failure -j "$(nproc)"
