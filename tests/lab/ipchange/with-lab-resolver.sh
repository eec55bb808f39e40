#!/bin/sh
# Runs a test program with the lab's DNS server as its only resolver: in a mount namespace of its
# own, /etc/resolv.conf is a file naming that server (the machine's own file is never touched,
# and nothing else on the machine sees the change). VORN_LAB_RESOLVER then holds the server's
# address. Without root, without namespaces or with the lab's DNS server down, the program runs
# as it is and its tests skip (or fail in CI).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../lab/lab.env"
if [ "$(id -u)" = 0 ] && [ -n "$(ip netns pids vornlab-dns 2>/dev/null)" ] && unshare --mount true 2>/dev/null; then
  conf=$(mktemp /tmp/vorn-resolv.XXXXXX)
  printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$LAB_DNS_ADDRESS" >"$conf"
  exec unshare --mount --propagation private sh -c \
    'mount --bind "$1" /etc/resolv.conf; rc=$?; rm -f "$1"; [ $rc = 0 ] || exit 1; shift; VORN_LAB_RESOLVER=$0 exec "$@"' \
    "$LAB_DNS_ADDRESS" "$conf" "$@"
fi
exec "$@"
