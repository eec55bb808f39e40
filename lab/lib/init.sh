#!/bin/bash
# Stage 2 of a lab host: PID 1 inside the host (installed as /etc/lab/init).
#
# - first boot: runs /etc/lab/firstboot.d/*.sh in order (accounts, passwords, per-host set-up);
# - mounts the host's data disks listed in /etc/lab/mounts ("DEVICE DIR FSTYPE" per line);
# - starts `sshd -D -E /var/log/sshd.log` and keeps it running (restarted if it dies);
# - starts every executable in /etc/lab/services.d/ once (stand-ins of the cluster's software);
# - on SIGUSR1 goes through a reboot: every process of the host ends (SSH connections, sshd,
#   services), whatever is mounted under /mnt is unmounted, nothing runs for
#   /etc/lab/reboot-seconds seconds, then `mount -a` (the host's /etc/fstab), the data disks,
#   sshd and services.d come back as at boot;
# - reaps orphans; on SIGTERM stops everything, unmounts the data disks and exits.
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

# A boot id of the host's own: every boot (the first and each reboot cycle) shows a new
# /proc/sys/kernel/random/boot_id inside the host, as a real machine's kernel does (the lab's hosts
# share the machine's kernel, whose id never changes).
new_boot_id() {
  local id=/proc/sys/kernel/random/boot_id
  while mountpoint -q "$id" 2>/dev/null || grep -q " $id " /proc/self/mountinfo; do umount "$id" 2>/dev/null || break; done
  cat /proc/sys/kernel/random/uuid >/run/lab/boot_id && mount --bind /run/lab/boot_id "$id" ||
    log "cannot give the host a boot id of its own"
}
new_boot_id

# Partition nodes of the host's own disks (no udev here; see /usr/local/sbin/udevadm)
[ -s /etc/lab/disks ] && udevadm settle

mount_data_disks() {
  [ -s /etc/lab/mounts ] || return 0
  local dev dir fstype
  while read -r dev dir fstype; do
    [ -n "$dev" ] || continue
    mkdir -p "$dir"
    mountpoint -q "$dir" && continue
    mount -t "$fstype" "$dev" "$dir" || log "cannot mount $dev on $dir"
  done </etc/lab/mounts
}
mount_data_disks

sshd_pid=
start_sshd() {
  /usr/sbin/sshd -D -E /var/log/sshd.log &
  sshd_pid=$!
  echo "$sshd_pid" >/run/lab/sshd.pid
}

# The keyboard-interactive-only sshd on port 2222 (same host keys)
start_kbd_sshd() {
  if [ -f /etc/ssh/sshd_kbd_config ]; then
    /usr/sbin/sshd -D -f /etc/ssh/sshd_kbd_config -E /var/log/sshd-kbd.log &
  fi
}

start_services() {
  local s
  for s in /etc/lab/services.d/*; do
    [ -f "$s" ] && [ -x "$s" ] || continue
    log "starting ${s##*/}"
    "$s" </dev/null &
  done
}

start_sshd
start_kbd_sshd
start_services

# Is any process other than this one still alive (zombies do not count)?
others_alive() {
  local d line
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = 1 ] && continue
    read -r line 2>/dev/null <"$d/stat" || continue
    line=${line##*) }
    [ "${line%% *}" = Z ] || return 0
  done
  return 1
}

# Every process of the host but PID 1 ends: SIGTERM, SIGKILL after 3 s. Inside its own PID
# namespace kill(-1) reaches exactly the host's processes.
stop_all() {
  kill -TERM -1 2>/dev/null
  for _ in $(seq 30); do
    others_alive || return 0
    sleep 0.1
  done
  kill -KILL -1 2>/dev/null
  for _ in $(seq 20); do
    others_alive || return 0
    sleep 0.1
  done
  log "processes left after SIGKILL"
}

# Unmount everything under /mnt (deepest first)
umount_mnt() {
  local m
  awk '$2 ~ /^\/mnt\// {print $2}' /proc/self/mounts | sort -r |
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
}

stopping=0
reboot_asked=0
trap 'stopping=1' TERM INT
trap 'reboot_asked=1' USR1

reboot_cycle() {
  local seconds
  log "reboot: stopping every process"
  stop_all
  umount_mnt
  rm -f /run/lab/*.ready /run/lab/sshd.pid
  : >/run/utmp
  seconds=$(cat /etc/lab/reboot-seconds 2>/dev/null) || true
  [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || seconds=3
  log "reboot: down for $seconds s"
  # in the background, so that SIGTERM (lab.sh down) is not held up by the pause
  sleep "$seconds" &
  wait $!
  [ "$stopping" = 0 ] || return 0
  log "reboot: booting"
  new_boot_id
  mount -a 2>&1 | sed 's/^/mount -a: /'
  mount_data_disks
  start_sshd
  start_kbd_sshd
  start_services
  log "reboot: ready"
}

log "ready"

# `wait -n` returns when a child ends or a trapped signal arrives; bash reaps every child of
# PID 1 meanwhile, orphans included.
while [ "$stopping" = 0 ]; do
  wait -n
  if [ "$reboot_asked" = 1 ] && [ "$stopping" = 0 ]; then
    reboot_asked=0
    reboot_cycle
    continue
  fi
  if [ "$stopping" = 0 ] && ! kill -0 "$sshd_pid" 2>/dev/null; then
    log "sshd ended; restarting it"
    sleep 0.2
    start_sshd
  fi
done

log "stopping"
stop_all

# Data disks (and whatever was mounted on them or under /mnt): unmount, deepest first, so that
# the loop devices are free when lab.sh detaches them.
awk '($1 ~ /^\/dev\// && $2 != "/" && $2 != "/usr/local") || $2 ~ /^\/mnt\// {print $2}' \
  /proc/self/mounts | sort -r |
  while read -r m; do umount -l "$m" 2>/dev/null; done
log "stopped"
exit 0
