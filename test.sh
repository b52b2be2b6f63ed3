#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
jobs=$(nproc)
# Unity batches and line-table debug information (enough for the sanitizers' stack traces) keep the
# clean build within a two-core machine's budget.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A run that finds no test fails, and a test that hangs fails after 15 minutes instead of using up the
# whole run. A failed test runs once more before the run fails: a few network and process checks wait on
# deadlines that a machine running every test at once can miss; the first failure stays in the output.
ctest --test-dir build/test --output-on-failure --no-tests=error --timeout 900 --repeat until-pass:2 \
  -j "$jobs" "$@"
