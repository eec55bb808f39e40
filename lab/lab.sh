#!/usr/bin/env bash
# The lab: four test hosts (cm, sbc, proxy, hub), each in its own network, mount, UTS, IPC and
# PID namespaces with its own root, running OpenSSH's sshd. Must run as root. See lab/README.md.
#
#   lab.sh up                    tear down whatever is left, then build and start the lab
#   lab.sh down                  stop everything and remove every trace
#   lab.sh status                exit 0 when the lab is up and healthy
#   lab.sh exec HOST [-- CMD...] run CMD as root inside HOST (a login shell without CMD)
#   lab.sh rekey HOST            new SSH host keys for HOST, its sshd restarted
#   lab.sh drop HOST             kill every SSH connection of HOST (server side), sshd keeps listening
#   lab.sh cut HOST | mend HOST  take HOST's network links down (packets vanish silently) / up again
#   lab.sh root HOST             print a path to HOST's root directory (/proc/PID/root)
#   lab.sh check                 exit 0 when this machine can run the lab, else say why
#   lab.sh reboot HOST [--wait]  HOST goes through a reboot (its init cycles); --wait: until
#                                its sshd answers again
#   lab.sh docker cm on|off      the container stand-in `docker` in CM's /usr/local/bin
#   lab.sh mem HOST GB|off       `free` inside HOST reports GB GiB of memory / the real figure
#   lab.sh hub-reset             Hub and CM as before a Hub installation
#   lab.sh ipchange deploy|reset the installed cluster's stand-ins of the IP change on all four
#                                hosts (files, services, guard, watchdog) / away again (reset also
#                                gives cm, sbc and proxy back their public addresses of lab.env)
#   lab.sh addr HOST add|del IP  a further public address for cm, sbc or proxy (198.51.100.0/24),
#                                answered by sshd before this returns, and from then on the one
#                                that status, rekey and reboot probe / an address taken away
#                                (make before break: add the new one, later delete the old one)
#   lab.sh state                 print the lab's state folder (host consoles, disk images, pids)
#   lab.sh within [--] CMD...    run CMD on the workstation side of the lab (its network and its
#                                namespaces' names): the machine itself, or the shard's own
#   lab.sh far on|off|status     the far lab on a running lab: the settings below (or, without
#                                them, the last ones) / near again / what the links are
#
# LAB_SHARD=N (1-99) picks a lab of its own: the same hosts and addresses, with the workstation
# side (bridge, routes, /run/netns, state folder $LAB_STATE-N) inside a network and mount
# namespace of its own, so that several labs run side by side. Unset or 0: the machine's own lab.
#
# LAB_FIELD=1 at `up` makes a field lab: the hosts' accounts as real clusters have them (greetings
# of the shells' start-up files on both streams, accounts with dash, zsh, tcsh and fish as login
# shells, a Chinese locale for the operator on cm and sbc, sudo that asks for the operator's
# password on proxy); see lab/README.md. Unset or 0: the lab as always.
#
# A far lab (at `up`, or `far on`): LAB_RTT_MS (the workstation's round trip to the public network,
# ms), LAB_JITTER_MS (the round trip varies by up to this either way), LAB_LOSS_PCT (each way's
# share of packets lost, %); LAB_INTERNAL_RTT_MS, LAB_INTERNAL_JITTER_MS, LAB_INTERNAL_LOSS_PCT the
# same for the Hub's link to the internal network (what is reached through a jump host). Unset: near.
set -euo pipefail

LAB_DIR=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"

SHARD=${LAB_SHARD:-0}
[[ $SHARD =~ ^([0-9]|[1-9][0-9])$ ]] || { echo "lab: LAB_SHARD is a number from 1 to 99 (or 0, unset: the machine's lab)" >&2; exit 2; }
SHARD=$((10#$SHARD))
STATE=$LAB_STATE
# where a shard's holder (the process that keeps its namespaces) is told
SHARDS_DIR=/run/vornlab-shards
if ((SHARD)); then STATE=$LAB_STATE-$SHARD; fi
SHARD_DIR=$SHARDS_DIR/$SHARD
HOSTS=(cm sbc proxy hub)
BRIDGE=vornlab0
INT_NS=vornlab-int
DNS_NS=vornlab-dns
GUARDS=(198.18.0.0/15 198.51.100.0/24)
declare -A PUBLIC=([cm]=$LAB_CM_PUBLIC [sbc]=$LAB_SBC_PUBLIC [proxy]=$LAB_PROXY_PUBLIC)
declare -A INTERNAL=([cm]=$LAB_CM_INTERNAL [sbc]=$LAB_SBC_INTERNAL [proxy]=$LAB_PROXY_INTERNAL
  [hub]=$LAB_HUB_INTERNAL)
HOST_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# 1: `up` builds a field lab (LAB_FIELD, read by cmd_up)
FIELD=0

die() {
  echo "lab: $*" >&2
  exit 1
}
ns_of() { echo "vornlab-$1"; }
now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# LAB_TIMING=1 prints how long each phase of `up` took
phase() { [ -z "${LAB_TIMING:-}" ] || echo "lab: $(elapsed "$t0") s: $*" >&2; }
valid_host() {
  case "${1:-}" in
  cm | sbc | proxy | hub) ;;
  *) die "unknown host '${1:-}' (cm, sbc, proxy or hub)" ;;
  esac
}

# One operation at a time on a lab (the machine's lab locks this script file itself, so nothing
# is left behind; a shard its own file beside its holder's pid). Hosts are started with the
# descriptor closed.
lock() {
  if ((SHARD)); then exec 9<"$SHARD_DIR/pid"; else exec 9<"$LAB_DIR/lab.sh"; fi
  flock -w 300 9 || die "another lab operation is still running"
}
# Loop devices are the machine's, whichever lab asks: one lab at a time takes them (the lock is
# on lab.env, the same file for every lab).
loop_lock() {
  exec 8<"$LAB_DIR/lab.env"
  flock -w 300 8 || die "another lab is still taking loop devices"
}

# ---------------------------------------------------------------------------------------------
# Can this machine run the lab? Prints one line saying why not.
preflight() {
  if [ "$(id -u)" != 0 ]; then
    echo "lab: must run as root (network namespaces, mounts and loop devices need it)"
    return 1
  fi
  local missing=() t
  for t in ip unshare nsenter setsid losetup mkfs.ext4 pivot_root ssh-keygen ssh-keyscan flock \
    timeout chpasswd useradd mknod tar wget python3 socat parted wipefs mariadb mariadb-dump \
    mariadb-install-db mariadb-admin dnsmasq nginx ss; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ -x /usr/sbin/sshd ] || missing+=(sshd)
  [ -x /usr/sbin/mariadbd ] || missing+=(mariadbd)
  [ -x /usr/bin/python3 ] || missing+=(/usr/bin/python3)
  [ -x /usr/bin/sudo ] || missing+=(sudo)
  if ((${#missing[@]})); then
    echo "lab: missing ${missing[*]} (scripts/setup.sh installs them)"
    return 1
  fi
  local err
  if ! err=$(unshare --net --mount --uts --ipc --pid --fork --propagation private true 2>&1); then
    echo "lab: cannot create namespaces here: ${err:-unshare failed}"
    return 1
  fi
  if ! grep -qw overlay /proc/filesystems && ! modprobe -q overlay 2>/dev/null; then
    echo "lab: the kernel offers no overlay file system"
    return 1
  fi
  if ! err=$(losetup -f 2>&1); then
    echo "lab: no free loop device: $err"
    return 1
  fi
}

# ---------------------------------------------------------------------------------------------
# Host processes

# Is PID the PID 1 of a lab host? (PID 1 of its own PID namespace, running stage 1 or 2)
is_host_init() {
  local p=$1 cmd
  [ -r "/proc/$p/status" ] || return 1
  grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$p/status" || return 1
  cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) || return 1
  [[ $cmd == *"/etc/lab/init"* || $cmd == *"/lib/stage1.sh "* ]]
}

# PID (as the machine sees it) of HOST's PID 1, when the host runs
host_pid() {
  local h=$1 p
  p=$(cat "$STATE/$h/pid" 2>/dev/null) || return 1
  [[ $p =~ ^[0-9]+$ ]] || return 1
  is_host_init "$p" || return 1
  [ "$(stat -L -c %i "/proc/$p/ns/net" 2>/dev/null)" = \
    "$(stat -L -c %i "/run/netns/$(ns_of "$h")" 2>/dev/null)" ] || return 1
  echo "$p"
}

# The lab's supervisor processes (normally one), found by what they run (from any checkout)
supervisors() {
  local f p
  for f in $(grep -lF "/lib/supervisor.sh" /proc/[0-9]*/cmdline 2>/dev/null); do
    p=${f#/proc/}
    p=${p%/cmdline}
    # (the state folder as a whole argument: a shard's is the machine lab's with a suffix)
    { tr '\0' '\n' <"$f"; } 2>/dev/null | grep -qxF "$STATE" || continue
    if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null; then echo "$p"; fi
  done
  return 0
}

lab_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -Ex 'vornlab-(cm|sbc|proxy|hub|int|dns)' || true
}

# Does sshd answer (banner "SSH-...") at IP:22, seen from NETNS (empty: the workstation)?
sshd_answers() {
  local netns=$1 ip=$2
  local probe="exec 3<>/dev/tcp/$ip/$LAB_SSH_PORT && IFS= read -r -t 2 l <&3 && [[ \$l == SSH-* ]]"
  if [ -n "$netns" ]; then
    ip netns exec "$netns" timeout 3 bash -c "$probe" 2>/dev/null
  else
    timeout 3 bash -c "$probe" 2>/dev/null
  fi
}

# Have the services NAME... of HOST made /run/lab/NAME.ready?
services_ready() { # HOST "NAME..."
  local h=$1 names=$2 pid n
  pid=$(host_pid "$h") || return 1
  for n in $names; do
    [ -e "/proc/$pid/root/run/lab/$n.ready" ] || return 1
  done
}

# Where HOST's sshd is checked from: the workstation for public hosts, CM for the Hub
probe_ns() { if [ "$1" = hub ]; then ns_of cm; fi; }
probe_ip() { if [ "$1" = hub ]; then echo "${INTERNAL[hub]}"; else public_of "$1"; fi; }
# The public address HOST answers at now: the one `addr` last gave it, else lab.env's
public_of() {
  local f="$STATE/$1/public"
  if [ -s "$f" ]; then cat "$f"; else echo "${PUBLIC[$1]:-}"; fi
}

in_host() {
  local h=$1 pid
  shift
  if ! pid=$(host_pid "$h"); then
    echo "lab: host $h is not running (lab.sh up)" >&2
    exit 125
  fi
  nsenter --target "$pid" --all --root --wd -- env -i PATH="$HOST_PATH" HOME=/root USER=root \
    LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}" "$@"
}

