#!/bin/sh
# Runs a command in network namespaces of its own, so that its broadcasts and router probes never leave
# the machine. Needs root (CI runs as root).
#
#   run.sh bare COMMAND... a private namespace with nothing set up (lo down, no routes)
#   run.sh lo COMMAND...   a private namespace with lo up and a route that sends the limited broadcast
#                          255.255.255.255 over lo from 127.0.0.1
#   run.sh gw COMMAND...   a private namespace (and mount namespace, with its own /run) joined by a veth
#                          pair to a namespace named "gw": this end v0 is 10.200.0.2/24, gw's end v1 is
#                          10.200.0.1/24; the limited broadcast goes out over v0 from 10.200.0.2. The
#                          command reaches the gateway side with `ip netns exec gw ...`.
#   run.sh hosts COMMAND...  a private namespace with lo up, in a mount namespace of its own whose
#                          /etc/hosts names two.test with two addresses, 127.0.0.2 and then 127.0.0.1
set -eu
mode=$1
shift
case "$mode" in
bare)
  exec unshare -n "$@"
  ;;
lo)
  exec unshare -n sh -c '
    set -e
    ip link set lo up
    ip route add 255.255.255.255/32 dev lo src 127.0.0.1
    exec "$@"' run.sh "$@"
  ;;
gw)
  # The private tmpfs over /run keeps the namespace name "gw" out of the machine's own list.
  exec unshare -n -m --propagation private sh -c '
    set -e
    mount -t tmpfs tmpfs /run
    ip link set lo up
    ip netns add gw
    ip link add v0 type veth peer name v1
    ip link set v1 netns gw
    ip addr add 10.200.0.2/24 dev v0
    ip link set v0 up
    ip netns exec gw ip link set lo up
    ip netns exec gw ip addr add 10.200.0.1/24 dev v1
    ip netns exec gw ip link set v1 up
    ip route add 255.255.255.255/32 dev v0 src 10.200.0.2
    exec "$@"' run.sh "$@"
  ;;
hosts)
  # The hosts file lives on a private tmpfs over /run and is bound over /etc/hosts in this mount
  # namespace only; both go when the namespace does.
  exec unshare -n -m --propagation private sh -c '
    set -e
    mount -t tmpfs tmpfs /run
    printf "127.0.0.2 two.test\n127.0.0.1 two.test\n" >/run/hosts
    mount --bind /run/hosts /etc/hosts
    ip link set lo up
    exec "$@"' run.sh "$@"
  ;;
*)
  echo "usage: run.sh bare|lo|gw|hosts COMMAND..." >&2
  exit 2
  ;;
esac
