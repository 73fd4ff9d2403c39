#!/bin/sh
# Installs, builds and runs the whole test suite (window tests under Xvfb).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build
cd build
exec xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$(nproc)"