# ---------------------------------------------------------------------------------------------
# Teardown: leaves no namespace, link, route, loop device, mount or state folder behind.
teardown() {
  local pids=() p h ns
  far_stop
  for h in "${HOSTS[@]}"; do
    p=$(cat "$STATE/$h/pid" 2>/dev/null) || continue
    if [[ $p =~ ^[0-9]+$ ]] && is_host_init "$p"; then pids+=("$p"); fi
  done
  for ns in $(lab_namespaces); do
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      if is_host_init "$p"; then pids+=("$p"); fi
    done
  done
  if ((${#pids[@]})); then
    mapfile -t pids < <(printf '%s\n' "${pids[@]}" | sort -u)
    kill -TERM "${pids[@]}" 2>/dev/null || true
    local i alive
    for i in $(seq 100); do
      alive=()
      for p in "${pids[@]}"; do
        if kill -0 "$p" 2>/dev/null; then alive+=("$p"); fi
      done
      ((${#alive[@]})) || break
      if [ "$i" = 60 ]; then kill -KILL "${alive[@]}" 2>/dev/null || true; fi
      sleep 0.05
    done
    ((${#alive[@]} == 0)) || echo "lab: host processes ${alive[*]} did not end" >&2
  fi
  # the lab's DNS server: every process of its namespace
  if lab_namespaces | grep -qx "$DNS_NS"; then
    # shellcheck disable=SC2046
    kill -TERM $(ip netns pids "$DNS_NS" 2>/dev/null) 2>/dev/null || true
  fi
  # The supervisor ends by itself once its hosts are gone; killing it takes down whatever is
  # still below it.
  local sv
  for i in $(seq 40); do
    sv=$(supervisors)
    [ -n "$sv" ] || break
    if [ "$i" = 20 ]; then
      # shellcheck disable=SC2086
      kill -KILL $sv 2>/dev/null || true
    fi
    sleep 0.05
  done

  # loop devices backed by the lab's disk images (free once the hosts' mounts are gone)
  local dev file left
  for i in $(seq 40); do
    left=0
    while read -r dev file; do
      [[ $file == "$STATE"/* ]] || continue
      left=1
      losetup -d "$dev" 2>/dev/null || true
    done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null)
    [ "$left" = 0 ] && break
    sleep 0.05
  done

  for ns in $(lab_namespaces); do ip netns del "$ns" 2>/dev/null || true; done
  ip link del "$BRIDGE" 2>/dev/null || true
  for dev in $(ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//' |
    grep -E '^(vl-(cm|sbc|proxy|hub|dns)|vf-pub(-l|-w)?)$' || true); do
    ip link del "$dev" 2>/dev/null || true
  done

  if [ -d "$STATE" ]; then
    if awk -v s="$STATE" '$5 == s || index($5, s "/") == 1 { found = 1 } END { exit !found }' \
      /proc/self/mountinfo; then
      echo "lab: something is still mounted under $STATE; not removing it" >&2
    else
      rm -rf --one-file-system -- "$STATE"
    fi
  fi

  # the guard routes go last
  local g
  for g in "${GUARDS[@]}"; do
    while ip route del unreachable "$g" metric 4000 2>/dev/null; do :; done
  done
}

# What is left of the lab, if anything (empty output: nothing)
leftovers() {
  lab_namespaces | sed 's/^/namespace /'
  ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//' |
    grep -E "^($BRIDGE|vl-.*|vf-.*)$" | sed 's/^/link /' || true
  ip route show 2>/dev/null | grep -E '^unreachable (198\.18\.0\.0/15|198\.51\.100\.0/24)' |
    sed 's/^/route /' || true
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | awk -v s="$STATE" 'index($2, s "/") == 1 {
    print "loop device " $1 }'
  awk -v s="$STATE" '$5 == s || index($5, s "/") == 1 { print "mount " $5 }' /proc/self/mountinfo
  supervisors | sed 's/^/supervisor process /'
  local f p
  for f in $(grep -lF "$STATE/far/" /proc/[0-9]*/cmdline 2>/dev/null); do
    p=${f#/proc/}
    p=${p%/cmdline}
    if far_process "$p"; then echo "far link process $p"; fi
  done
  [ ! -e "$STATE" ] || echo "state folder $STATE"
}

# ---------------------------------------------------------------------------------------------
# Build-up

# Copy an overlay tree into a host's tree; /usr/local goes to the host's own /usr/local folder.
overlay() {
  local src=$1 tree=$2
  [ -d "$src" ] || return 0
  cp -a "$src/." "$tree/"
  if [ -d "$tree/usr/local" ]; then
    cp -a "$tree/usr/local/." "$tree/var/lib/lab/usr-local/"
    rm -rf "${tree:?}/usr/local"
  fi
}

# Fresh SSH host keys under ROOT/etc/ssh (Ed25519 and ECDSA: quick to make, unlike RSA)
host_keys() {
  local root=$1 t
  rm -f "$root"/etc/ssh/ssh_host_*
  for t in ed25519 ecdsa; do
    ssh-keygen -q -t "$t" -N '' -C "root@lab" -f "$root/etc/ssh/ssh_host_${t}_key" >/dev/null
  done
}

# Names of the hosts' disks inside them: the first pair of vda/vdb, sda/sdb, xvda/xvdb that the
# machine itself does not use (lsblk inside a host sees the machine's devices by name too).
disk_names() {
  local p
  for p in vd sd xvd hd; do
    if [ ! -e "/sys/class/block/${p}a" ] && [ ! -e "/sys/class/block/${p}b" ]; then
      echo "${p}a ${p}b"
      return
    fi
  done
  echo "vda vdb"
}

# The Hub installer's settings as `up` leaves them (see lab/hub-package/home/env/install.sh)
hub_install_conf() {
  printf '# settings of /home/env/install.sh in the lab\nseconds=%s\nmode=succ\nafter_lines=0\n' \
    "$LAB_HUB_INSTALL_SECONDS"
}

# The package host's folder: the Hub package built from lab/hub-package (explicit members
# only, so that extracting it over / writes nothing to the hosts' read-only /usr), the same
# archive under names holding a quote and a dollar sign, and an empty file.
package_folder() {
  local dir=$1 stage=$STATE/pkg-stage
  rm -rf "$stage"
  mkdir -p "$dir" "$stage"
  cp -a "$LAB_DIR/hub-package/." "$stage/"
  chmod -R u+rwX,go+rX,go-w "$stage"
  printf 'activate_url=http://%s:%s/activate\n' "$LAB_CM_INTERNAL" "$LAB_ACTIVATE_PORT" \
    >"$stage/usr/local/cluster_java/script/cluster.conf"
  tar -czf "$dir/hub-package.tar.gz" --owner=0 --group=0 --numeric-owner -C "$stage" \
    home/env usr/local/cluster_java
  rm -rf "$stage"
  cp "$dir/hub-package.tar.gz" "$dir/hub'pkg\$1.tar.gz"
  cp "$dir/hub-package.tar.gz" "$dir/hub\"pkg.tar.gz"
  : >"$dir/empty.tar.gz"
}

# A host's root file system: an ext4 image (8 GiB, sparse) made from a tree built here. The host
# mounts it as /dev/ROOTDEV on /, so that `df` inside the host shows the same on every machine.
build_root() {
  local h=$1 hd=$STATE/$1 tree=$STATE/$1/tree uuid data_dev
  data_dev=$(disk_names | cut -d' ' -f2)
  # shellcheck source=/dev/null
  . "$LAB_DIR/hosts/$h/host.conf"
  mkdir -p "$tree" "$hd/root"
  cp -a /etc "$tree/etc"
  rm -f "$tree"/etc/ssh/ssh_host_* "$tree"/etc/ssh/sshd_config.d/*
  find "$tree"/etc/init.d "$tree"/etc/rc?.d -mindepth 1 -delete 2>/dev/null || true
  rm -f "$tree/etc/hostname" "$tree/etc/hosts" "$tree/etc/resolv.conf" "$tree/etc/fstab" \
    "$tree/etc/machine-id" "$tree/etc/motd"

  local l
  for l in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$tree/$l"; fi
  done
  mkdir -p "$tree"/{usr,proc,sys,dev,run,home,mnt,opt,srv,media,boot,qvdata} \
    "$tree"/var/{log,cache,spool,mail,backups,local,opt} "$tree"/var/lib/lab/empty
  install -d -m 1777 "$tree/tmp" "$tree/var/tmp"
  install -d -m 700 "$tree/root"
  ln -s /run "$tree/var/run"
  ln -s /run/lock "$tree/var/lock"
  cp -a /etc/skel/. "$tree/root/"
  chmod 700 "$tree/root"
  mkdir -p "$tree"/var/lib/lab/usr-local/{bin,sbin,lib,share,etc,include,src,games,cluster_java}

  overlay "$LAB_DIR/hosts/common/root" "$tree"
  overlay "$LAB_DIR/hosts/$h/root" "$tree"

  echo "$h" >"$tree/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$h" >"$tree/etc/hosts"
  : >"$tree/etc/resolv.conf"
  : >"$tree/etc/motd"
  tr -d '-' </proc/sys/kernel/random/uuid >"$tree/etc/machine-id"
  uuid=$(cat /proc/sys/kernel/random/uuid)
  {
    echo "# /etc/fstab: static file system information."
    echo "#"
    echo "# <file system> <mount point>   <type>  <options>       <dump>  <pass>"
    printf 'UUID=%s /               ext4    errors=remount-ro 0       1\n' "$uuid"
  } >"$tree/etc/fstab"

  mkdir -p "$tree/etc/lab"
  : >"$tree/etc/lab/mounts"
  if [ -n "${LAB_DATA_DISK_MB:-}" ]; then
    echo "/dev/$data_dev $LAB_DATA_DISK_DIR ext4" >"$tree/etc/lab/mounts"
    printf '%-15s %-15s ext4    defaults        0       2\n' "/dev/$data_dev" "$LAB_DATA_DISK_DIR" \
      >>"$tree/etc/fstab"
    truncate -s "${LAB_DATA_DISK_MB}M" "$STATE/disks/$h-data.img"
    mkfs.ext4 -q -F -L data "$STATE/disks/$h-data.img"
  fi
  cp "$tree/etc/fstab" "$tree/etc/lab/fstab.orig"
  echo "$LAB_REBOOT_SECONDS" >"$tree/etc/lab/reboot-seconds"
  if [ "$h" = hub ]; then hub_install_conf >"$tree/etc/lab/hub-install.conf"; fi
  if [ -n "${LAB_PKG_DIR:-}" ]; then package_folder "$tree$LAB_PKG_DIR"; fi
  install -m 755 "$LAB_DIR/lib/init.sh" "$tree/etc/lab/init"
  install -m 755 "$LAB_DIR/lib/drop-connections.sh" "$tree/etc/lab/drop-connections"
  install -m 600 "$LAB_DIR/lab.env" "$tree/etc/lab/lab.env"
  if [ "$FIELD" = 1 ]; then field_tree "$h" "$tree"; fi
  chmod 0440 "$tree"/etc/sudoers.d/*
  host_keys "$tree"

  truncate -s 8G "$STATE/disks/$h-root.img"
  mkfs.ext4 -q -F -L root -U "$uuid" -J size=8 -d "$tree" "$STATE/disks/$h-root.img"
}

# The field lab in a host's tree: its first-boot step (hosts/common/field.sh, run after the
# others) and the host's settings (hosts/HOST/field.conf) as /etc/lab/field.conf
field_tree() {
  local h=$1 tree=$2
  install -m 644 "$LAB_DIR/hosts/common/field.sh" "$tree/etc/lab/firstboot.d/70-field.sh"
  install -m 600 "$LAB_DIR/hosts/$h/field.conf" "$tree/etc/lab/field.conf"
}

# A setting of HOST's field.conf
field_setting() { # HOST NAME
  (
    # shellcheck source=/dev/null
    . "$LAB_DIR/hosts/$1/field.conf"
    eval "echo \"\${$2:-}\""
  )
}

# Can this machine make a field lab? Its shells and locales come from the machine's /usr.
field_preflight() {
  local u h lang norm
  for u in $LAB_FIELD_USERS; do
    command -v "${u#op_}" >/dev/null 2>&1 || die "the field lab needs the shell ${u#op_} (scripts/setup.sh installs it)"
  done
  for h in "${HOSTS[@]}"; do
    lang=$(field_setting "$h" LAB_FIELD_OPERATOR_LANG)
    [ -n "$lang" ] || continue
    # as `locale -a` names it: zh_CN.UTF-8 is zh_CN.utf8
    norm=${lang#*.}
    norm=${lang%%.*}.${norm//-/}
    locale -a 2>/dev/null | grep -qixF "$norm" ||
      die "the field lab needs the locale $lang (scripts/setup.sh generates it)"
  done
}

# One line on what makes this field lab (for `status`)
field_summary() {
  local h v l=none lang=() sudo=()
  for h in "${HOSTS[@]}"; do
    v=$(field_setting "$h" LAB_FIELD_OPERATOR_LANG)
    if [ -n "$v" ]; then
      lang+=("$h")
      l=$v
    fi
    [ "$(field_setting "$h" LAB_FIELD_OPERATOR_SUDO)" != password ] || sudo+=("$h")
  done
  echo "greetings on both streams at every shell start; accounts $LAB_FIELD_USERS;" \
    "the operator's LANG $l on ${lang[*]:-none}; its sudo asks for its password on ${sudo[*]:-none}"
}

# Loop devices for a host's disks (sparse files in the state folder); one host after the other,
# as `losetup -f` picks the next free device. The result goes to HOSTDIR/host.conf, read by
# stage 1: LAB_DISK_NODES ("name:major:minor" of each /dev node) and LAB_RAW_DISKS.
make_disks() {
  local h=$1 hd=$STATE/$1 nodes=() raw=() n=0 mb img dev root_dev data_dev
  # shellcheck source=/dev/null
  . "$LAB_DIR/hosts/$h/host.conf"
  read -r root_dev data_dev < <(disk_names)
  dev=$(losetup -f --show "$STATE/disks/$h-root.img")
  nodes+=("$root_dev:$(cat "/sys/class/block/${dev##*/}/dev")")
  for mb in ${LAB_RAW_DISKS_MB:-}; do
    n=$((n + 1))
    img=$STATE/disks/$h-$n.img
    truncate -s "${mb}M" "$img"
    dev=$(losetup -f --show -P "$img")
    nodes+=("${dev##*/}:$(cat "/sys/class/block/${dev##*/}/dev")")
    raw+=("$dev")
  done
  if [ -n "${LAB_DATA_DISK_MB:-}" ]; then
    dev=$(losetup -f --show "$STATE/disks/$h-data.img")
    nodes+=("$data_dev:$(cat "/sys/class/block/${dev##*/}/dev")")
  fi
  {
    cat "$LAB_DIR/hosts/$h/host.conf"
    echo "LAB_DISK_NODES=\"${nodes[*]}\""
    echo "LAB_RAW_DISKS=\"${raw[*]}\""
    echo "LAB_ROOT_DEV=/dev/$root_dev"
  } >"$hd/host.conf"
}

# IPv6 off: on the workstation's interfaces named, or (NETNS given) for the whole namespace
ipv6_off() { # NETNS | "" IFNAME...
  local netns=$1 f
  shift
  if [ -n "$netns" ]; then
    ip netns exec "$netns" sh -c 'for f in /proc/sys/net/ipv6/conf/all/disable_ipv6 \
      /proc/sys/net/ipv6/conf/default/disable_ipv6; do [ ! -e $f ] || echo 1 >$f; done'
    return
  fi
  for f in "$@"; do
    f=/proc/sys/net/ipv6/conf/$f/disable_ipv6
    [ ! -e "$f" ] || echo 1 >"$f"
  done
}

make_network() {
  local h ns ifname
  ip link add "$BRIDGE" type bridge
  ipv6_off "" "$BRIDGE"
  ip addr add "$LAB_GATEWAY/24" dev "$BRIDGE"
  ip link set "$BRIDGE" up

  ip netns add "$INT_NS"
  ipv6_off "$INT_NS"
  ip -n "$INT_NS" link add br0 type bridge
  ip -n "$INT_NS" link set br0 up

  for h in "${HOSTS[@]}"; do
    ns=$(ns_of "$h")
    ip netns add "$ns"
    ipv6_off "$ns"
    ip -n "$ns" link set lo up
    ifname=eth0
    if [ -n "${PUBLIC[$h]:-}" ]; then
      ip link add "vl-$h" type veth peer name eth0 netns "$ns"
      ipv6_off "" "vl-$h"
      ip link set "vl-$h" master "$BRIDGE" up
      ip -n "$ns" addr add "${PUBLIC[$h]}/24" dev eth0
      ip -n "$ns" link set eth0 up
      ifname=eth1
    fi
    ip -n "$INT_NS" link add "vi-$h" type veth peer name "$ifname" netns "$ns"
    ip -n "$INT_NS" link set "vi-$h" master br0 up
    ip -n "$ns" addr add "${INTERNAL[$h]}/24" dev "$ifname"
    ip -n "$ns" link set "$ifname" up
  done
}

# The lab's DNS server: dnsmasq in a namespace of its own on the public bridge
# ($LAB_DNS_ADDRESS), answering for $LAB_DNS_DOMAIN only, from the record files in
# $STATE/dns/hosts/ (read again when they change). Nothing is forwarded anywhere.
dns_records() {
  local d=$LAB_DNS_DOMAIN
  cat <<HOSTS
# the IP change's new addresses (${LAB_CM_PUBLIC%.*}.20-22) and a few cases around them
${LAB_CM_PUBLIC%.*}.20 cm.$d
${LAB_CM_PUBLIC%.*}.21 sbc.$d
${LAB_CM_PUBLIC%.*}.22 proxy.$d
$LAB_SBC_PUBLIC stale.$d
${LAB_CM_PUBLIC%.*}.22 multi.$d
$LAB_PROXY_PUBLIC multi.$d
HOSTS
}

make_dns() {
  ip netns add "$DNS_NS"
  ipv6_off "$DNS_NS"
  ip -n "$DNS_NS" link set lo up
  ip link add vl-dns type veth peer name eth0 netns "$DNS_NS"
  ipv6_off "" vl-dns
  ip link set vl-dns master "$BRIDGE" up
  ip -n "$DNS_NS" addr add "$LAB_DNS_ADDRESS/24" dev eth0
  ip -n "$DNS_NS" link set eth0 up
  install -d -m 700 "$STATE/dns" "$STATE/dns/hosts"
  dns_records >"$STATE/dns/hosts/lab"
  # started (in the foreground, so that it is reaped and ends with the lab) by the supervisor
  cat >"$STATE/dns/run" <<RUN
#!/bin/sh
exec ip netns exec $DNS_NS dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --group=root \\
  --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address=$LAB_DNS_ADDRESS \\
  --local=/$LAB_DNS_DOMAIN/ --hostsdir=$STATE/dns/hosts --pid-file= --log-facility=-
RUN
  chmod 700 "$STATE/dns/run"
}

dns_answers() {
  [ -n "$(ip netns pids "$DNS_NS" 2>/dev/null)" ] &&
    grep -q "read $STATE/dns/hosts/lab" "$STATE/dns/dnsmasq.log" 2>/dev/null
}

# The hosts run below one supervisor (lib/supervisor.sh), PID 1 of a PID namespace of its own.
# They keep no descriptor of the caller open (a test runner waiting for its pipes to close
# would wait for the lab's end otherwise).
start_hosts() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-"; fi
    done 2>/dev/null
    exec setsid unshare --pid --fork --kill-child "$LAB_DIR/lib/supervisor.sh" "$STATE" \
      "${HOSTS[@]}" dns </dev/null >>"$STATE/supervisor.log" 2>&1
  ) &
}

cmd_up() {
  local why t0 h pids=() p
  why=$(preflight) || die "${why#lab: }"
  case "${LAB_FIELD:-0}" in
  0) FIELD=0 ;;
  1)
    FIELD=1
    field_preflight
    ;;
  *) die "LAB_FIELD is 1 (a field lab) or 0, unset (the lab as always)" ;;
  esac
  local far_conf=
  if far_asked; then far_conf=$(far_settings) || exit 1; fi
  lock
  t0=$(now)
  teardown
  phase "old lab removed"
  trap 'teardown; trap - EXIT; exit 1' EXIT
  trap 'exit 1' INT TERM HUP

  # Nothing of these ranges may be routed elsewhere on this machine
  for p in "${GUARDS[@]}"; do
    if [ -n "$(ip route show root "$p"; ip route show match "$p" | grep -v '^default')" ]; then
      die "the address range $p is already routed on this machine"
    fi
  done
  for p in "${GUARDS[@]}"; do ip route add unreachable "$p" metric 4000; done

  install -d -m 700 "$STATE" "$STATE/disks"
  if [ "$FIELD" = 1 ]; then field_summary >"$STATE/field"; fi
  for h in "${HOSTS[@]}"; do
    build_root "$h" >"$STATE/$h.build.log" 2>&1 &
    pids+=($!)
  done
  for p in "${!pids[@]}"; do
    wait "${pids[$p]}" || die "building host ${HOSTS[$p]} failed: $(tail -3 "$STATE/${HOSTS[$p]}.build.log")"
  done
  phase "host roots built"
  loop_lock
  for h in "${HOSTS[@]}"; do
    rm -f "$STATE/$h.build.log"
    (make_disks "$h")
  done
  exec 8<&-
  phase "disks made"
  make_network
  make_dns
  phase "network made"
  for h in "${HOSTS[@]}"; do : >"$STATE/$h/console.log"; done
  start_hosts
  # the trees the root images were made from, removed while the hosts boot
  rm -rf "$STATE"/*/tree &
  local cleaner=$!

  # Ready when every sshd answers (public hosts from here, the Hub from CM) and every service
  # named in the host's LAB_READY has made /run/lab/NAME.ready
  local pending=("${HOSTS[@]}") still deadline last=
  declare -A ready
  for h in "${HOSTS[@]}"; do
    # shellcheck source=/dev/null
    ready[$h]=$(. "$STATE/$h/host.conf" && echo "${LAB_READY:-}")
  done
  deadline=$(($(date +%s) + ${LAB_UP_TIMEOUT:-60}))
  while ((${#pending[@]})); do
    still=()
    for h in "${pending[@]}"; do
      # (a host between its two execs, stage 1 to init, may read as no host for a moment: only a
      # process that is gone has stopped)
      if [ -s "$STATE/$h/pid" ] && ! host_pid "$h" >/dev/null && ! kill -0 "$(cat "$STATE/$h/pid")" 2>/dev/null; then
        die "host $h stopped while starting: $(tail -5 "$STATE/$h/console.log" | tr '\n' ' ')"
      fi
      # the host's init says "ready" once sshd is started; only then is it worth a probe
      if [[ $(<"$STATE/$h/console.log") != *" s: ready"* ]] ||
        ! sshd_answers "$(probe_ns "$h")" "$(probe_ip "$h")" || ! services_ready "$h" "${ready[$h]}"; then
        still+=("$h")
      fi
    done
    pending=("${still[@]}")
    ((${#pending[@]})) || break
    if [ "${pending[*]}" != "$last" ]; then
      [ "${#pending[@]}" = "${#HOSTS[@]}" ] || phase "waiting for ${pending[*]}"
      last=${pending[*]}
    fi
    if (($(date +%s) >= deadline)); then
      for h in "${pending[@]}"; do
        echo "lab: $h: $(tail -3 "$STATE/$h/console.log" 2>/dev/null | tr '\n' ' ')" >&2
      done
      die "sshd of ${pending[*]} did not answer in time"
    fi
    sleep 0.1
  done
  wait "$cleaner"
  for p in $(seq 50); do
    dns_answers && break
    sleep 0.1
  done
  dns_answers || die "the lab's DNS server did not start: $(tail -3 "$STATE/dns/dnsmasq.log" 2>/dev/null)"
  if [ -n "$far_conf" ]; then
    echo "$far_conf" >"$STATE/far.conf"
    far_start
    phase "far links made"
    for h in "${HOSTS[@]}"; do
      sshd_answers "$(probe_ns "$h")" "$(probe_ip "$h")" || sshd_answers "$(probe_ns "$h")" "$(probe_ip "$h")" ||
        die "sshd of $h does not answer across the far link"
    done
  fi
  trap - EXIT INT TERM HUP
  echo "lab: up in $(elapsed "$t0") s: cm $LAB_CM_PUBLIC, sbc $LAB_SBC_PUBLIC, proxy $LAB_PROXY_PUBLIC," \
    "hub $LAB_HUB_INTERNAL (internal only)"
  [ ! -d "$STATE/far" ] || far_status
}

cmd_down() {
  [ "$(id -u)" = 0 ] || die "must run as root"
  lock
  local t0 left
  t0=$(now)
  teardown
  left=$(leftovers)
  [ -z "$left" ] || die "left behind after down: $(echo "$left" | tr '\n' ';')"
  echo "lab: down in $(elapsed "$t0") s"
}

cmd_status() {
  [ "$(id -u)" = 0 ] || die "must run as root"
  local ok=0 h pid state
  if [ ! -d "$STATE" ]; then
    echo "lab: down"
    return 1
  fi
  for h in "${HOSTS[@]}"; do
    if ! pid=$(host_pid "$h"); then
      state="not running"
      ok=1
    elif sshd_answers "$(probe_ns "$h")" "$(probe_ip "$h")"; then
      state="sshd answers (pid $pid)"
    else
      state="sshd does not answer (pid $pid)"
      ok=1
    fi
    printf '%-6s %-14s %-12s %s\n' "$h" "$(public_of "$h" | grep . || echo -)" "${INTERNAL[$h]}" "$state"
  done
  local g routes
  # Read the routes first: `grep -q` quitting early would kill `ip` with SIGPIPE, which pipefail
  # turns into a false "missing".
  routes=$(ip route show type unreachable)
  for g in "${GUARDS[@]}"; do
    if ! grep -q "^unreachable $g .*metric 4000" <<<"$routes"; then
      echo "guard route for $g missing"
      ok=1
    fi
  done
  if dns_answers; then
    printf '%-6s %-14s %-12s %s\n' dns "$LAB_DNS_ADDRESS" - "dnsmasq runs ($LAB_DNS_DOMAIN)"
  else
    echo "dns    the lab's DNS server is not running"
    ok=1
  fi
  if ip route get "$LAB_HUB_INTERNAL" >/dev/null 2>&1; then
    echo "the workstation has a route to the Hub ($LAB_HUB_INTERNAL): it must not"
    ok=1
  fi
  if [ -e "$STATE/field" ]; then
    echo "field  a field lab (LAB_FIELD=1): $(cat "$STATE/field")"
  fi
  far_status || ok=1
  return "$ok"
}

cmd_exec() {
  local h=${1:-}
  valid_host "$h"
  shift
  [ "${1:-}" != "--" ] || shift
  (($#)) || set -- bash -l
  in_host "$h" "$@"
}

cmd_rekey() {
  local h=${1:-} old new served i
  valid_host "$h"
  lock
  host_pid "$h" >/dev/null || die "host $h is not running (lab.sh up)"
  old=$(in_host "$h" cat /etc/ssh/ssh_host_ed25519_key.pub | awk '{print $2}')
  # new keys, then sshd re-executes itself on SIGHUP and loads them; open connections stay
  in_host "$h" bash -c "$(declare -f host_keys); host_keys / && kill -HUP \"\$(cat /run/lab/sshd.pid)\""
  new=$(in_host "$h" cat /etc/ssh/ssh_host_ed25519_key.pub | awk '{print $2}')
  for i in $(seq 100); do
    if [ "$h" = hub ]; then
      served=$(ip netns exec "$(ns_of cm)" ssh-keyscan -T 2 -t ed25519 "$(probe_ip "$h")" 2>/dev/null | awk '{print $3}')
    else
      served=$(ssh-keyscan -T 2 -t ed25519 "$(probe_ip "$h")" 2>/dev/null | awk '{print $3}')
    fi
    [ "$served" = "$new" ] && [ "$served" != "$old" ] && break
    sleep 0.1
  done
  [ "$served" = "$new" ] && [ "$served" != "$old" ] || die "sshd of $h does not serve the new key"
  echo "lab: $h has new host keys"
}

# The public addresses on HOST's eth0, one a line
public_addresses() { ip -n "$(ns_of "$1")" -4 -o addr show dev eth0 | awk '{ sub(/\/.*/, "", $4); print $4 }'; }

cmd_addr() {
  local h=${1:-} what=${2:-} a=${3:-} ns other i
  valid_host "$h"
  [ -n "${PUBLIC[$h]:-}" ] || die "addr: $h has no public address"
  [[ $a =~ ^198\.51\.100\.([0-9]{1,3})$ ]] && ((BASH_REMATCH[1] >= 2 && BASH_REMATCH[1] <= 254)) ||
    die "addr: $a is not an address of the lab's public network 198.51.100.0/24"
  [ "$a" != "$LAB_DNS_ADDRESS" ] || die "addr: $a is the DNS server's"
  host_pid "$h" >/dev/null || die "host $h is not running (lab.sh up)"
  ns=$(ns_of "$h")
  case "$what" in
  add)
    for other in cm sbc proxy; do
      [ "$other" = "$h" ] || ! public_addresses "$other" | grep -qxF "$a" || die "addr: $a belongs to $other"
    done
    # deleting the first address must not take the later ones with it
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
    public_addresses "$h" | grep -qxF "$a" || ip -n "$ns" addr add "$a/24" dev eth0
    for i in $(seq 100); do
      sshd_answers "" "$a" && break
      sleep 0.1
    done
    sshd_answers "" "$a" || die "addr: sshd of $h does not answer at $a"
    echo "$a" >"$STATE/$h/public"
    echo "lab: $h answers at $a"
    ;;
  del)
    public_addresses "$h" | grep -qxF "$a" || die "addr: $h has no address $a"
    [ "$(public_addresses "$h" | wc -l)" -gt 1 ] || die "addr: $a is the last public address of $h"
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
    ip -n "$ns" addr del "$a/24" dev eth0
    if [ "$(public_of "$h")" = "$a" ]; then public_addresses "$h" | tail -1 >"$STATE/$h/public"; fi
    echo "lab: $h no longer has $a"
    ;;
  *) die "lab.sh addr HOST add|del IP" ;;
  esac
}

# cm, sbc and proxy with their public addresses of lab.env alone again
restore_addresses() {
  local h a
  for h in cm sbc proxy; do
    host_pid "$h" >/dev/null || continue
    cmd_addr "$h" add "${PUBLIC[$h]}" >/dev/null
    for a in $(public_addresses "$h"); do
      [ "$a" = "${PUBLIC[$h]}" ] || cmd_addr "$h" del "$a" >/dev/null
    done
    rm -f "$STATE/$h/public"
  done
}

cmd_drop() {
  local h=${1:-}
  valid_host "$h"
  in_host "$h" /etc/lab/drop-connections
}

set_links() { # HOST up|down
  local h=$1 state=$2
  host_pid "$h" >/dev/null || die "host $h is not running (lab.sh up)"
  [ -z "${PUBLIC[$h]:-}" ] || ip link set "vl-$h" "$state"
  ip -n "$INT_NS" link set "vi-$h" "$state"
}

# HOST goes through a reboot: its init (PID 1 inside) cycles on SIGUSR1 (lib/init.sh)
cmd_reboot() {
  local h=${1:-} pid i before ready
  valid_host "$h"
  pid=$(host_pid "$h") || die "host $h is not running (lab.sh up)"
  before=$(grep -c "reboot: ready" "$STATE/$h/console.log" || true)
  kill -USR1 "$pid"
  [ "${2:-}" = --wait ] || return 0
  # shellcheck source=/dev/null
  ready=$(. "$STATE/$h/host.conf" && echo "${LAB_READY:-}")
  for i in $(seq 600); do
    if (($(grep -c "reboot: ready" "$STATE/$h/console.log") > before)) &&
      sshd_answers "$(probe_ns "$h")" "$(probe_ip "$h")" && services_ready "$h" "$ready"; then
      echo "lab: $h rebooted"
      return 0
    fi
    sleep 0.1
  done
  die "$h did not come back from its reboot"
}

# The container stand-in on CM (lab/hosts/cm/docker)
cmd_docker() {
  local h=${1:-} state=${2:-}
  [ "$h" = cm ] || die "the container stand-in exists for cm only"
  case "$state" in
  on) in_host cm install -m 755 /dev/stdin /usr/local/bin/docker <"$LAB_DIR/hosts/cm/docker" ;;
  off) in_host cm rm -f /usr/local/bin/docker ;;
  *) die "lab.sh docker cm on|off" ;;
  esac
}

# `free` inside HOST reports GB GiB (a copy of /proc/meminfo with the memory lines changed,
# bound over it; swap lines as the host shows them) or, with "off", what it showed before.
cmd_mem() {
  local h=${1:-} gb=${2:-}
  valid_host "$h"
  [[ $gb =~ ^[0-9]+$ || $gb == off ]] || die "lab.sh mem HOST GB|off"
  in_host "$h" bash -c '
    set -e
    if [ -e /run/lab/meminfo-mem ]; then
      umount /proc/meminfo
      rm -f /run/lab/meminfo-mem
    fi
    [ "$1" != off ] || exit 0
    awk -v kb=$(($1 * 1048576)) '"'"'
      function cap(v, most) { return v > most ? most : v }
      $1 == "MemTotal:" { $2 = kb }
      $1 == "MemFree:" { $2 = cap($2, int(kb / 2)) }
      $1 == "MemAvailable:" { $2 = cap($2, int(kb * 3 / 4)) }
      $1 == "Buffers:" || $1 == "Cached:" || $1 == "SReclaimable:" { $2 = cap($2, int(kb / 16)) }
      { printf "%-15s %8s %s\n", $1, $2, $3 }'"'"' /proc/meminfo >/run/lab/meminfo-mem
    mount --bind /run/lab/meminfo-mem /proc/meminfo' mem "$gb"
}

# Hub and CM as before a Hub installation (see hosts/hub/root/etc/lab/hub-reset and
# hosts/cm/root/etc/lab/hub-reset)
cmd_hub_reset() {
  local rc=0
  in_host hub /etc/lab/hub-reset || rc=1
  hub_install_conf | in_host hub sh -c 'cat >/etc/lab/hub-install.conf'
  echo "$LAB_REBOOT_SECONDS" | in_host hub sh -c 'cat >/etc/lab/reboot-seconds'
  cmd_mem hub off
  in_host cm /etc/lab/hub-reset || rc=1
  [ "$rc" = 0 ] || die "hub-reset did not finish cleanly"
  echo "lab: hub and cm reset"
}

# The installed cluster's stand-ins of the IP change (lab/ipchange/): the files of
# common/, of cm/ or cluster/ (SBC, Proxy, Hub) and of the host's own folder are copied into each
# host, then its /etc/lab/ipchange/deploy writes the configuration files and starts the services.
# The Hub and CM are first reset as before a Hub installation (the Hub's services would collide).
ipchange_files() { # HOST: a tar stream of its files (regular files only: no directory of the
  # host is touched but the ones they create)
  local h=$1 d dirs=("$LAB_DIR/ipchange/common")
  if [ "$h" = cm ]; then dirs+=("$LAB_DIR/ipchange/cm"); else dirs+=("$LAB_DIR/ipchange/cluster"); fi
  [ ! -d "$LAB_DIR/ipchange/$h" ] || [ "$h" = cm ] || dirs+=("$LAB_DIR/ipchange/$h")
  for d in "${dirs[@]}"; do
    (cd "$d" && find . -type f -print0 | tar --null -T - -cf - --owner=0 --group=0 --numeric-owner)
  done
}

cmd_ipchange() {
  local what=${1:-} h rc=0
  case "$what" in
  deploy)
    cmd_ipchange reset >/dev/null
    cmd_hub_reset >/dev/null
    for h in "${HOSTS[@]}"; do
      ipchange_files "$h" | in_host "$h" tar -C / -xif - --no-overwrite-dir ||
        die "ipchange: copying the stand-ins into $h failed"
      in_host "$h" /etc/lab/ipchange/deploy "$h" >/dev/null || die "ipchange: deploy on $h failed"
    done
    echo "lab: the installed cluster's stand-ins run on cm, sbc, proxy and hub"
    ;;
  reset)
    restore_addresses
    for h in "${HOSTS[@]}"; do
      if in_host "$h" test -x /etc/lab/ipchange/reset; then
        in_host "$h" /etc/lab/ipchange/reset "$h" || rc=1
      fi
    done
    [ "$rc" = 0 ] || die "ipchange reset did not finish cleanly"
    echo "lab: the installed cluster's stand-ins are gone"
    ;;
  *) die "lab.sh ipchange deploy|reset" ;;
  esac
}

