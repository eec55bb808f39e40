#!/bin/bash
# The whole cluster side of this server: its services, then its Java service
echo "start_cluster: $(date '+%F %T')"
/etc/init.d/clusterservice start || exit 1
exec /home/env/java/start_java.sh
