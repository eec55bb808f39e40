#!/usr/bin/env bash
# Self-check of the lab, run by hand as root (not part of the test suite):
# brings the lab up, logs in with OpenSSH's client as operator (and root) on every host, reaches
# the Hub through CM and through SBC, checks that the workstation cannot reach the Hub, checks
# what the pre-check commands see on each host against the table in lab/README.md, brings the
# lab down and checks that nothing is left. Prints the timings.
#   lab/selfcheck.sh          (leaves the lab down)
#   lab/selfcheck.sh --keep   (leaves the lab up)
# With --field it checks a field lab instead (LAB_FIELD=1 lab/lab.sh up): every account's
# greetings on both streams on every host, the operator's locale, the sudo that asks. It honours
# LAB_SHARD (its logins go through `lab.sh within`).
#   lab/selfcheck.sh --field [--keep]
# A shard's (LAB_SHARD=N) plain self-check runs inside the shard's namespaces; on a far lab
# (LAB_RTT_MS=... and the other knobs of lab.sh) its own `up` makes the far lab.
set -euo pipefail
LAB_DIR=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"
keep='' field=''
for a in "$@"; do
  case "$a" in
  --keep) keep=--keep ;;
  --field) field=1 ;;
  *)
    echo "usage: lab/selfcheck.sh [--field] [--keep]" >&2
    exit 2
    ;;
  esac
done

# A shard's namespaces are made by bringing it up; the check then runs inside them, its own `up`
# included, and the shard goes down afterwards (unless --keep).
if [ -z "$field" ] && [ "${LAB_SHARD:-0}" != 0 ] && [ -z "${LAB_SELFCHECK_INSIDE:-}" ]; then
  "$LAB_DIR/lab.sh" up >/dev/null
  rc=0
  LAB_SELFCHECK_INSIDE=1 "$LAB_DIR/lab.sh" within "$0" "$@" || rc=$?
  if [ "$keep" != --keep ]; then "$LAB_DIR/lab.sh" down >/dev/null || rc=1; fi
  exit "$rc"
fi
LAB_STATE=$("$LAB_DIR/lab.sh" state)

