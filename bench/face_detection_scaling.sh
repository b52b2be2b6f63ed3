#!/bin/sh
# Thread scaling of the batch face detector beside OpenCV's cascade run by as many threads: for 1, 2 and 4
# threads, rounds that alternate the two benchmarks of face_detection_bench on the same cores, printing
# per line the threads, the cores, the batch detector's ms per 12-frame round (median of two) with its CPU
# ms per frame, and the cascade's ms per round (median of three).
#   bench/face_detection_scaling.sh <build dir> [rounds] [cores for 4 threads, e.g. 4,5,6,7]
# The first core of the list serves one thread, the last two serve two. On a loaded machine pinning alone
# does not give free cores: FIFO=1 in the environment runs every benchmark at SCHED_FIFO priority 1 (root;
# the kernel still leaves 5 % of those cores to others), so that the ratios show the program, not the load.
set -eu
build=$1
rounds=${2:-3}
cores=${3:-4,5,6,7}
bench="$build/bench/face_detection_bench"
one=$(echo "$cores" | cut -d, -f1)
two=$(echo "$cores" | cut -d, -f3,4)
prio=""
if [ "${FIFO:-0}" = 1 ]; then prio="chrt -f 1"; fi

median_line() { # filter repetitions
  $prio taskset -c "$cpus" "$bench" --benchmark_filter="$1" --benchmark_repetitions="$2" 2>/dev/null |
    grep '_median'
}

for round in $(seq "$rounds"); do
  echo "# round $round, load $(cut -d' ' -f1 /proc/loadavg)"
  for threads in 1 2 4; do
    case $threads in
    1) cpus=$one ;;
    2) cpus=$two ;;
    *) cpus=$cores ;;
    esac
    ours=$(median_line "BM_batch_detector/$threads/" 2)
    cascade=$(median_line "BM_opencv_cascade_threads/$threads/" 3)
    echo "$threads $cpus $(echo "$ours" | awk '{print $2}') $(echo "$ours" | grep -o 'cpu_ms_per_frame=[0-9.]*') \
cascade $(echo "$cascade" | awk '{print $2}')"
  done
done