# ---------------------------------------------------------------------------------------------
# The far lab: the workstation's link to the public network (and, apart, the Hub's link to the
# internal one) made slow and lossy. The kernel may lack netem, so a link is cut in two: its hosts'
# ports move to a bridge of their own, and a tap on each side joins the two bridges through
# vde_switch (a hub with one tap) and wirefilter (the delay, with its jitter; first in, first out,
# so nothing is reordered); nftables drops the share of IP packets asked for as they leave the wire
# in either direction. Static ARP entries across the link: no resolution waits behind the delay.
#
#   public:   vornlab0 (the workstation, the DNS server) = vf-pub-w ~wirefilter~ vf-pub-l = vf-pub
#             (vl-cm, vl-sbc, vl-proxy)
#   internal: br0 (vi-cm, vi-sbc, vi-proxy) = vf-int-w ~wirefilter~ vf-int-l = vf-int (vi-hub),
#             in the namespace vornlab-int
#
# The settings (LAB_RTT_MS, LAB_JITTER_MS, LAB_LOSS_PCT and LAB_INTERNAL_*) are kept in
# $STATE/far.conf, so that `far on` without them brings the last ones back; what runs is in
# $STATE/far/ (pids, logs, the switches' sockets, the ARP entries made).
FAR_KNOBS=(LAB_RTT_MS LAB_JITTER_MS LAB_LOSS_PCT LAB_INTERNAL_RTT_MS LAB_INTERNAL_JITTER_MS LAB_INTERNAL_LOSS_PCT)
FAR_BRIDGE=vf-pub

