#!/bin/bash
# Kills the server side of every SSH connection of this lab host (installed as
# /etc/lab/drop-connections): every descendant of the listening sshd, i.e. the per-connection
# sshd processes and the commands they run. The listener stays, so new logins still work.
set -u
listener=$(cat /run/lab/sshd.pid)
mapfile -t victims < <(ps -e -o pid=,ppid= | awk -v root="$listener" '
  { parent[$1] = $2 }
  END {
    for (p in parent) {
      for (q = parent[p]; q != "" && q > 1; q = parent[q])
        if (q == root) { print p; break }
    }
  }')
if ((${#victims[@]})); then
  kill -KILL "${victims[@]}" 2>/dev/null
fi
echo "lab: killed ${#victims[@]} connection process(es) on $(hostname)"
