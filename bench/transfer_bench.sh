#!/bin/sh
# Photo transfer throughput between two engines, direct path and relay path, against cp, a TLS stream and a
# TLS ping-pong of 16384-byte blocks measured in the same run (bench/transfer_bench.py says what each is).
#   bench/transfer_bench.sh <Release build dir> [photos [megabytes]]
# Needs root (the rig's network namespace: nothing leaves loopback) and a Release tree with VLEngine and
# vl_endpoints built. The work files (about four times the photos' bytes) go to a folder of TMPDIR.
set -eu
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  grep -q '^VL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "transfer_bench: $build is not a Release tree; figures come only from one" >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
exec_status=0
/usr/bin/python3 "$here/../tools/rig/rig.py" wrap --endpoints "$build/tools/rig/vl_endpoints" -- \
  /usr/bin/python3 -W ignore "$here/transfer_bench.py" "$build/VLEngine/VLEngine" "$work/run" "$@" || exec_status=$?
exit $exec_status
