#!/bin/sh
# Installs, builds and starts the program; without a display it runs under Xvfb.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/vemlar-desktop
fi
echo "No display found: starting vemlar-desktop under xvfb-run (its windows are not visible)." >&2
exec scripts/xvfb.sh build/bin/vemlar-desktop
