#!/bin/bash
# The whole cluster side of this server: its Java service, then its services
echo "stop_cluster: $(date '+%F %T')"
rc=0
/home/env/java/stop_java.sh || rc=1
/etc/init.d/clusterservice stop || rc=1
exit "$rc"
