#!/bin/sh
# Runs a command under Xvfb (a 1920x1080 screen), for the tests and for a
# machine without a display.
# Debian's xvfb-run makes its authority file under TMPDIR and hands that path
# to Xvfb unquoted, which a TMPDIR holding a blank breaks: the file then goes
# under /tmp, and the command still gets the caller's TMPDIR.
set -eu
case ${TMPDIR:-} in
  *[[:space:]]*) set -- env TMPDIR="$TMPDIR" "$@"; TMPDIR=/tmp ;;
esac
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
