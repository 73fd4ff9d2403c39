#!/bin/sh
# The suite again on a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking on), in its own build folder.
# Usage: scripts/test-sanitized.sh [all|core]
#   all (default): every test.
#   core: the server, terminal and command tests only (what CI runs, to stay
#         within its time: the window tests dominate the instrumented build).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SCOPE=${1:-all}
CORE="server_queue_test server_format_test server_test vemlar_command_args_test vemlar_command_run_test vemlar_pty_test"

# Set before the build too: listing a test program's tests runs it.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

case $SCOPE in
  all) scripts/setup.sh build-asan -DVEMLAR_SANITIZE=address,undefined
       labels="." ;;
  core) VEMLAR_BUILD_TARGETS="$CORE" scripts/setup.sh build-asan -DVEMLAR_SANITIZE=address,undefined
        labels="^($(echo $CORE | tr ' ' '|'))\$" ;;
  *) echo "usage: $0 [all|core]" >&2; exit 2 ;;
esac
cd build-asan
exec "$ROOT/scripts/xvfb.sh" ctest --output-on-failure -j "$(nproc)" -L "$labels"
