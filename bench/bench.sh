#!/usr/bin/env bash
# The toolkit's figures against their yardsticks, in one table (see bench/vorn_bench.cpp): SSH
# latency (against OpenSSH's ssh with and without a ControlMaster), the pre-check of one server and
# of 16 entries (against a ControlMaster loop and parallel-ssh) and of 64 (against 16), 50 MB of
# output, the window (against a bare WebKitGTK window), the page's size, the start of `vorn call`
# and the memory of browser mode. Needs the lab up (lab/lab.sh up, as root); brings nothing up itself.
#
#   bench/bench.sh [--quick] [--breakdown] [--only P5,P8]
#   bench/bench.sh --far [--quick] [--only F1,F7]
#
# --far: the far rows instead, on a far lab shard (LAB_SHARD, default 8): what each operation costs
# in round trips of a slow link, its time with the shard's far links off and on ((far - near) /
# RTT), beside the protocol's floor and the goal. A shard that is down is brought up far
# (LAB_RTT_MS, default 150, and the lab's other knobs) and down again afterwards; one that is up
# near is made far (`lab.sh far on`); one that is far is used as it is, and left so.
#
# --quick: a quarter of the turns; --breakdown: also where a cold connection and a command on an
# open one spend their time, step by step; --only: just these figures (M: the memory of --serve).
# Builds in build-bench/ (release, no sanitizers; VORN_BENCH_BUILD overrides). Exit status 1 when a
# figure could not be measured.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# shellcheck source=../lab/lab.env
. lab/lab.env

far=0
for a in "$@"; do [ "$a" != --far ] || far=1; done
if [ "$far" = 1 ]; then
  export LAB_SHARD=${LAB_SHARD:-8}
  brought=0
  if ! lab/lab.sh status >/dev/null 2>&1; then
    LAB_RTT_MS=${LAB_RTT_MS:-150} lab/lab.sh up >/dev/null
    brought=1
  elif [ ! -d "$(lab/lab.sh state)/far" ] || [ -n "${LAB_RTT_MS:-}" ]; then
    LAB_RTT_MS=${LAB_RTT_MS:-150} lab/lab.sh far on >/dev/null
  fi
  far_conf=$(lab/lab.sh state)/far.conf
  rtt=$(sed -n 's/^LAB_RTT_MS=//p' "$far_conf")
  internal_rtt=$(sed -n 's/^LAB_INTERNAL_RTT_MS=//p' "$far_conf")
  if [ "$brought" = 1 ]; then trap 'lab/lab.sh down >/dev/null' EXIT; fi
elif ! lab/lab.sh status >/dev/null 2>&1; then
  echo "bench: the lab is not up; bring it up first: lab/lab.sh up" >&2
  exit 1
fi
for t in ssh sshpass parallel-ssh xvfb-run gzip; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "bench: $t is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

build=${VORN_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target vorn vorn_bench bare_window >/dev/null

export SSHPASS=$LAB_OPERATOR_PASSWORD
if [ "$far" = 1 ]; then
  export LAB_DB_PASSWORD LAB_DB_CM_PASSWORD LAB_AUTH_CODE LAB_REGION_KEY LAB_HUB_INTERNAL LAB_CM_INTERNAL \
    LAB_SBC_INTERNAL LAB_PROXY_INTERNAL
  rc=0
  lab/lab.sh within "$build/bench/vorn_bench" --lab "$here/lab/lab.sh" --rtt "$rtt" --internal-rtt "${internal_rtt:-0}" \
    --vorn "$build/vorn" --user "$LAB_OPERATOR_USER" --hosts "$LAB_CM_PUBLIC,$LAB_SBC_PUBLIC,$LAB_PROXY_PUBLIC" \
    "$@" || rc=$?
  exit "$rc"
fi
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
  "$build/bench/vorn_bench" --vorn "$build/vorn" --bare-window "$build/bench/bare_window" \
  --page "$build/src/shell/page" --user "$LAB_OPERATOR_USER" \
  --hosts "$LAB_CM_PUBLIC,$LAB_SBC_PUBLIC,$LAB_PROXY_PUBLIC" "$@"
