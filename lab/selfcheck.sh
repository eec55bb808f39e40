#!/usr/bin/env bash
# Self-check of the lab, run by hand as root (not part of the test suite):
# brings the lab up, logs in with OpenSSH's client as operator (and root) on every host, reaches
# the Hub through CM and through SBC, checks that the workstation cannot reach the Hub, checks
# what the pre-check commands see on each host against the table in lab/README.md, brings the
# lab down and checks that nothing is left. Prints the timings.
#   lab/selfcheck.sh          (leaves the lab down)
#   lab/selfcheck.sh --keep   (leaves the lab up)
set -euo pipefail
LAB_DIR=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"
keep=${1:-}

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

if [ "$keep" = --keep ]; then
  echo "== lab left up"
else
  echo "== down"
  t0=$EPOCHREALTIME
  "$LAB_DIR/lab.sh" down
  echo "  down took $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
  left=$(
    ip netns list | grep vornlab || true
    ip -o link | grep -E 'vornlab|vl-' || true
    ip route | grep -E '198\.18\.|198\.51\.100\.' || true
    losetup -n -l -O BACK-FILE | grep -F "$LAB_STATE" || true
    grep -F "$LAB_STATE" /proc/self/mountinfo || true
    [ ! -e "$LAB_STATE" ] || echo "$LAB_STATE"
  )
  if [ -z "$left" ]; then ok "nothing left behind"; else bad "left behind: $left"; fi
fi

if ((fails)); then
  echo "selfcheck: $fails failure(s)"
  exit 1
fi
echo "selfcheck: all good"
