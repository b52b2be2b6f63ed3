#!/bin/sh
# Builds the benchmarks in Release (build/bench), runs them and prints one table of their rows: our figure,
# the reference's, the ratio (above 1 is better for us), the goal and whether it is met; the same rows go
# to build/bench/results.jsonl, one JSON object a line.
#
#   bench/run.sh [--quick] [--list] [--repetitions N] [--results F] [--build-dir DIR] [-jN] [NAME...]
#
# NAME        run only the benchmark programs whose names match (a regular expression each)
# --quick     one repetition of each benchmark at a short minimum time, for a first look (otherwise
#             the median of 5 repetitions, or of N with --repetitions)
# --list      name each benchmark program with the rows it declares, without running anything
# --results F write the rows to F instead of results.jsonl in the build folder
# --build-dir use an existing tree instead of configuring and building build/bench (figures only come
#             from a Release tree)
# -jN         build jobs (4 unless VL_BENCH_JOBS says otherwise)
# Rows are declared beside each benchmark's code with bench/bench_rows.hpp.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
