#!/bin/sh
# Thread scaling of the batch face detector beside OpenCV's cascade run by as many threads: for 1, 2 and 4
# threads, each round runs BM_batch_against_opencv once (one 48-frame round of each, back to back on the same
# cores) and prints per line the threads, the cores, the batch detector's ms, the cascade's ms, their ratio
# and the batch detector's CPU ms per frame; the last lines give each thread count's medians over the rounds.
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
lines=$(mktemp)
trap 'rm -f "$lines"' EXIT

counter() { # name line
  echo "$2" | grep -o "$1=[0-9.k]*" | cut -d= -f2 | awk '/k$/ {sub("k", ""); print $1 * 1000; next} {print}'
}

for round in $(seq "$rounds"); do
  echo "# round $round, load $(cut -d' ' -f1 /proc/loadavg)"
  for threads in 1 2 4; do
    case $threads in
    1) cpus=$one ;;
    2) cpus=$two ;;
    *) cpus=$cores ;;
    esac
    line=$($prio taskset -c "$cpus" "$bench" --benchmark_filter="BM_batch_against_opencv/$threads/" \
      --benchmark_min_time=0 2>/dev/null | grep '^BM_batch_against_opencv')
    echo "$threads $cpus $(counter ours_ms "$line") $(counter opencv_ms "$line") $(counter ours_per_opencv "$line") \
$(counter cpu_ms_per_frame "$line")" | tee -a "$lines"
  done
done
echo "# medians: threads, batch ms, cascade ms, batch / cascade, CPU ms per frame"
for threads in 1 2 4; do
  awk -v t="$threads" '$1 == t {print $3, $4, $5, $6}' "$lines" | python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
m = [statistics.median(c) for c in zip(*rows)]
print(sys.argv[1], "%.0f %.0f %.3f %.1f" % tuple(m))' "$threads"
done