# Are any of the far lab's settings given in the environment?
far_asked() {
  local k
  for k in "${FAR_KNOBS[@]}"; do [ -z "${!k:-}" ] || return 0; done
  return 1
}

# The settings from the environment, checked, as the lines of far.conf (unset ones are 0)
far_settings() {
  local k v t
  for t in vde_switch wirefilter nft; do
    command -v "$t" >/dev/null 2>&1 || die "the far lab needs $t (scripts/setup.sh installs it)"
  done
  for k in "${FAR_KNOBS[@]}"; do
    v=${!k:-0}
    [[ $v =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "$k is a number of milliseconds or a percentage (e.g. 150 or 0.5), not '$v'"
    echo "$k=$v"
  done
  awk -v r="${LAB_RTT_MS:-0}" -v j="${LAB_JITTER_MS:-0}" -v l="${LAB_LOSS_PCT:-0}" \
    -v ir="${LAB_INTERNAL_RTT_MS:-0}" -v ij="${LAB_INTERNAL_JITTER_MS:-0}" -v il="${LAB_INTERNAL_LOSS_PCT:-0}" \
    'BEGIN { exit !(j <= r && ij <= ir && l < 100 && il < 100) }' ||
    die "a jitter is at most its round trip (LAB_JITTER_MS <= LAB_RTT_MS) and a loss below 100 %"
}

# A value of far.conf (0 when not there)
far_value() { # NAME
  local v
  v=$(sed -n "s/^$1=//p" "$STATE/far.conf" 2>/dev/null)
  echo "${v:-0}"
}

# Is a link asked for: a round trip or a loss above 0?
far_wanted() { awk -v r="$1" -v l="$2" 'BEGIN { exit !(r > 0 || l > 0) }'; }

# wirefilter's delay of one direction: half the round trip, give or take half the jitter (uniform)
far_delay() { # RTT JITTER
  awk -v r="$1" -v j="$2" 'BEGIN { if (j > 0) printf "%g+%gU", r / 2, j / 2; else printf "%g", r / 2 }'
}

# `ip` in NETNS (empty: here)
far_ip() { # NETNS ARGS...
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip -n "$ns" "$@"; else ip "$@"; fi
}
far_run() { # NETNS CMD...
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}
# (from `ip`, not /sys: a shard's /sys is the machine's)
far_mac() { # NETNS IFNAME
  far_ip "$1" -br link show dev "$2" | awk '{ print $3 }'
}
far_master_is() { # NETNS IFNAME BRIDGE
  far_ip "$1" -o link show dev "$2" 2>/dev/null | grep -q " master $3 "
}

# CMD started in NETNS with no descriptor of ours open but its standard streams (/dev/null in,
# LOG out): a daemon that kept the lab's lock or a caller's pipe would hold them as long as it runs
far_detached() { # NETNS LOG CMD...
  local ns=$1 log=$2 fd
  shift 2
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-"; fi
    done 2>/dev/null
    far_run "$ns" "$@" </dev/null >"$log" 2>&1
  )
}

# A permanent ARP entry, noted in $STATE/far/neigh for `far off`
far_neigh() { # NETNS DEV IP MAC
  far_ip "$1" neigh replace "$3" lladdr "$4" dev "$2" nud permanent
  echo "${1:--} $2 $3" >>"$STATE/far/neigh"
}

# Is PID a process of this lab's far links (by its command line naming $STATE/far/)?
far_process() {
  local cmd
  cmd=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  [[ $cmd == vde_switch\ * || $cmd == wirefilter\ * ]] && [[ $cmd == *" $STATE/far/"* ]]
}

# One far link: vde_switch and wirefilter started detached in NETNS (their pids and logs in
# $STATE/far/NAME), the taps on the two bridges, the loss rules, then PORTS moved to the far side.
far_link() { # NAME NETNS NEAR_BRIDGE FAR_BRIDGE RTT JITTER LOSS PORT...
  local name=$1 ns=$2 near=$3 far=$4 rtt=$5 jitter=$6 loss=$7 d=$STATE/far/$1 i tap
  shift 7
  mkdir -p "$d"
  far_ip "$ns" link add "$far" type bridge
  far_ip "$ns" link set "$far" up
  far_detached "$ns" "$d/switch.log" vde_switch --daemon --hub --tap "vf-$name-l" --sock "$d/switch" \
    --pidfile "$d/switch.pid" || die "far: vde_switch did not start: $(tail -2 "$d/switch.log")"
  for i in $(seq 100); do
    [ ! -s "$d/switch.pid" ] || ! far_ip "$ns" link show "vf-$name-l" >/dev/null 2>&1 || break
    sleep 0.02
  done
  far_detached "$ns" "$d/wirefilter.log" wirefilter --daemon --pidfile "$d/wirefilter.pid" \
    -v "$d/switch:tap://vf-$name-w" -d "$(far_delay "$rtt" "$jitter")" ||
    die "far: wirefilter did not start: $(tail -2 "$d/wirefilter.log")"
  for i in $(seq 100); do
    [ ! -s "$d/wirefilter.pid" ] || ! far_ip "$ns" link show "vf-$name-w" >/dev/null 2>&1 || break
    sleep 0.02
  done
  for tap in "vf-$name-l" "vf-$name-w"; do
    far_ip "$ns" link show "$tap" >/dev/null 2>&1 || die "far: the tap $tap did not appear"
    far_run "$ns" sh -c "echo 1 >/proc/sys/net/ipv6/conf/$tap/disable_ipv6"
  done
  far_ip "$ns" link set "vf-$name-l" master "$far" up
  far_ip "$ns" link set "vf-$name-w" master "$near" up
  if awk -v l="$loss" 'BEGIN { exit !(l > 0) }'; then
    # a share of 1,000,000 of the IP packets that come off the wire, each way
    local n
    n=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10000 }')
    far_run "$ns" nft -f - <<NFT || die "far: the loss rules were refused"
table netdev vornlab_far_$name {
  chain lab { type filter hook ingress device "vf-$name-l" priority 0; ether type ip numgen random mod 1000000 < $n drop; }
  chain near { type filter hook ingress device "vf-$name-w" priority 0; ether type ip numgen random mod 1000000 < $n drop; }
}
NFT
  fi
  local p
  for p in "$@"; do far_ip "$ns" link set "$p" master "$far"; done
}

