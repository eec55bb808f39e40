#!/bin/bash
# Checks /home/env/config.ini before an installation. Prints "config check pass" and exits 0
# when every check holds; otherwise prints why ("... can't install") and exits 1.
# (Only the storage check's block ends with a "fi" at the start of a line.)
conf=/home/env/config.ini

if [ ! -f "$conf" ]; then
  echo "config.ini not found ,can't install"
  exit 1
fi

# value of a setting: up to the first blank or "#"
get() {
  sed -n "s/^$1=\([^ #]*\).*/\1/p" "$conf" | head -n 1
}
server_kind=$(get server_kind)
storage_mode=$(get storage_mode)
local_ip=$(get local_ip)
sbc_cluster_name=$(get sbc_cluster_name)
echo "server_kind=$server_kind storage_mode=$storage_mode local_ip=$local_ip"

# a pbxhub keeps its data on shared storage: nas or drbd, never local
if [ "$server_kind" = "pbxhub" ] && [ "$storage_mode" != "nas" ] && [ "$storage_mode" != "drbd" ]; then # local is refused
  echo "storage_mode=$storage_mode is not supported for pbxhub (nas or drbd), can't install"
  exit 1
fi

case "$server_kind" in
sbc | proxy | pbxhub) ;;
*)
  echo "unknown server_kind '$server_kind', can't install"
  exit 1
  ;;
esac

# local_ip must be an address of this server
found=0
for a in $(ip -o -4 addr show | awk '{print $4}' | cut -d/ -f1); do
  [ "$a" = "$local_ip" ] && found=1
done
[ "$found" = 1 ] || {
  echo "local_ip '$local_ip' is not an address of this server, can't install"
  exit 1
}

[ -n "$sbc_cluster_name" ] || {
  echo "sbc_cluster_name is empty, can't install"
  exit 1
}

echo "config check pass"
exit 0
