#!/usr/bin/env bash
# SSH latency on the lab: this toolkit's client against OpenSSH's ssh (with sshpass), with and
# without a ControlMaster. Needs the lab up (lab/lab.sh up, as root); brings nothing up itself.
#
#   bench/ssh_bench.sh [HOST [COMMANDS [COLD]]]     (HOST defaults to the lab's CM)
#
# Builds the benchmark in build-bench/ (release, no sanitizers; VORN_BENCH_BUILD overrides).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
# shellcheck source=../lab/lab.env
. lab/lab.env

if ! lab/lab.sh status >/dev/null 2>&1; then
  echo "ssh_bench: the lab is not up; bring it up first: lab/lab.sh up" >&2
  exit 1
fi
for t in ssh sshpass; do
  command -v "$t" >/dev/null 2>&1 || {
    echo "ssh_bench: $t is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

build=${VORN_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ssh_bench >/dev/null

export SSHPASS=$LAB_OPERATOR_PASSWORD
exec "$build/bench/ssh_bench" "${1:-$LAB_CM_PUBLIC}" "$LAB_OPERATOR_USER" "${2:-200}" "${3:-20}"
