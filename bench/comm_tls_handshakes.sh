#!/bin/sh
# Handshakes per second against the engine's TLS listener and against openssl s_server with the same
# key and certificate, measured with openssl s_time -new, for 1024-bit and 2048-bit keys.
#   bench/comm_tls_handshakes.sh <build dir> [seconds]
# Runs on loopback only; the servers are pinned to core 1 and s_time to core 0.
set -eu
build=$1
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$here/../tools/tls_test_fixtures.sh" "$tmp/fx" >/dev/null

measure() { # port
  taskset -c 0 openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" -cipher 'DEFAULT:@SECLEVEL=1' \
    2>/dev/null | grep -o '[0-9]* connections in [0-9.]*s' | head -1
}

for name in server server2048; do
  cert="$tmp/fx/$name.pem"; key="$tmp/fx/$name.key"
  # The engine's listener.
  mkfifo "$tmp/in_$name"
  (taskset -c 1 "$build/bench/comm_tls_bench" --serve "$cert" "$key" <"$tmp/in_$name" >"$tmp/port_$name") &
  exec 3>"$tmp/in_$name"
  while ! grep -q port "$tmp/port_$name" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/port //p' "$tmp/port_$name")
  engine=$(measure "$port")
  exec 3>&-
  wait
  # openssl s_server with the same key and certificate.
  # Its standard input stays open while it serves (at the end of its input it ends each connection).
  (sleep $((seconds + 3)) | timeout $((seconds + 3)) taskset -c 1 openssl s_server -accept 127.0.0.1:0 \
     -cert "$cert" -key "$key" -cipher 'DEFAULT:@SECLEVEL=1' >"$tmp/s_$name" 2>&1 || true) &
  while ! grep -q ACCEPT "$tmp/s_$name" 2>/dev/null; do sleep 0.1; done
  port=$(sed -n 's/ACCEPT 127.0.0.1://p' "$tmp/s_$name" | head -1)
  reference=$(measure "$port")
  wait
  echo "$name engine: $engine; s_server: $reference"
done