fails=0
ok() { echo "  ok   $*"; }
bad() {
  echo "  FAIL $*"
  fails=$((fails + 1))
}
expect() { # DESCRIPTION ACTUAL PATTERN (bash extended glob)
  # shellcheck disable=SC2053
  if [[ $2 == $3 ]]; then ok "$1"; else bad "$1: got '$2'"; fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'Host *\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  ConnectTimeout 10\n' \
  >"$tmp/ssh_config"
cat >"$tmp/askpass" <<'EOF'
#!/bin/sh
printf '%s\n' "$SSHPASS"
EOF
chmod 700 "$tmp/askpass"
export SSHPASS=$LAB_OPERATOR_PASSWORD

# ssh as operator; "HOST" or "JUMP,HOST" (the jump host takes the same password)
lab_ssh() {
  local target=$1
  shift
  if [[ $target == *,* ]]; then
    SSH_ASKPASS=$tmp/askpass SSH_ASKPASS_REQUIRE=force timeout 30 \
      ssh -F "$tmp/ssh_config" -J "operator@${target%,*}" "operator@${target#*,}" "$@"
  else
    timeout 30 sshpass -e ssh -F "$tmp/ssh_config" "operator@$target" "$@"
  fi
}

# The field lab: logins of every account on every host (the Hub through CM) with OpenSSH's
# client, standard output and standard error apart
if [ -n "$field" ]; then
  cat >"$tmp/askpass-by-account" <<'ASKPASS'
#!/bin/sh
case "$1" in
root@*) printf '%s\n' "$FIELD_ROOT_PASSWORD" ;;
*) printf '%s\n' "$SSHPASS" ;;
esac
ASKPASS
  chmod 700 "$tmp/askpass-by-account"
  export FIELD_ROOT_PASSWORD=$LAB_ROOT_PASSWORD
  field_ssh() { # ACCOUNT HOST CMD (standard input: ssh's): output in $tmp/out, errors in $tmp/err
    local a=$1 h=$2 to
    case "$h" in
    cm) to=("$a@$LAB_CM_PUBLIC") ;;
    sbc) to=("$a@$LAB_SBC_PUBLIC") ;;
    proxy) to=("$a@$LAB_PROXY_PUBLIC") ;;
    hub) to=(-J "operator@$LAB_CM_PUBLIC" "$a@$LAB_HUB_INTERNAL") ;;
    esac
    SSH_ASKPASS=$tmp/askpass-by-account SSH_ASKPASS_REQUIRE=force timeout 30 \
      "$LAB_DIR/lab.sh" within ssh -F "$tmp/ssh_config" "${to[@]}" "$3" >"$tmp/out" 2>"$tmp/err" || true
  }
  setting() { # HOST NAME: a setting of the host's field.conf
    # shellcheck source=/dev/null
    (. "$LAB_DIR/hosts/$1/field.conf" && eval "echo \"\${$2:-}\"")
  }
  shopt -s extglob

  echo "== up (LAB_FIELD=1)"
  LAB_FIELD=1 "$LAB_DIR/lab.sh" up
  got=$("$LAB_DIR/lab.sh" status) || bad "status"
  expect "status says it is a field lab" "$got" "*"$'\n'"field  a field lab (LAB_FIELD=1): *"

  for h in cm sbc proxy hub; do
    echo "== $h: every account ('sudo -n true && echo hi')"
    greeting="Welcome to $h (field lab)"$'\n'
    [ "$(setting "$h" LAB_FIELD_BANNER_NEWLINE)" != no ] || greeting=${greeting%$'\n'}
    for a in root $LAB_FIELD_USERS; do
      field_ssh "$a" "$h" 'sudo -n true && echo hi' </dev/null
      # dash reads no start-up file for a command
      if [ "$a" = op_dash ]; then want_out=hi want_err=""; else want_out="${greeting}hi" want_err="warning: field lab banner"; fi
      expect "$a@$h: standard output" "$(cat "$tmp/out")" "$want_out"
      expect "$a@$h: standard error" "$(cat "$tmp/err")" "$want_err"
    done

    echo "== $h: the operator"
    lang=$(setting "$h" LAB_FIELD_OPERATOR_LANG)
    field_ssh operator "$h" 'locale; free' </dev/null
    expect "operator@$h: the greeting first" "$(head -c ${#greeting} "$tmp/out")" "${greeting%$'\n'}"
    expect "operator@$h: standard error" "$(cat "$tmp/err")" "warning: field lab banner"
    if [ -n "$lang" ]; then
      expect "operator@$h: LANG" "$(grep -o 'LANG=.*' "$tmp/out")" "LANG=$lang"
      expect "operator@$h: free speaks Chinese" "$(grep -c -E '^(内存|交换)：' "$tmp/out")" 2
    else
      expect "operator@$h: LANG" "$(grep -o 'LANG=.*' "$tmp/out")" "LANG=C?(.UTF-8)"
      expect "operator@$h: free speaks English" "$(grep -c -E '^(Mem|Swap):' "$tmp/out")" 2
    fi
    field_ssh operator "$h" 'sudo -n true && echo sudo-ok' </dev/null
    if [ "$(setting "$h" LAB_FIELD_OPERATOR_SUDO)" = password ]; then
      expect "operator@$h: sudo -n refused" "$(cat "$tmp/err")" $'warning: field lab banner\nsudo: a password is required'
      field_ssh operator "$h" "sudo -S -p '' true && echo sudo-ok" <<<"$LAB_OPERATOR_PASSWORD"
      expect "operator@$h: sudo with the password on standard input" "$(tail -n 1 "$tmp/out")" "*sudo-ok"
    else
      expect "operator@$h: sudo -n" "$(tail -n 1 "$tmp/out")" "*sudo-ok"
    fi
  done

  if [ "$keep" = --keep ]; then
    echo "== lab left up"
  else
    echo "== down"
    state=$("$LAB_DIR/lab.sh" state)
    "$LAB_DIR/lab.sh" down
    if [ ! -e "$state" ]; then ok "nothing left behind"; else bad "left behind: $state"; fi
  fi
  if ((fails)); then
    echo "selfcheck: $fails failure(s)"
    exit 1
  fi
  echo "selfcheck: all good"
  exit 0
