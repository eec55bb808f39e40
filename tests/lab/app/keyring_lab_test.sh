#!/usr/bin/env bash
# Remembered passwords through a real Secret Service, against the lab (run by CTest:
# keyring_lab_test.sh PATH_TO_VORN): a D-Bus session of the test's own with GNOME Keyring in it,
# its login keyring unlocked with a test password. The lab's cluster is kept once; its CM's and
# its Hub's (through CM) SSH passwords are remembered on this computer, then used by later
# programs without being typed; a password kept for the run lasts only as long as its program;
# without a session bus "on this computer" is not offered and the answer says why; deleting the
# cluster forgets its passwords. No password is in any file below the program's folders, its log
# or its journal.
# Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
set -euo pipefail

vorn=${1:?usage: keyring_lab_test.sh PATH_TO_VORN}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
if ! "$root/lab/lab.sh" status >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "FAILED: the lab is not up (lab/lab.sh status failed)"
    exit 1
  fi
  echo "skipped: the lab is not up"
  exit 77
fi
# shellcheck source=/dev/null
. "$root/lab/lab.env"

work=$(mktemp -d /tmp/vorn-keyring-XXXXXX)
bus_pid= keyring_pid=
finish() {
  [ -z "$keyring_pid" ] || kill "$keyring_pid" 2>/dev/null || true
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

# the program's folders, and the keyring's own apart from them
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" "$work/keyring"
chmod 700 "$XDG_RUNTIME_DIR"

# a session bus that starts nothing by itself: the keyring daemon is the one started here
cat >"$work/bus.conf" <<END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
END
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=3 3>"$work/bus.pid" >/dev/null
bus_pid=$(cat "$work/bus.pid")
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
printf '%s' 'keyring-test-Unlock-9' |
  XDG_DATA_HOME=$work/keyring gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done

json() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
PW=$(json "$LAB_OPERATOR_PASSWORD")
ROOT_PW=$(json "$LAB_ROOT_PASSWORD")
record() { # type public private user [jump]
  echo "{\"type\":\"$1\",\"publicIP\":\"$2\",\"privateIP\":\"$3\",\"sshPort\":22,\"sshUser\":\"$4\",\"sshPassword\":\"\"${5:+,\"jumpHost\":$5}}"
}
CM=$(record cm "$LAB_CM_PUBLIC" "$LAB_CM_INTERNAL" "$LAB_OPERATOR_USER")
SBC=$(record sbc "$LAB_SBC_PUBLIC" "$LAB_SBC_INTERNAL" "$LAB_OPERATOR_USER")
HUB=$(record hub "" "$LAB_HUB_INTERNAL" root "$CM")
stored() { sed 's/"sshPassword":""/"sshPassword":"","sshPasswordStored":true/g' <<<"$1"; }

check "on this computer is offered" grep -qx '{"computer":true}' <("$vorn" call GetPasswordKeeping)
no_bus=$(env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/none" "$vorn" call GetPasswordKeeping)
check "without a session bus it is not, and the answer says why" \
  grep -q '"computer":false,"why":"no session bus' <<<"$no_bus"

# the lab's cluster, typed once (as a server configuration file), and two of its passwords
# remembered on this computer
echo "{\"version\":\"1.0\",\"exportDate\":\"\",\"servers\":{\"cm\":$CM,\"sbc\":$SBC,\"hub\":$HUB}}" >"$work/lab.json"
check "the cluster is imported" "$vorn" clusters import "$work/lab.json" --name lab
"$vorn" call RememberPassword "{\"kind\":\"ssh\",\"server\":$CM}" - '"computer"' <<<"$PW" >/dev/null
"$vorn" call RememberPassword "{\"kind\":\"ssh\",\"server\":$HUB}" - '"computer"' <<<"$ROOT_PW" >/dev/null
# (each server's line, then where its passwords are)
show=$("$vorn" clusters show lab | awk '
  /^ *(CM|SBC|Hub 1|through the jump host):/ { s = $0; sub(/ \(.*/, "", s); sub(/^ */, "", s) }
  /SSH password:/ { p = $0; sub(/;.*/, "", p); sub(/^ */, "", p); print s " | " p }')
check "the inventory shows which hop each password belongs to" test "$show" = "CM: operator@$LAB_CM_PUBLIC | SSH password: remembered on this computer
SBC: operator@$LAB_SBC_PUBLIC | SSH password: not remembered
Hub 1: root@$LAB_HUB_INTERNAL | SSH password: remembered on this computer
through the jump host: operator@$LAB_CM_PUBLIC | SSH password: remembered on this computer"

# later programs use them without their being typed
cm_test=$("$vorn" call TestSSHConnection "$(stored "$CM")")
check "a new program logs in to CM with the remembered password" grep -q '"success":true' <<<"$cm_test"
hub_test=$("$vorn" call TestHubConnectionViaJumphost "$(stored "$CM")" "\"$LAB_HUB_INTERNAL\"" 22 '"root"' '{"stored":true}')
check "and to the Hub through CM" grep -q '"success":true' <<<"$hub_test"
quiet() { "$@" >/dev/null; }
check "a command on the Hub through CM, both hops' passwords remembered" \
  quiet "$vorn" call ExecuteCommand "$(stored "$HUB")" '"hostname"'

# kept for the run: in the program's memory only
SBC_RUN=$(stored "$SBC")
run=$("$vorn" call - <<END
["RememberPassword", {"kind":"ssh","server":$SBC}, $PW, "run"]
["TestSSHConnection", $SBC_RUN]
["RememberedPasswords", [{"kind":"ssh","server":$SBC}]]
END
)
check "a password kept for the run serves that program" grep -q '"success":true' <<<"$run"
check "and is kept there for the run" grep -qx '\["run"\]' <<<"$run"
gone=$("$vorn" call TestSSHConnection "$SBC_RUN" 2>&1 || true)
check "and not by the next program" grep -qx "no SSH password is remembered for operator@$LAB_SBC_PUBLIC:22: type it" <<<"$gone"

# deleting the cluster forgets what it remembered
"$vorn" call DeleteCluster '"lab"' >/dev/null
after=$("$vorn" call RememberedPasswords "[{\"kind\":\"ssh\",\"server\":$CM},{\"kind\":\"ssh\",\"server\":$HUB}]")
check "deleting the cluster forgets its passwords" grep -qx '\["",""\]' <<<"$after"
refused=$("$vorn" call TestSSHConnection "$(stored "$CM")" 2>&1 || true)
check "a record that asks for it then names the account" \
  grep -qx "no SSH password is remembered for operator@$LAB_CM_PUBLIC:22: type it" <<<"$refused"

# no password in any file of the program's (settings, clusters, known hosts, journal, log)
leaks=$(grep -rlF -e "$LAB_OPERATOR_PASSWORD" -e "$LAB_ROOT_PASSWORD" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" \
  "$XDG_CACHE_HOME" "$TMPDIR" 2>/dev/null || true)
check "no password in the program's files, log or journal (${leaks:-none})" test -z "$leaks"
check "the scan saw the journal and the log" \
  test -n "$(find "$XDG_DATA_HOME/vorn/journal" -type f | head -1)" -a -n "$(find "$TMPDIR" -name 'vorn-operator-*.log' | head -1)"

# a keyring locked and not unlocked: not offered either, and said why (no prompt is waited for)
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
locked=$("$vorn" call GetPasswordKeeping)
check "a locked keyring is not offered, and the answer says why" grep -q '"computer":false,"why":"the default keyring is locked' <<<"$locked"
refused=$("$vorn" call RememberPassword "{\"kind\":\"ssh\",\"server\":$CM}" - '"computer"' <<<"$PW" 2>&1 || true)
check "nor is a password stored there" grep -q "^not remembered on this computer: the default keyring is locked" <<<"$refused"

exit "$failed"
