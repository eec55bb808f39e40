#!/bin/bash
# Restarts this server. On the lab's machines the host's init (PID 1) goes through a reboot
# when it gets SIGUSR1; this script refuses to run anywhere else.
# Settings of the lab machine, /etc/lab/reboot.conf (KEY=VALUE lines), for the ways real reboot
# scripts behave:
#   mode=now         (default) the reboot starts at once and ends this script with the session
#   mode=failstop    stops the Hub's services, exits 1, and the reboot starts 2 s later
#   mode=late        prints, exits 0, and the reboot starts `delay` seconds later (default 60)
set -u
mode=now
delay=60
if [ -r /etc/lab/reboot.conf ]; then
  while IFS='=' read -r key value; do
    case "$key" in
    mode) mode=$value ;;
    delay) [[ $value =~ ^[0-9]+$ ]] && delay=$value ;;
    esac
  done </etc/lab/reboot.conf
fi
init=$(tr '\0' ' ' </proc/1/cmdline 2>/dev/null)
if [[ $init != *"/etc/lab/init"* ]]; then
  echo "reboot.sh: PID 1 is not a lab host's init; nothing done" >&2
  exit 1
fi
echo "rebooting $(hostname) ..."
sync
case "$mode" in
failstop)
  for unit in /etc/lab/services.d/pbxhub-*; do
    [ -e "$unit" ] && pkill -f -- "^/opt/pbxhub/bin/" 2>/dev/null
    break
  done
  echo "services stopped; reboot.sh: some service did not stop cleanly" >&2
  setsid -f bash -c 'sleep 2; kill -USR1 1' </dev/null >/dev/null 2>&1
  exit 1
  ;;
late)
  echo "the reboot starts in $delay s"
  setsid -f bash -c "sleep $delay; kill -USR1 1" </dev/null >/dev/null 2>&1
  exit 0
  ;;
esac
kill -USR1 1
# the reboot ends this script (and the session that runs it)
sleep 60
