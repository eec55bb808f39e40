#!/bin/bash
# Activates this server with the cluster: active.sh SN_PREFIX AUTH_CODE
# Asks the cluster manager's activation service (activate_url in cluster.conf beside this
# script) for the server's configuration and stores it as /home/env/config.ini.
set -u
here=$(dirname "$(readlink -f "$0")")
if [ $# -ne 2 ] || [ -z "$1" ]; then
  echo "usage: active.sh SN_PREFIX AUTH_CODE" >&2
  exit 2
fi
sn=$1
code=$2
# Settings of the lab machine, /etc/lab/activate.conf (KEY=VALUE lines; hub-reset removes it):
#   sleep=N   seconds to wait before asking (default 0), which widens the time the activation
#             takes for tests that sample the process list meanwhile
if [ -r /etc/lab/activate.conf ]; then
  pause=$(sed -n 's/^sleep=\([0-9][0-9]*\)$/\1/p' /etc/lab/activate.conf | tail -n 1)
  [ -z "$pause" ] || sleep "$pause"
fi
url=$(sed -n 's/^activate_url=//p' "$here/cluster.conf" 2>/dev/null | head -n 1)
if [ -z "$url" ]; then
  echo "active.sh: no activate_url in $here/cluster.conf" >&2
  exit 1
fi

# percent-encoding of a query value, byte by byte
urlencode() {
  local LC_ALL=C s=$1 out= c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
    [A-Za-z0-9._~-]) out+=$c ;;
    *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

echo "activating $sn ..."
tmp=$(mktemp /tmp/active.XXXXXX)
trap 'rm -f "$tmp"' EXIT
wget -q --no-iri --timeout=30 --tries=2 --content-on-error -O "$tmp" \
  "$url?sn=$(urlencode "$sn")&code=$(urlencode "$code")"
rc=$?
if [ "$rc" != 0 ]; then
  case "$rc" in
  8) why=$(head -c 200 "$tmp") ;;
  4) why="activation server not reachable" ;;
  *) why="wget exit status $rc" ;;
  esac
  echo "activate fail: sn=$sn code=$code: ${why:-refused}"
  exit 1
fi
if [ ! -s "$tmp" ]; then
  echo "activate fail: sn=$sn code=$code: empty answer"
  exit 1
fi
mkdir -p /home/env
install -m 0644 "$tmp" /home/env/config.ini.new && mv -f /home/env/config.ini.new /home/env/config.ini
echo "activate succ: /home/env/config.ini written for $sn"
exit 0
