#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan on) and runs
# each for a bounded number of inputs and time, starting from its seeds in
# fuzz/corpus/<name>/. Not part of CI.
# Usage: scripts/fuzz.sh [target...]   (default: every target)
# Bounds: FUZZ_RUNS (default 1000000 inputs) and FUZZ_SECONDS (default 600) per target.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=build-fuzz
RUNS=${FUZZ_RUNS:-1000000}
SECONDS_EACH=${FUZZ_SECONDS:-600}

# Clang 16 for the libstdc++ 12 headers' std::expected; its fuzzer and sanitizer runtimes.
PACKAGES="clang-16 libclang-rt-16-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
# The project's own packages, then the fuzz build (clang, ASan and UBSan, coverage).
VEMLAR_BUILD_TARGETS=fuzz_targets scripts/setup.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DVEMLAR_FUZZ=ON -DVEMLAR_SANITIZE=address,undefined

targets=${*:-$(sed -n 's/^vemlar_fuzz_target(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt)}
status=0
for name in $targets; do
  # New inputs go to a scratch folder: the seeds in the repository stay small.
  work="$BUILD_DIR/fuzz/work/$name"
  mkdir -p "$work"
  echo "== $name"
  # Some targets write a file per input: in memory they run several times faster.
  if TMPDIR=/dev/shm "$BUILD_DIR/fuzz/fuzz_$name" -runs="$RUNS" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -artifact_prefix="$BUILD_DIR/fuzz/$name-" "$work" "fuzz/corpus/$name" >"$BUILD_DIR/fuzz/$name.log" 2>&1; then
    grep -E '^Done|stat::number_of_executed_units' "$BUILD_DIR/fuzz/$name.log" | head -2
  else
    status=1
    echo "FINDING in $name: see $BUILD_DIR/fuzz/$name.log and $BUILD_DIR/fuzz/$name-*"
    tail -40 "$BUILD_DIR/fuzz/$name.log"
  fi
done
exit $status
