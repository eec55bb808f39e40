#!/bin/bash
# Stage 2 of a lab host: PID 1 inside the host (installed as /etc/lab/init).
#
# - first boot: runs /etc/lab/firstboot.d/*.sh in order (accounts, passwords, per-host set-up);
# - mounts the host's data disks listed in /etc/lab/mounts ("DEVICE DIR FSTYPE" per line);
# - starts `sshd -D -E /var/log/sshd.log` and keeps it running (restarted if it dies);
# - starts every executable in /etc/lab/services.d/ once (stand-ins of the cluster's software);
# - reaps orphans; on SIGTERM stops everything by pid, unmounts the data disks and exits.
set -u
umask 022
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

start=${EPOCHREALTIME/,/.}
log() { echo "init[$LAB_HOST]: $(awk -v a="$start" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { printf "%.2f", b - a }') s: $*"; }

mkdir -p /run/sshd /run/lock /run/lab
chmod 755 /run/sshd
chmod 1777 /run/lock
: >/run/utmp

if [ ! -e /etc/lab/booted ]; then
  for f in /etc/lab/firstboot.d/*.sh; do
    [ -e "$f" ] || continue
    log "first boot: ${f##*/}"
    if ! bash -eu "$f"; then
      log "first boot step ${f##*/} failed"
      exit 1
    fi
  done
  touch /etc/lab/booted
fi

# Partition nodes of the host's own disks (no udev here; see /usr/local/sbin/udevadm)
[ -s /etc/lab/disks ] && udevadm settle

if [ -s /etc/lab/mounts ]; then
  while read -r dev dir fstype; do
    [ -n "$dev" ] || continue
    mkdir -p "$dir"
    mount -t "$fstype" "$dev" "$dir" || log "cannot mount $dev on $dir"
  done </etc/lab/mounts
fi

sshd_pid=
start_sshd() {
  /usr/sbin/sshd -D -E /var/log/sshd.log &
  sshd_pid=$!
  echo "$sshd_pid" >/run/lab/sshd.pid
}
start_sshd

# The keyboard-interactive-only sshd on port 2222 (same host keys)
kbd_pid=
if [ -f /etc/ssh/sshd_kbd_config ]; then
  /usr/sbin/sshd -D -f /etc/ssh/sshd_kbd_config -E /var/log/sshd-kbd.log &
  kbd_pid=$!
fi

service_pids=()
for s in /etc/lab/services.d/*; do
  [ -f "$s" ] && [ -x "$s" ] || continue
  log "starting ${s##*/}"
  "$s" </dev/null &
  service_pids+=($!)
done

stopping=0
trap 'stopping=1' TERM INT
log "ready"

# `wait -n` returns when a child ends or a trapped signal arrives; bash reaps every child of
# PID 1 meanwhile, orphans included.
while [ "$stopping" = 0 ]; do
  wait -n
  if [ "$stopping" = 0 ] && ! kill -0 "$sshd_pid" 2>/dev/null; then
    log "sshd ended; restarting it"
    sleep 0.2
    start_sshd
  fi
done

log "stopping"
pids=("$sshd_pid" ${kbd_pid:+"$kbd_pid"} "${service_pids[@]}")
kill -TERM "${pids[@]}" 2>/dev/null
for _ in $(seq 30); do
  alive=0
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ "$alive" = 0 ] && break
  sleep 0.1
done
kill -KILL "${pids[@]}" 2>/dev/null

# Data disks (and whatever was mounted on them or under /mnt): unmount, deepest first, so that
# the loop devices are free when lab.sh detaches them.
awk '($1 ~ /^\/dev\// && $2 != "/" && $2 != "/usr/local") || $2 ~ /^\/mnt\// {print $2}' \
  /proc/self/mounts | sort -r |
  while read -r m; do umount -l "$m" 2>/dev/null; done
log "stopped"
exit 0
