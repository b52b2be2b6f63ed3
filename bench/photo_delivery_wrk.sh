#!/bin/sh
# Photo delivery over HTTP on keep-alive connections: "getPhotoThumbnail" of a stored thumbnail in
# requests per second at 1, 16 and 64 connections, and "getPhoto" of a cached rendering in MB/s at 1 and
# 16 connections, by the engine's listener and interface session beside a minimal Boost.Beast server that
# serves the same bytes as files with the same thread count; both on loopback, loaded by wrk.
#   bench/photo_delivery_wrk.sh <build dir> [seconds] [server threads]
# Use a Release build. The servers are pinned to cores 2-3, wrk to cores 0-1. The photo is a 12-megapixel
# JPEG drawn by PIL (tools/picture_check.py); the rendering fits it into 1600 pixels of width.
set -eu
build=$1
seconds=${2:-5}
threads=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 "$here/../tools/picture_check.py" photo "$tmp/photo.jpg" 4000 3000 1

wrk_run() { # url connections
  taskset -c 0,1 wrk -t "$(( $2 < 2 ? 1 : 2 ))" -c "$2" -d "${seconds}s" "$1" 2>/dev/null
}
rate() { wrk_run "$1" "$2" | sed -n 's/^Requests\/sec: *//p'; }
# Transfer/sec in MB.
speed() {
  wrk_run "$1" "$2" | awk '/^Transfer\/sec:/ { v = $2; u = substr(v, length(v) - 1); n = v + 0;
    if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576; printf "%.1f", n }'
}

serve() { # kind args...
  kind=$1
  shift
  mkfifo "$tmp/in_$kind"
  (taskset -c 2,3 "$build/bench/photo_delivery_bench" --serve "$kind" "$threads" "$@" <"$tmp/in_$kind" >"$tmp/out_$kind" 2>"$tmp/err_$kind") &
  exec 3>"$tmp/in_$kind"
  while ! grep -q '^port' "$tmp/out_$kind" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/^port //p' "$tmp/out_$kind")
}
# bench/run.sh collects the figures from the file that VL_BENCH_FIGURES names.
record() { # kind what connections value measure
  echo "$1 $2 $3 $4" >>"$tmp/results"
  if [ -n "${VL_BENCH_FIGURES:-}" ]; then echo "wrk/$1/$2/$3 $5 ${4:-0}" >>"$VL_BENCH_FIGURES"; fi
}
measure() { # kind thumbnail-url photo-url
  for c in 1 16 64; do record "$1" thumb "$c" "$(rate "$2" "$c")" requests_per_second; done
  for c in 1 16; do record "$1" photo "$c" "$(speed "$3" "$c")" MB_per_second; done
}

serve engine "$tmp/photo.jpg" "$tmp/lib"
while ! grep -q '^photo' "$tmp/out_engine" 2>/dev/null; do sleep 0.1; done
id=$(sed -n 's/^id //p' "$tmp/out_engine")
thumb=$(sed -n 's/^thumb //p' "$tmp/out_engine")
photo=$(sed -n 's/^photo //p' "$tmp/out_engine")
cp "$thumb" "$tmp/thumb.jpg"
cp "$photo" "$tmp/rendering.jpg"
measure engine "http://127.0.0.1:$port/getPhotoThumbnail?ImageId=$id" \
  "http://127.0.0.1:$port/getPhoto?ImageId=$id&MaxWidth=1600"
exec 3>&-
wait

serve beast "$tmp/thumb.jpg" "$tmp/rendering.jpg"
measure beast "http://127.0.0.1:$port/getPhotoThumbnail?ImageId=$id" \
  "http://127.0.0.1:$port/getPhoto?ImageId=$id&MaxWidth=1600"
exec 3>&-
wait

echo "thumbnail $(stat -c %s "$tmp/thumb.jpg") bytes, rendering $(stat -c %s "$tmp/rendering.jpg") bytes"
echo "what connections engine beast ratio"
while read -r what c; do
  e=$(awk -v w="$what" -v c="$c" '$1=="engine" && $2==w && $3==c {print $4}' "$tmp/results")
  b=$(awk -v w="$what" -v c="$c" '$1=="beast" && $2==w && $3==c {print $4}' "$tmp/results")
  unit=$([ "$what" = thumb ] && echo "req/s" || echo "MB/s")
  echo "$what $c $e $b $unit $(awk -v e="$e" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", e / b }')"
done <<LIST
thumb 1
thumb 16
thumb 64
photo 1
photo 16
LIST
