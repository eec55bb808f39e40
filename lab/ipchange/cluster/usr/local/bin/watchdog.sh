#!/bin/bash
# The cluster's watchdog switch (the lab's stand-in; its runner is /etc/lab/ipchange/runner):
# watchdog.sh enable|disable|status
flag=/var/lib/vorn-lab/watchdog.disabled
case "${1:-}" in
enable)
  rm -f "$flag" || exit 1
  echo "watchdog enabled"
  ;;
disable)
  mkdir -p "${flag%/*}" && touch "$flag" || exit 1
  echo "watchdog disabled"
  ;;
status) if [ -e "$flag" ]; then echo disabled; else echo enabled; fi ;;
*)
  echo "usage: watchdog.sh enable|disable|status" >&2
  exit 2
  ;;
esac
