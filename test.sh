#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every test.
#
#   ./test.sh [--release] [ctest arguments...]
#
# With --release the tests are built and run in a Release tree of their own (build/test-release), built
# as ./run.sh builds the engine, benchmarks included, for code whose behaviour can differ between build
# types.
set -euo pipefail
cd "$(dirname "$0")"
build=build/test
if [[ ${1:-} == --release ]]; then
  shift
  build=build/test-release
fi
tools/deps.sh
jobs=$(nproc)
if [[ $build == build/test-release ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=ON
else
  # Unity batches and line-table debug information (enough for the sanitizers' stack traces) keep the
  # clean build within a two-core machine's budget.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
fi
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests keep their temporary files (SQLite databases that they sync, scratch folders) in a private
# folder on /dev/shm when that is a tmpfs with 1 GiB free (a whole run holds a few tens of MB there at
# most): on a disk, their syncs make them wait more than they compute. Otherwise they keep the system's
# temporary folder. The folder goes when the run ends, whether it passes or not.
tests_tmpdir=
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] &&
  (($(df -P -k /dev/shm | awk 'NR == 2 { print $4 }') >= 1024 * 1024)); then
  if tests_tmpdir=$(mktemp -d /dev/shm/vl-tests.XXXXXX); then
    trap 'rm -rf -- "$tests_tmpdir"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    export TMPDIR=$tests_tmpdir
  fi
fi
# A run that finds no test fails, and a test that hangs fails after 15 minutes instead of using up the
# whole run. A failed test runs once more before the run fails: a few network and process checks wait on
# deadlines that a machine running every test at once can miss; the first failure stays in the output.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 900 --repeat until-pass:2 \
  -j "$jobs" "$@"
