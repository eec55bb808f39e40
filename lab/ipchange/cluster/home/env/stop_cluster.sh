#!/bin/bash
# The whole cluster side of this server: its Java service, then its services
echo "stop_cluster: $(date '+%F %T')"
rc=0
/home/env/java/stop_java.sh || rc=1
/etc/init.d/clusterservice stop || rc=1
# a slow server (a test's knob): the services stay down this many seconds before the start
if d=$(cat /etc/lab/ipchange/restart-delay 2>/dev/null) && [ -n "$d" ]; then
  echo "stop_cluster: waiting ${d}s"
  sleep "$d"
fi
exit "$rc"
