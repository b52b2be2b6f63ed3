#!/bin/sh
# The HTTP client resolves a host name only into the address families configured on the machine. Run in
# network and mount namespaces of its own (unshare -n -m): a private /etc/hosts gives dual.test both
# ::1 and 127.0.0.1, and the stand-in listens on ::1 only. Loopback addresses do not count as
# configured, so 10.0.0.1 on lo makes IPv4 configured; IPv6 counts once fd00::1 is added.
#   unshare -n -m sh tools/http/addrconfig_netns_check.sh <http_fetch binary>
# Prints one line per case and exits 1 when a case goes wrong.
set -eu
fetch=$1
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
ip addr add 10.0.0.1/32 dev lo
tmp=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$tmp"' EXIT
printf '::1 dual.test\n127.0.0.1 dual.test\n' >"$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts
mkfifo "$tmp/in"
/usr/bin/python3 "$here/http_standin.py" --bind ::1 <"$tmp/in" >"$tmp/port" &
exec 3>"$tmp/in"
while ! grep -q port "$tmp/port" 2>/dev/null; do sleep 0.1; done
port=$(sed -n 's/port //p' "$tmp/port")
status=0
check() { # what url expected-first-line
  got=$("$fetch" "$2" 2>"$tmp/err" | head -1)
  if [ "$got" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: got '$got', expected '$3'"; status=1; fi
}
check "IPv6 not configured: only 127.0.0.1 is tried" "http://dual.test:$port/len/x" "500 Internal Server Error"
ip -6 addr add fd00::1/128 dev lo nodad
check "IPv6 configured: ::1 is tried too" "http://dual.test:$port/len/x" "200 OK"
exit $status
