#!/usr/bin/env bash
# Soak run on the lab (by hand, not a test): 10,000 commands, 16 at a time, on one connection, with
# idle periods longer than the keep-alive interval between bursts, directly to CM and then to the
# Hub through CM as jump host. Reports errors (goal: none) and the process's memory after every
# burst (goal: flat). Needs the lab up (lab/lab.sh up, as root); brings nothing up itself.
#
#   bench/soak.sh [COMMANDS [PARALLEL [BURST [IDLE_MS [KEEPALIVE_MS]]]]]
#
# The keep-alive interval is shortened (2 s, idle 5 s) so that the idle periods outlast it within
# minutes; bench/soak.sh 10000 16 1000 35000 30000 runs with the toolkit's own 30 s interval.
# Builds in build-bench/ (release, no sanitizers; VORN_BENCH_BUILD overrides).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# shellcheck source=../lab/lab.env
. lab/lab.env

if ! lab/lab.sh status >/dev/null 2>&1; then
  echo "soak: the lab is not up; bring it up first: lab/lab.sh up" >&2
  exit 1
fi
build=${VORN_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target soak >/dev/null

export VORN_SOAK_PASSWORD=$LAB_OPERATOR_PASSWORD
export XDG_DATA_HOME=${XDG_DATA_HOME:-$(mktemp -d)}  # a known-hosts store of its own
args=("${1:-10000}" "${2:-16}" "${3:-1000}" "${4:-5000}" "${5:-2000}")
status=0
"$build/bench/soak" "$LAB_CM_PUBLIC" "$LAB_OPERATOR_USER" "${args[@]}" || status=1
"$build/bench/soak" "$LAB_HUB_INTERNAL" "$LAB_OPERATOR_USER" "${args[@]}" "$LAB_CM_PUBLIC" || status=1
exit "$status"
