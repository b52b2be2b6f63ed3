#!/bin/sh
# Requests per second of a small keep-alive GET answered at once with a ~100-byte JSON body: the engine's
# listener, HTTP server protocol and endpoint beside a minimal Boost.Beast server with the same thread
# count, body and headers, both on loopback, loaded by wrk at 1, 16 and 64 connections.
#   bench/http_server_wrk.sh <build dir> [seconds] [server threads]
# Use a Release build. The servers are pinned to cores 2-3, wrk to cores 0-1.
set -eu
build=$1
seconds=${2:-5}
threads=${3:-2}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rate() { # port connections
  taskset -c 0,1 wrk -t "$(( $2 < 2 ? 1 : 2 ))" -c "$2" -d "${seconds}s" "http://127.0.0.1:$1/status?verbose=true" 2>/dev/null |
    sed -n 's/^Requests\/sec: *//p'
}

for kind in engine beast; do
  mkfifo "$tmp/in_$kind"
  (taskset -c 2,3 "$build/bench/http_server_bench" --serve "$kind" "$threads" <"$tmp/in_$kind" >"$tmp/port_$kind") &
  exec 3>"$tmp/in_$kind"
  while ! grep -q port "$tmp/port_$kind" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/port //p' "$tmp/port_$kind")
  for c in 1 16 64; do
    r=$(rate "$port" "$c")
    echo "$kind $c $r" >>"$tmp/results"
    # bench/run.sh collects the figures from this file.
    if [ -n "${VL_BENCH_FIGURES:-}" ]; then echo "wrk/$kind/$c requests_per_second ${r:-0}" >>"$VL_BENCH_FIGURES"; fi
  done
  exec 3>&-
  wait
done
echo "connections engine beast ratio"
for c in 1 16 64; do
  e=$(awk -v c="$c" '$1=="engine" && $2==c {print $3}' "$tmp/results")
  b=$(awk -v c="$c" '$1=="beast" && $2==c {print $3}' "$tmp/results")
  echo "$c $e $b $(awk -v e="$e" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", e / b }')"
done
