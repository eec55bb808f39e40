#!/bin/bash
# Stage 1 of a lab host, started by the supervisor as
#   ip netns exec vornlab-NAME unshare --mount --uts --ipc --pid --fork --kill-child \
#       --propagation private stage1.sh NAME HOSTDIR
# so it runs as PID 1 of a fresh PID namespace, in private mount, UTS and IPC namespaces and in
# the host's network namespace (whose /sys `ip netns exec` has mounted). It mounts the host's
# root (its image on a loop device, named LAB_ROOT_DEV inside, e.g. /dev/sda), pivots into it
# and becomes stage 2 (/etc/lab/init).
set -euo pipefail

name=$1
dir=$2
root=$dir/root

# Our pid as the machine sees it: /proc is still the machine's here, so /proc/self names it.
read -r outer _ </proc/self/stat
echo "$outer" >"$dir/pid"

# shellcheck source=/dev/null
. "$dir/host.conf"

mount --make-rprivate /

# The host's private /dev, built at /dev of this mount namespace (so that the root disk is
# mounted under the name LAB_ROOT_DEV) and moved into the new root below: the basic character
# devices, a pty instance of its own, and block nodes only for the host's own disks.
mount -t tmpfs -o mode=755,nosuid,size=1m udev /dev
(
  cd /dev
  mknod -m 666 null c 1 3
  mknod -m 666 zero c 1 5
  mknod -m 666 full c 1 7
  mknod -m 666 random c 1 8
  mknod -m 666 urandom c 1 9
  mknod -m 666 tty c 5 0
  mkdir -m 755 pts
  mkdir -m 1777 shm
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts pts
  ln -s pts/ptmx ptmx
  mount -t tmpfs -o mode=1777,nosuid,nodev,size=64m tmpfs shm
  ln -s /proc/self/fd fd
  ln -s /proc/self/fd/0 stdin
  ln -s /proc/self/fd/1 stdout
  ln -s /proc/self/fd/2 stderr
  # LAB_DISK_NODES: "node:major:minor ..." (node = the name under /dev)
  for entry in ${LAB_DISK_NODES:-}; do
    IFS=: read -r node major minor <<<"$entry"
    mknod -m 660 "$node" b "$major" "$minor"
    chgrp disk "$node"
  done
)

mount -t ext4 "$LAB_ROOT_DEV" "$root"

# The machine's programs, read-only (an overlay needs two lower layers without an upper one;
# its file system type keeps it apart from the host's disks in `df`), and the host's own
# /usr/local, which lives on its root disk.
mount -t overlay overlay -o "ro,lowerdir=$root/var/lib/lab/empty:/usr" "$root/usr"
mount --bind "$root/var/lib/lab/usr-local" "$root/usr/local"

mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount --bind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount --move /dev "$root/dev"
mount -t tmpfs -o mode=755,nosuid,nodev,size=64m tmpfs "$root/run"
mkdir -p "$root/run/lab"

# A host that shows swap in `free`: /proc/meminfo is global, so a copy with the swap lines
# changed is laid over it (a static snapshot of the machine's figures, kept on /run's tmpfs).
if [ -n "${LAB_SWAP_KB:-}" ]; then
  sed -e "s/^SwapTotal:.*/SwapTotal:      $LAB_SWAP_KB kB/" \
    -e "s/^SwapFree:.*/SwapFree:       $LAB_SWAP_KB kB/" /proc/meminfo >"$root/run/lab/meminfo"
  mount --bind "$root/run/lab/meminfo" "$root/proc/meminfo"
fi

# What this run's disks are (their loop devices change from run to run)
cp "$dir/host.conf" "$root/etc/lab/host.conf"
printf '%s\n' ${LAB_RAW_DISKS:-} >"$root/etc/lab/disks"
sed -i '/^$/d' "$root/etc/lab/disks"

cd "$root"
mkdir -p .oldroot
pivot_root . .oldroot
cd /
umount -l /.oldroot
rmdir /.oldroot

hostname "$name"

exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 LAB_HOST="$name" /etc/lab/init