# The far links as far.conf says, in place of whatever ran before
far_start() {
  far_stop
  mkdir -p "$STATE/far"
  : >"$STATE/far/neigh"
  local rtt jitter loss h mac gw
  rtt=$(far_value LAB_RTT_MS) jitter=$(far_value LAB_JITTER_MS) loss=$(far_value LAB_LOSS_PCT)
  if far_wanted "$rtt" "$loss"; then
    far_link pub "" "$BRIDGE" "$FAR_BRIDGE" "$rtt" "$jitter" "$loss" vl-cm vl-sbc vl-proxy
    gw=$(far_mac "" "$BRIDGE")
    for h in cm sbc proxy; do
      mac=$(far_mac "$(ns_of "$h")" eth0)
      far_neigh "" "$BRIDGE" "${PUBLIC[$h]}" "$mac"
      far_neigh "$(ns_of "$h")" eth0 "$LAB_GATEWAY" "$gw"
    done
  fi
  rtt=$(far_value LAB_INTERNAL_RTT_MS) jitter=$(far_value LAB_INTERNAL_JITTER_MS) loss=$(far_value LAB_INTERNAL_LOSS_PCT)
  if far_wanted "$rtt" "$loss"; then
    far_link int "$INT_NS" br0 vf-int "$rtt" "$jitter" "$loss" vi-hub
    local hub_mac
    hub_mac=$(far_mac "$(ns_of hub)" eth0)
    for h in cm sbc proxy; do
      mac=$(far_mac "$(ns_of "$h")" eth1)
      far_neigh "$(ns_of "$h")" eth1 "${INTERNAL[hub]}" "$hub_mac"
      far_neigh "$(ns_of hub)" eth0 "${INTERNAL[$h]}" "$mac"
    done
  fi
}

