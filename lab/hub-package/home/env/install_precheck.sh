#!/bin/bash
# Checks the machine before an installation: enough memory, a configuration present.

# memory needed, in GB
min_mem=$(expr 320 / 10)
mem=$(free -g | awk '/^Mem:/ {print $2}')
echo "memory: ${mem}G, needed: ${min_mem}G"
if [ -z "$mem" ] || [ "$mem" -lt "$min_mem" ]; then
  echo "memory too small, can't install"
  exit 1
fi

if [ ! -f /home/env/config.ini ]; then
  echo "config.ini not found ,can't install"
  exit 1
fi

echo "precheck pass"
exit 0
