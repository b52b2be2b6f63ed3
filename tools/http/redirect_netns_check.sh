#!/bin/sh
# The HTTP client's loopback redirect rule across addresses: run in a network namespace of its own
# (unshare -n), where 10.0.0.1 stands for an outside host.
#   unshare -n sh tools/http/redirect_netns_check.sh <http_fetch binary>
# Prints one line per case and exits 1 when a case goes wrong.
set -eu
fetch=$1
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
ip addr add 10.0.0.1/32 dev lo
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
mkfifo "$tmp/in_out" "$tmp/in_lo"
/usr/bin/python3 "$here/http_standin.py" --bind 10.0.0.1 <"$tmp/in_out" >"$tmp/port_out" &
exec 3>"$tmp/in_out"
/usr/bin/python3 "$here/http_standin.py" <"$tmp/in_lo" >"$tmp/port_lo" &
exec 4>"$tmp/in_lo"
while ! grep -q port "$tmp/port_out" 2>/dev/null || ! grep -q port "$tmp/port_lo" 2>/dev/null; do sleep 0.1; done
out_port=$(sed -n 's/port //p' "$tmp/port_out")
lo_port=$(sed -n 's/port //p' "$tmp/port_lo")
status=0
check() { # what url expected-first-line
  got=$("$fetch" --redirects 5 "$2" 2>"$tmp/err" | head -1)
  if [ "$got" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: got '$got', expected '$3'"; status=1; fi
}
inside="http%3A%2F%2F127.0.0.1%3A$lo_port%2Flen%2Finside"
outside="http%3A%2F%2F10.0.0.1%3A$out_port%2Flen%2Foutside"
check "outside host to 127.0.0.1 refused" "http://10.0.0.1:$out_port/redirect/302/$inside" "302 Redirect"
grep -q "during redirect to: http://127.0.0.1:$lo_port/len/inside" "$tmp/err" || { echo "FAIL: no WARNING line"; status=1; }
check "loopback to loopback followed" "http://127.0.0.1:$lo_port/redirect/302/$inside" "200 OK"
check "outside to outside followed" "http://10.0.0.1:$out_port/redirect/302/$outside" "200 OK"
check "loopback to outside followed" "http://127.0.0.1:$lo_port/redirect/302/$outside" "200 OK"
exit $status