# The links near again: ports back on their bridges, the processes ended (by their pids), the
# bridges, rules and ARP entries gone. Safe to call when nothing of it exists.
far_stop() {
  local ns dev ip p
  if [ -s "$STATE/far/neigh" ]; then
    while read -r ns dev ip; do
      [ "$ns" != - ] || ns=
      far_ip "$ns" neigh del "$ip" dev "$dev" 2>/dev/null || true
    done <"$STATE/far/neigh"
  fi
  for p in vl-cm vl-sbc vl-proxy; do
    ! far_master_is "" "$p" "$FAR_BRIDGE" || ip link set "$p" master "$BRIDGE"
  done
  if lab_namespaces | grep -qx "$INT_NS"; then
    ! far_master_is "$INT_NS" vi-hub vf-int || ip -n "$INT_NS" link set vi-hub master br0
  fi
  far_kill
  ip link del "$FAR_BRIDGE" 2>/dev/null || true
  nft delete table netdev vornlab_far_pub 2>/dev/null || true
  if lab_namespaces | grep -qx "$INT_NS"; then
    ip -n "$INT_NS" link del vf-int 2>/dev/null || true
    ip netns exec "$INT_NS" nft delete table netdev vornlab_far_int 2>/dev/null || true
  fi
  rm -rf -- "$STATE/far"
}