fi

echo "== up"
t0=$EPOCHREALTIME
"$LAB_DIR/lab.sh" up
echo "  up took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
if "$LAB_DIR/lab.sh" status >/dev/null; then ok "status answers 0"; else bad "status"; fi

echo "== logins"
for pair in "cm:$LAB_CM_PUBLIC" "sbc:$LAB_SBC_PUBLIC" "proxy:$LAB_PROXY_PUBLIC" \
  "hub:$LAB_CM_PUBLIC,$LAB_HUB_INTERNAL" "hub:$LAB_SBC_PUBLIC,$LAB_HUB_INTERNAL"; do
  want=${pair%%:*}
  target=${pair#*:}
  got=$(lab_ssh "$target" 'sudo -n true && hostname' </dev/null 2>&1) || true
  expect "operator@$target: sudo -n and hostname" "$got" "$want"
done
got=$(SSHPASS=$LAB_ROOT_PASSWORD timeout 30 sshpass -e ssh -F "$tmp/ssh_config" "root@$LAB_SBC_PUBLIC" \
  'id -un' </dev/null 2>&1) || true
expect "root@$LAB_SBC_PUBLIC: password login" "$got" "root"
if timeout 5 bash -c "exec 3<>/dev/tcp/$LAB_HUB_INTERNAL/$LAB_SSH_PORT" 2>/dev/null; then
  bad "the workstation reaches the Hub directly"
else
  ok "the workstation cannot reach $LAB_HUB_INTERNAL"
fi

echo "== pre-check commands (as operator, exactly as the checks send them)"
# name|command
checks=$(
  cat <<'EOF'
swap|free | grep -i swap | awk '{print $2}'
locale|locale | grep UTF-8
sse42|grep -o 'sse4_2' /proc/cpuinfo | head -n 1
sudo|sudo -lU quorvel 2>/dev/null | grep NOPASSWD || echo 'not found'
history|grep HISTTIMEFORMAT /etc/profile || echo 'not set'
ulimit|grep 'nofile 65535' /etc/security/limits.conf || echo 'not set'
gui|command -v startx >/dev/null 2>&1 && echo 'yes' || echo 'no'
bandwidth|command -v speedtest-cli >/dev/null 2>&1 && echo 'installed' || echo 'not installed'
secureboot|mokutil --sb-state 2>/dev/null || echo 'not available'
disk|df -h
fstab|cat /etc/fstab
firewall|ufw status 2>/dev/null || echo 'ufw not installed'
version|cat /etc/version 2>/dev/null || true
EOF
)
script=$tmp/checks.sh
while IFS='|' read -r name cmd; do
  printf 'echo "@@%s"\nbash -c %q\necho "@@rc=$?"\n' "$name" "$cmd"
done <<<"$checks" >"$script"

# Expected outcome per host: "pattern" on the output; locale is judged by its exit status
declare -A want
for h in cm sbc proxy hub; do
  want[$h.swap]=0
  want[$h.locale]="rc=0"
  want[$h.sse42]=sse4_2
  want[$h.sudo]="not found"
  want[$h.history]="not set"
  want[$h.ulimit]="not set"
  want[$h.gui]=no
  want[$h.bandwidth]="not installed"
  want[$h.secureboot]="not available"
  want[$h.disk]=$'*\n/dev/?(x)[vsh]da *% /\n*' # the system disk entry
  want[$h.fstab]="*UUID=* / *ext4*"
  want[$h.firewall]="ufw not installed"
  want[$h.version]=""
done
want[cm.sudo]="*NOPASSWD: ALL"
want[cm.history]="*HISTTIMEFORMAT*"
want[cm.ulimit]="*quorvel soft nofile 65535*"
want[cm.version]="+([0-9]).+([0-9]).+([0-9]).+([0-9])"
want[sbc.ulimit]="*quorvel soft nofile 65535*"
want[sbc.bandwidth]=installed
want[sbc.secureboot]="SecureBoot disabled"
want[sbc.disk]=$'*\n/dev/?(x)[vsh]da *% /\n*\n/dev/?(x)[vsh]db *% /data*' 
want[sbc.fstab]="*/dev/?(x)[vsh]db*/data*"
want[proxy.swap]=2097148
want[proxy.history]="*HISTTIMEFORMAT*"
want[proxy.gui]=yes
want[hub.locale]="rc=1"
want[hub.secureboot]="SecureBoot enabled"

shopt -s extglob
for pair in "cm:$LAB_CM_PUBLIC" "sbc:$LAB_SBC_PUBLIC" "proxy:$LAB_PROXY_PUBLIC" \
  "hub:$LAB_CM_PUBLIC,$LAB_HUB_INTERNAL"; do
  h=${pair%%:*}
  out=$(lab_ssh "${pair#*:}" bash -s <"$script" 2>/dev/null) || true
  while IFS='|' read -r name _; do
    block=$(awk -v n="@@$name" '$0 == n { on = 1; next } /^@@rc=/ && on { print; exit } on' <<<"$out")
    rc=$(tail -n 1 <<<"$block")
    text=$(sed '$d' <<<"$block" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
    if [ "$name" = locale ]; then
      expect "$h $name" "${rc#@@}" "${want[$h.$name]}"
    else
      expect "$h $name" "$text" "${want[$h.$name]}"
    fi
  done <<<"$checks"
done

echo "== cluster stand-ins"
lab() { "$LAB_DIR/lab.sh" "$@"; }
root_sql() { lab exec cm -- mysql --defaults-extra-file=/etc/lab/db-root.cnf -N -e "$1" 2>&1 || true; }
cnf=$(printf '[client]\nuser=root\npassword=%s\n' "$LAB_DB_PASSWORD")
# as operator on CM, the password as an option file on standard input
got=$(lab_ssh "$LAB_CM_PUBLIC" "sudo mysql --defaults-extra-file=/dev/stdin -N -e 'SELECT \`key\`, auth_code FROM qv_dm.cluster_region LIMIT 1'" <<<"$cnf" 2>&1) || true
expect "cm: qv_dm.cluster_region read with the password" "$got" "$LAB_REGION_KEY"$'\t'"$LAB_AUTH_CODE"
if lab exec cm -- mysql -uroot -N -e 'SELECT 1' >/dev/null 2>&1; then
  bad "cm: root logs in without a password"
else
  ok "cm: root without a password is refused"
fi
if lab exec cm -- mysql -uroot "-p${LAB_DB_PASSWORD//\$/}" -N -e 'SELECT 1' >/dev/null 2>&1; then
  bad "cm: root logs in with a mangled password"
else
  ok "cm: a mangled password is refused"
fi
got=$(lab exec cm -- bash -c "stat -c '%a %U' /var/log/mysql.log
  grep 'mysql=' /var/log/mysql.log | tail -1 | grep -c -F -- $(printf %q "mysql=$LAB_DB_PASSWORD port=3306")
  tail -1 /var/log/mysql.log | grep -c mysql=") || true
expect "cm: /var/log/mysql.log 0640 root, the password after mysql=, a last line without it" "$got" \
  $'640 root\n1\n0'
got=$(lab exec cm -- bash -c "readlink /qvdata/server/cmenv/mysql/bin/mysql /qvdata/server/cmenv/mysql/bin/mysqldump
  ls /home/clusters/$LAB_REGION_KEY; cat /etc/version") || true
expect "cm: client links, cluster folder, version" "$got" \
  $'/usr/bin/mariadb\n/usr/bin/mariadb-dump\n'"$LAB_REGION_KEY-proxy-a-1.ini"$'\n'"$LAB_REGION_KEY-sbc-a-1.ini"$'\n5.3.12.1'
got=$(root_sql "SELECT server_kind, ip FROM qv_dm.cluster_server_node ORDER BY id")
expect "cm: cluster_server_node holds the SBC and the Proxy only" "$got" \
  "sbc"$'\t'"$LAB_SBC_INTERNAL"$'\n'"proxy"$'\t'"$LAB_PROXY_INTERNAL"
lab docker cm on
got=$(lab_ssh "$LAB_CM_PUBLIC" "sudo docker ps 2>/dev/null | grep -c mysql || echo 0
  sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin -N -e 'SELECT 7'
  sudo docker exec other true; echo \$?" <<<"$cnf" 2>&1) || true
expect "cm: docker stand-in (ps, exec, another container)" "$got" $'1\n7\nError: No such container: other\n1'
lab docker cm off
got=$(lab_ssh "$LAB_CM_PUBLIC" "sudo docker ps 2>/dev/null | grep -c mysql || echo 0" </dev/null 2>&1) || true
expect "cm: docker stand-in off" "$got" $'0\n0'

pkg=http://$LAB_PROXY_INTERNAL:$LAB_PKG_PORT/pkg
got=$(lab exec hub -- bash -c "cd /tmp && wget -q -O p.tgz $pkg/hub-package.tar.gz &&
    tar -tzf p.tgz | grep -c -v -E '^(home/env|usr/local/cluster_java)(/|\$)'
  wget -q -O e.tgz $pkg/empty.tar.gz && stat -c %s e.tgz
  wget -q -O n $pkg/missing; echo \$?; rm -f p.tgz e.tgz n") || true
expect "hub: the package (nothing outside home/env, usr/local/cluster_java), empty file, 404" "$got" \
  $'0\n0\n8'
if timeout 5 bash -c "exec 3<>/dev/tcp/$LAB_PROXY_INTERNAL/$LAB_PKG_PORT" 2>/dev/null; then
  bad "the workstation reaches the package host"
else
  ok "the workstation cannot reach the package host"
fi
lab mem hub 8
got=$(lab exec hub -- bash -c "free -g | awk '/^Mem:/ {print \$2}'") || true
expect "hub: mem hub 8" "$got" 8

echo "== a Hub installation (as root, installer set to 1 s), reboot, reset"
# the Hub's configuration file, as the toolkit writes it on CM
lab exec cm -- bash -c "sed -e 's/^server_kind=sbc/server_kind=pbxhub/' -e 's/^local_ip=[^ ]*/local_ip=$LAB_HUB_INTERNAL/' \
  -e 's/^storage_mode=[^ ]*/storage_mode=local/' /home/clusters/$LAB_REGION_KEY/$LAB_REGION_KEY-sbc-a-1.ini \
  >/home/clusters/$LAB_REGION_KEY/$LAB_REGION_KEY-pbxhub-a-1.ini"
# the install steps' commands, on the disks of /etc/lab/disks
walk=$(
  cat <<WALK
set -e
exec 2>&1
echo seconds=1 >/etc/lab/hub-install.conf
cd /root && wget -q -O hub-package.tar.gz '$pkg/hub-package.tar.gz' && tar -xf hub-package.tar.gz -C /
n=0
for d in \$(cat /etc/lab/disks); do
  n=\$((n + 1))
  parted -s \$d mklabel gpt && parted -s \$d mkpart primary ext4 0% 100% && partprobe \$d
  p=/dev/\$(lsblk -nlo NAME \$d | grep -vxF \${d##*/} | head -n 1)
  mkfs.ext4 -q \$p
  mp=/mnt/pbxdata; [ \$n = 1 ] || mp=/mnt/recording
  mkdir -p \$mp && mount \$p \$mp/
  echo \$(blkid \$p | awk '{print \$2}' | sed 's/"//g') \$mp ext4 defaults,nofail 0 0 >>/etc/fstab
done
sed -i '/if.*pbxhub.*storage_mode.*nas.*drbd.*local/,/^fi/s/^/#/' /home/env/check_env_config_correct.sh
/usr/local/cluster_java/script/active.sh $(printf %q "$LAB_REGION_KEY-pbxhub-a-1") $(printf %q "$LAB_AUTH_CODE") >/dev/null
sed -i 's/expr 320 /expr 32 /g' /home/env/install_precheck.sh
cd /home/env && ./install.sh >/tmp/pbxhub-install.log 2>&1 || true
tail -n 2 /tmp/pbxhub-install.log | cut -d' ' -f3-
WALK
)
got=$(lab exec hub -- bash -s <<<"$walk") || true
expect "hub: the walk ends in the success markers" "$got" $'install succ\ncheck main app run ok'
got=$(root_sql "SELECT name FROM qv_dm.cluster_server_node WHERE ip='$LAB_HUB_INTERNAL'")
expect "cm: the activation registered the Hub" "$got" "$LAB_REGION_KEY-pbxhub-a-1"
listening() {
  lab_ssh "$LAB_CM_PUBLIC,$LAB_HUB_INTERNAL" "sudo netstat -ltnp | awk '/LISTEN/ {split(\$7, p, \"/\"); print p[2]}' |
    sort | tr '\n' ' '; mountpoint -q /mnt/pbxdata && mountpoint -q /mnt/recording && echo mounted" </dev/null 2>&1
}
want_listening="clusterapi dockerd java nginx nginx node_exporter sshd: sshd: mounted"
got=$(listening) || true
expect "hub: services listening, disks mounted" "$got" "$want_listening"
rc=0
lab_ssh "$LAB_CM_PUBLIC,$LAB_HUB_INTERNAL" "sudo /usr/local/cluster_java/script/reboot.sh" </dev/null >/dev/null 2>&1 || rc=$?
expect "hub: reboot.sh ends with the connection dropped" "$rc" 255
for _ in $(seq 100); do
  grep -q "reboot: ready" "$LAB_STATE/hub/console.log" && break
  sleep 0.2
done
got=$(listening) || true
expect "hub: after the reboot: services back, disks mounted from fstab" "$got" "$want_listening"
lab hub-reset >/dev/null || bad "lab.sh hub-reset failed"
got=$(lab exec hub -- bash -c 'find /mnt /usr/local/cluster_java -mindepth 1; ls -d /home/env /opt/pbxhub 2>/dev/null; ls /root
  netstat -ltn | grep -c LISTEN; for d in $(cat /etc/lab/disks); do lsblk -nlo NAME $d | wc -l; done
  grep -c mnt /etc/fstab; free -g | awk "/^Mem:/ {print (\$2 == 8)}"') || true
expect "hub: reset (nothing installed, 2 listeners, disks blank, fstab as at up, memory knob off)" "$got" \
  $'2\n1\n1\n0\n0'
got=$(lab exec cm -- bash -c "ls /home/clusters/$LAB_REGION_KEY | grep -c pbxhub
  mysql --defaults-extra-file=/etc/lab/db-root.cnf -N -e \"SELECT COUNT(*) FROM qv_dm.cluster_server_node WHERE ip='$LAB_HUB_INTERNAL'\"") || true
expect "cm: reset (no Hub file, no Hub row)" "$got" $'0\n0'

if [ "$keep" = --keep ]; then
  echo "== lab left up"
else
  echo "== down"
  t0=$EPOCHREALTIME
  "$LAB_DIR/lab.sh" down
  echo "  down took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
  left=$(
    ip netns list | grep vornlab || true
    ip -o link | grep -E 'vornlab|vl-|vf-' || true
    ip route | grep -E '198\.18\.|198\.51\.100\.' || true
    losetup -n -l -O BACK-FILE | grep -F "$LAB_STATE/" || true
    grep -F "$LAB_STATE/" /proc/self/mountinfo || true
    [ ! -e "$LAB_STATE" ] || echo "$LAB_STATE"
  )
  if [ -z "$left" ]; then ok "nothing left behind"; else bad "left behind: $left"; fi
fi

if ((fails)); then
  echo "selfcheck: $fails failure(s)"
  exit 1
fi
echo "selfcheck: all good"
