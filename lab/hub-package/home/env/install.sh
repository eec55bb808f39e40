#!/bin/bash
# pbxhub installer. Run as root from /home/env; the progress goes to standard output.
#   1. the checks: configuration (check_env_config_correct.sh), machine (install_precheck.sh),
#      data disks mounted on /mnt/pbxdata and /mnt/recording, both in /etc/fstab by UUID
#   2. the data folders on the data disks
#   3. the services (nginx, dockerd, node_exporter, clusterapi, java) under /opt/pbxhub,
#      registered as boot services and started
#   4. "install succ", and "check main app run ok" once every service port answers
# Settings of the lab machine, /etc/lab/hub-install.conf (KEY=VALUE lines):
#   seconds=N        time spent on the progress lines of step 2 (default 10)
#   mode=succ        succ: as above; fail: ends with "install fail" after the progress lines;
#                    nomarker: ends after the progress lines without any result line
#   after_lines=N    lines printed after the result lines (default 0)
#   linger=N         seconds it still runs after those lines (default 0)
set -u
cd "$(dirname "$(readlink -f "$0")")" || exit 1

seconds=10
mode=succ
after_lines=0
linger=0
if [ -r /etc/lab/hub-install.conf ]; then
  while IFS='=' read -r key value; do
    case "$key" in
    seconds) [[ $value =~ ^[0-9]+$ ]] && seconds=$value ;;
    mode) mode=$value ;;
    after_lines) [[ $value =~ ^[0-9]+$ ]] && after_lines=$value ;;
    linger) [[ $value =~ ^[0-9]+$ ]] && linger=$value ;;
    esac
  done </etc/lab/hub-install.conf
fi

say() { echo "$(date '+%Y-%m-%d %H:%M:%S') $*"; }
trailer() {
  local i
  for ((i = 1; i <= after_lines; i++)); do say "post-install cleanup $i/$after_lines"; done
  sleep "$linger"
}

say "pbxhub install start"
if [ "$(id -u)" != 0 ]; then
  say "must run as root, can't install"
  exit 1
fi

# 1. checks
out=$(./check_env_config_correct.sh 2>&1)
rc=$?
echo "$out"
if [ "$rc" != 0 ] || ! grep -qx "config check pass" <<<"$out"; then
  say "env config check fail, can't install"
  exit 1
fi
./install_precheck.sh || exit 1

for mp in /mnt/pbxdata /mnt/recording; do
  if ! mountpoint -q "$mp"; then
    say "$mp: data disk not mounted, install fail"
    exit 1
  fi
  dev=$(findmnt -n -o SOURCE --mountpoint "$mp")
  uuid=$(blkid -s UUID -o value "$dev")
  if [ -z "$uuid" ] || ! awk -v u="$uuid" -v m="$mp" '
      $1 !~ /^#/ { gsub(/"/, "", $1); sub(/\/$/, "", $2) }
      $1 == "UUID=" u && $2 == m { found = 1 }
      END { exit !found }' /etc/fstab; then
    say "fstab has no line UUID=$uuid for $mp, install fail"
    exit 1
  fi
  say "$mp: $dev UUID=$uuid ok"
done

# 2. data folders
if ! mkdir -p /mnt/pbxdata/pbx/db /mnt/pbxdata/pbx/conf /mnt/recording/recordings ||
  ! cp /home/env/config.ini /mnt/pbxdata/pbx/conf/config.ini ||
  ! say "installed from $(pwd)" >/mnt/pbxdata/pbx/install.info; then
  say "cannot write to the data disks, install fail"
  exit 1
fi
for ((i = 1; i <= seconds; i++)); do
  say "installing pbxhub components ($i/$seconds)"
  sleep 1
done

case "$mode" in
fail)
  say "pbxhub main app start error, install fail"
  trailer
  exit 1
  ;;
nomarker) exit 1 ;;
esac

# 3. services: one listener program per service, saved under the service's name
services=("nginx 80" "nginx 443" "dockerd 2375" "node_exporter 9100" "clusterapi 8081" "java 9008")
mkdir -p /opt/pbxhub/bin /etc/lab/services.d
for s in "${services[@]}"; do
  read -r name port <<<"$s"
  unit=/etc/lab/services.d/pbxhub-$name-$port
  # a service of an earlier run ends first
  old=()
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "/opt/pbxhub/bin/$name" ] &&
      tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q "TCP-LISTEN:$port,"; then
      old+=("${p#/proc/}")
    fi
  done
  if ((${#old[@]})); then
    kill "${old[@]}" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "${old[@]}" 2>/dev/null || break
      sleep 0.1
    done
  fi
  install -m 755 /usr/bin/socat "/opt/pbxhub/bin/$name.new" && mv -f "/opt/pbxhub/bin/$name.new" "/opt/pbxhub/bin/$name"
  printf '#!/bin/sh\n# pbxhub service %s (port %s)\nexec /opt/pbxhub/bin/%s TCP-LISTEN:%s,fork,reuseaddr EXEC:/bin/cat\n' \
    "$name" "$port" "$name" "$port" >"$unit"
  chmod 755 "$unit"
  setsid -f "$unit" </dev/null >/dev/null 2>&1
  say "service $name (port $port) installed"
done

# 4. result
ok=1
for s in "${services[@]}"; do
  read -r name port <<<"$s"
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue 2; fi
    sleep 0.1
  done
  say "service $name does not answer on port $port"
  ok=0
done
if [ "$ok" = 1 ]; then
  say "install succ"
  say "check main app run ok"
else
  say "check main app run fail, install fail"
fi
trailer
[ "$ok" = 1 ]