# The far links' processes ended, by the pids they wrote (only processes that still run one of
# this lab's links: a pid may have been taken again)
far_kill() {
  local f p i alive=()
  for f in "$STATE"/far/*/*.pid; do
    [ -e "$f" ] || continue
    p=$(cat "$f" 2>/dev/null) || continue
    if [[ $p =~ ^[0-9]+$ ]] && far_process "$p"; then
      kill -TERM "$p" 2>/dev/null || true
      alive+=("$p")
    fi
  done
  for i in $(seq 100); do
    local still=()
    for p in "${alive[@]}"; do
      if far_process "$p"; then still+=("$p"); fi
    done
    alive=("${still[@]}")
    ((${#alive[@]})) || break
    if [ "$i" = 50 ]; then kill -KILL "${alive[@]}" 2>/dev/null || true; fi
    sleep 0.02
  done
  ((${#alive[@]} == 0)) || echo "lab: far link processes ${alive[*]} did not end" >&2
}

# One line on a link's settings
far_text() { # RTT JITTER LOSS
  if ! far_wanted "$1" "$3"; then
    echo near
    return
  fi
  awk -v r="$1" -v j="$2" -v l="$3" 'BEGIN {
    printf "round trip %g ms", r; if (j > 0) printf " +-%g ms", j; printf ", loss %g %% each way", l }'
}

# The far lab's lines of `status` (none on a near lab); 1 when a link's process is gone
far_status() {
  [ -s "$STATE/far.conf" ] && [ -d "$STATE/far" ] || return 0
  local ok=0 name f p
  printf '%-6s %s\n' far "public: $(far_text "$(far_value LAB_RTT_MS)" "$(far_value LAB_JITTER_MS)" \
    "$(far_value LAB_LOSS_PCT)"); internal (the Hub's link): $(far_text "$(far_value LAB_INTERNAL_RTT_MS)" \
    "$(far_value LAB_INTERNAL_JITTER_MS)" "$(far_value LAB_INTERNAL_LOSS_PCT)")"
  for name in pub int; do
    [ -d "$STATE/far/$name" ] || continue
    for f in switch wirefilter; do
      p=$(cat "$STATE/far/$name/$f.pid" 2>/dev/null) || p=
      if [ -z "$p" ] || ! far_process "$p"; then
        echo "far    the $name link's $f is not running"
        ok=1
      fi
    done
  done
  return "$ok"
}

cmd_far() {
  local what=${1:-}
  case "$what" in
  on)
    host_pid cm >/dev/null || die "the lab is not up (lab.sh up)"
    if far_asked; then
      far_settings >"$STATE/far.conf.new"
      mv "$STATE/far.conf.new" "$STATE/far.conf"
    fi
    [ -s "$STATE/far.conf" ] || die "far on: say how far, e.g. LAB_RTT_MS=150 LAB_JITTER_MS=10 LAB_LOSS_PCT=0.5 lab.sh far on"
    lock
    far_start
    echo "lab: far: public: $(far_text "$(far_value LAB_RTT_MS)" "$(far_value LAB_JITTER_MS)" \
      "$(far_value LAB_LOSS_PCT)"); internal (the Hub's link): $(far_text "$(far_value LAB_INTERNAL_RTT_MS)" \
      "$(far_value LAB_INTERNAL_JITTER_MS)" "$(far_value LAB_INTERNAL_LOSS_PCT)")"
    ;;
  off)
    [ -d "$STATE" ] || die "the lab is not up (lab.sh up)"
    lock
    far_stop
    echo "lab: near again (the far settings are kept for far on)"
    ;;
  "" | status)
    [ -d "$STATE" ] || die "the lab is not up (lab.sh up)"
    if [ -d "$STATE/far" ]; then far_status; else echo "near"; fi
    ;;
  *) die "lab.sh far on|off|status" ;;
  esac
}

# ---------------------------------------------------------------------------------------------
# Shards: a shard's holder is a process in a network and mount namespace of its own (its
# /run/netns a tmpfs of its own, its loopback up), started by `up` and ended by `down`; every
# other command of the shard runs inside its namespaces (lab.sh enters them and runs itself again).

holder_pid() {
  local p
  p=$(cat "$SHARD_DIR/pid" 2>/dev/null) || return 1
  [[ $p =~ ^[0-9]+$ ]] || return 1
  [ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" = "vornlab-shard-$SHARD infinity " ] || return 1
  echo "$p"
}

# Is this process inside the shard's namespaces already?
inside_shard() {
  local p
  p=$(holder_pid) || return 1
  [ "$(readlink /proc/self/ns/net)" = "$(readlink "/proc/$p/ns/net")" ] &&
    [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$p/ns/mnt")" ]
}

shard_start() {
  local i
  install -d -m 755 "$SHARDS_DIR"
  install -d -m 700 "$SHARD_DIR"
  mkdir -p /run/netns
  rm -f "$SHARD_DIR/ready"
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-"; fi
    done 2>/dev/null
    exec setsid unshare --net --mount --propagation private -- bash -c '
      mount -t tmpfs -o mode=0755 vornlab-shard /run/netns && ip link set lo up && : >"$1/ready" &&
        exec -a "vornlab-shard-$2" sleep infinity' holder "$SHARD_DIR" "$SHARD" \
      </dev/null >/dev/null 2>"$SHARD_DIR/holder.log"
  ) &
  echo $! >"$SHARD_DIR/pid"
  for i in $(seq 100); do
    [ ! -e "$SHARD_DIR/ready" ] || ! holder_pid >/dev/null || return 0
    kill -0 "$(cat "$SHARD_DIR/pid")" 2>/dev/null || break
    sleep 0.05
  done
  die "shard $SHARD: its namespaces could not be made: $(cat "$SHARD_DIR/holder.log" 2>/dev/null)"
}

# The holder ended and its folder gone. What a holder that died left running (its hosts below
# their supervisor, their loop devices) is ended from outside: the shard's network is gone with it.
shard_stop() {
  local p i
  if p=$(holder_pid); then
    kill -TERM "$p" 2>/dev/null || true
    for i in $(seq 100); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.02
    done
  fi
  # shellcheck disable=SC2046
  kill -KILL $(supervisors) 2>/dev/null || true
  far_kill
  local dev file
  for i in $(seq 40); do
    [ -n "$(supervisors)" ] || break
    sleep 0.05
  done
  while read -r dev file; do
    [[ $file == "$STATE"/* ]] && losetup -d "$dev" 2>/dev/null || true
  done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null)
  [ ! -d "$STATE" ] || rm -rf --one-file-system -- "$STATE"
  rm -rf -- "$SHARD_DIR"
  rmdir "$SHARDS_DIR" 2>/dev/null || true
}

# Runs this command of the shard inside its namespaces (does not return).
enter_shard() {
  local p
  p=$(holder_pid) || die "shard $SHARD is not up (LAB_SHARD=$SHARD lab/lab.sh up)"
  exec nsenter --target "$p" --net --mount --wd="$PWD" -- "$LAB_DIR/lab.sh" "$@"
}

shard_main() {
  local cmd=${1:-} rc=0
  case "$cmd" in
  up)
    [ "$(id -u)" = 0 ] || die "must run as root"
    holder_pid >/dev/null || shard_start
    nsenter --target "$(holder_pid)" --net --mount --wd="$PWD" -- "$LAB_DIR/lab.sh" up || rc=$?
    if [ "$rc" != 0 ]; then shard_stop; fi
    exit "$rc"
    ;;
  down)
    [ "$(id -u)" = 0 ] || die "must run as root"
    if holder_pid >/dev/null; then
      nsenter --target "$(holder_pid)" --net --mount --wd="$PWD" -- "$LAB_DIR/lab.sh" down || rc=$?
    fi
    shard_stop
    [ ! -e "$SHARD_DIR" ] && [ ! -e "$STATE" ] || die "shard $SHARD: left behind after down: $SHARD_DIR $STATE"
    exit "$rc"
    ;;
  status)
    if ! holder_pid >/dev/null; then
      echo "lab: shard $SHARD is down"
      exit 1
    fi
    enter_shard "$@"
    ;;
  check | state | "" | help | -h | --help) ;;
  *) enter_shard "$@" ;;
  esac
}

main() {
  local cmd=${1:-} p
  if ((SHARD)) && ! inside_shard; then shard_main "$@"; fi
  shift || true
  case "$cmd" in
  state) echo "$STATE" ;;
  within)
    [ "${1:-}" != "--" ] || shift
    (($#)) || die "lab.sh within [--] CMD..."
    exec "$@"
    ;;
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  exec) cmd_exec "$@" ;;
  rekey) cmd_rekey "$@" ;;
  drop) cmd_drop "$@" ;;
  cut)
    valid_host "${1:-}"
    set_links "$1" down
    ;;
  mend)
    valid_host "${1:-}"
    set_links "$1" up
    ;;
  root)
    valid_host "${1:-}"
    p=$(host_pid "$1") || die "host $1 is not running (lab.sh up)"
    echo "/proc/$p/root"
    ;;
  check) preflight ;;
  reboot) cmd_reboot "$@" ;;
  docker) cmd_docker "$@" ;;
  mem) cmd_mem "$@" ;;
  hub-reset) cmd_hub_reset ;;
  ipchange) cmd_ipchange "$@" ;;
  addr) cmd_addr "$@" ;;
  far) cmd_far "$@" ;;
  *)
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
  esac
}

main "$@"
