#!/usr/bin/env bash
# Builds the program (release build in build/) and runs it.
#
#   scripts/run.sh            where the lab can run (root, namespaces): the program on a demo
#                             cluster. The lab comes up as the cluster (CM/ORV with its database,
#                             SBC, Proxy with the package host, a fresh Hub behind CM, the DNS
#                             server); the program runs with a demo profile of its own (settings,
#                             data, cache and temporary folders in one throwaway folder), a demo
#                             login whose password is printed once, and the wizard's form filled
#                             with the cluster's addresses, users and disks. When the program ends,
#                             or on Ctrl-C at any point, the lab goes down and the profile is removed.
#                             Where the lab cannot run, the program alone, with one line saying why.
#   scripts/run.sh ARGS...    the program with ARGS, no demo
#
# VORN_BUILD_DIR: run the program of this already configured build folder instead of build/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

build=${VORN_BUILD_DIR:-build}
lab_started=0
profile=
program=

say() { echo "run: $*" >&2; }

# Brings down what the demo brought up; runs once, whatever ended the script.
cleanup() {
  local status=$?
  trap '' INT TERM HUP
  if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
    kill -TERM "$program" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  fi
  if [ "$lab_started" = 1 ]; then
    say "taking the demo cluster down"
    lab/lab.sh down >&2 || status=1
  fi
  if [ -n "$profile" ]; then
    rm -rf -- "$profile" || status=1
    say "demo profile removed"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

scripts/setup.sh
# only what runs: the program and its window module (the test suites are the test command's)
if [ -z "${VORN_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target vorn
vorn=$here/$build/vorn
[ "${build:0:1}" != / ] || vorn=$build/vorn

if (($#)); then
  trap - EXIT
  exec "$vorn" "$@"
fi

# Can the demo run? One line saying why not, then the program as without it.
if ! why=$(lab/lab.sh check 2>&1); then
  say "no demo cluster here: ${why#lab: }. Starting the program alone."
  trap - EXIT
  exec "$vorn"
fi
. lab/lab.env
if [ -e "$LAB_STATE" ] || ip netns list 2>/dev/null | grep -q '^vornlab-'; then
  say "no demo cluster here: the lab is already in use (lab/lab.sh down ends it). Starting the program alone."
  trap - EXIT
  exec "$vorn"
fi

profile=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXXXX")
mkdir -m 700 "$profile/config" "$profile/data" "$profile/cache" "$profile/tmp"
say "bringing the demo cluster up (the lab: CM/ORV, SBC, Proxy, Hub, DNS server)"
lab_started=1
lab/lab.sh up >&2
disks=$(lab/lab.sh exec hub -- cat /etc/lab/disks)

# The demo profile: everything the program keeps goes to the throwaway folder.
export XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache
export TMPDIR=$profile/tmp
unset VORN_CM_DB_PASSWORD
# the same folders for `vorn call` in a second terminal
printf 'export XDG_CONFIG_HOME=%q XDG_DATA_HOME=%q XDG_CACHE_HOME=%q TMPDIR=%q\nunset VORN_CM_DB_PASSWORD\n' \
  "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" >"$profile/env"

# The settings: the wizard's form as the page stores it (no password in it), and the backup
# password of the cluster's database. Values reach the writer as arguments, never as code.
python3 - "$XDG_CONFIG_HOME/vorn/settings.json" "$LAB_DB_CM_PASSWORD" \
  "$LAB_CM_PUBLIC" "$LAB_OPERATOR_USER" "$LAB_HUB_INTERNAL" "$LAB_SBC_INTERNAL" \
  "http://$LAB_PROXY_INTERNAL:$LAB_PKG_PORT/pkg/hub-package.tar.gz" $disks <<'EOF'
import json, os, sys
path, db_password, orv, user, hub, sbc, package, disk1, disk2 = sys.argv[1:10]
form = {"orvHost": orv, "orvPort": 22, "orvUser": user, "hubInternalIP": hub, "hubUser": user,
        "hubPort": 22, "sbcInternalIP": sbc, "installPackageURL": package,
        "disk1": disk1, "disk2": disk2}
settings = {"accounts": [], "cmDbPassword": db_password,
            "pageDefaults": {"hubExpansionConfig": json.dumps(form, separators=(",", ":"))}}
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
    json.dump(settings, f, indent=2)
EOF

# The demo login: a fresh password, printed once, kept only as the settings' hash.
password=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
printf '%s\n' "$password" | "$vorn" accounts add demo --role admin >/dev/null

cat <<EOF

  Demo cluster (the lab, on this machine; away again when the program ends or on Ctrl-C)
    CM/ORV  $LAB_CM_PUBLIC (internal $LAB_CM_INTERNAL), database qv_dm, region $LAB_REGION_KEY
    SBC     $LAB_SBC_PUBLIC (internal $LAB_SBC_INTERNAL)
    Proxy   $LAB_PROXY_PUBLIC (internal $LAB_PROXY_INTERNAL), the Hub package on port $LAB_PKG_PORT
    Hub     $LAB_HUB_INTERNAL, fresh, reachable through CM; disks $(echo $disks)
    DNS     $LAB_DNS_ADDRESS, names under $LAB_DNS_DOMAIN
  Page login        demo / $password
  Servers' SSH      $LAB_OPERATOR_USER / $LAB_OPERATOR_PASSWORD   (the lab's test account, lab/lab.env)
  Demo profile      $profile   (a second terminal: . $profile/env)
  The wizard's form is filled in: type the SSH password in both password fields.

EOF

"$vorn" <&0 &
program=$!
set +e
wait "$program"
status=$?
set -e
program=
exit "$status"
