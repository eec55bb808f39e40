#!/bin/bash
# The lab's supervisor: PID 1 of a PID namespace of its own, started by `lab.sh up` as
#   setsid unshare --pid --fork --kill-child supervisor.sh STATE HOST...
# It starts every host (network namespace + private mount, UTS, IPC and PID namespaces, see
# stage1.sh) and the lab's DNS server ("dns": STATE/dns/run) as its children and reaps whatever ends below it, so that a machine whose own PID 1
# does not reap orphans collects at most one finished process per lab run, not one per host.
# It exits when the last host has ended; if it is killed, every host dies with it.
set -u
state=$1
shift
lab_dir=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)

read -r outer _ </proc/self/stat
echo "$outer" >"$state/supervisor.pid"

pids=()
for h in "$@"; do
  if [ "$h" = dns ]; then
    # the lab's DNS server, as lab.sh prepared it
    "$state/dns/run" </dev/null >>"$state/dns/dnsmasq.log" 2>&1 &
  else
    ip netns exec "vornlab-$h" unshare --mount --uts --ipc --pid --fork --kill-child \
      --propagation private "$lab_dir/stage1.sh" "$h" "$state/$h" \
      </dev/null >>"$state/$h/console.log" 2>&1 &
  fi
  pids+=($!)
done

# Until every host has ended; `wait -n` reaps orphans of this namespace as well.
while :; do
  alive=0
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then alive=1; fi
  done
  [ "$alive" = 1 ] || break
  wait -n
  [ $? != 127 ] || sleep 0.2
done
