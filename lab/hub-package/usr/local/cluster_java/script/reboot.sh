#!/bin/bash
# Restarts this server. On the lab's machines the host's init (PID 1) goes through a reboot
# when it gets SIGUSR1; this script refuses to run anywhere else.
set -u
init=$(tr '\0' ' ' </proc/1/cmdline 2>/dev/null)
if [[ $init != *"/etc/lab/init"* ]]; then
  echo "reboot.sh: PID 1 is not a lab host's init; nothing done" >&2
  exit 1
fi
echo "rebooting $(hostname) ..."
sync
kill -USR1 1
# the reboot ends this script (and the session that runs it)
sleep 60
