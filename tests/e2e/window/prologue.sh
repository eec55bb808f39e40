# What the window tests share; sourced by each of them after `set -euo pipefail`, with the test's
# own arguments still in "$@":
#   window_work="vorn-window-test"   names the test's work folder under /tmp
#   window_needs_lab=yes             (optional) skip with 77 when the lab is down, unless CI=true
#   . "$here/prologue.sh"
# The first run starts Xvfb and runs the test again under it. Under Xvfb the test gets a work folder
# that holds the program's own folders and temporary files (removed at the end, with a program
# still running killed), the settings that let WebKit run there, and the helpers below. The
# program's process id goes in $pid.
# shellcheck shell=bash disable=SC2034  # failed, status: read by the test that sources this

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

if [ -z "${VORN_WINDOW_TEST_UNDER_X:-}" ]; then
  if [ -n "${window_needs_lab:-}" ] && ! "$root/lab/lab.sh" status >/dev/null 2>&1; then
    if [ "${CI:-}" = true ]; then
      echo "FAILED: the lab is not up (lab/lab.sh status failed)"
      exit 1
    fi
    echo "skipped: the lab is not up"
    exit 77
  fi
  export VORN_WINDOW_TEST_UNDER_X=1
  exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" bash "$0" "$@"
fi

work=$(mktemp -d "/tmp/${window_work:?}-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache TMPDIR=$work
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1

# the program's log files
log() { cat "$work"/vorn-operator-*.log; }

failed=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failed=1
  fi
}

# waits until FILE holds PATTERN (a fixed text), at most SECONDS; gives up when the program ended
wait_for() {
  local file=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    if [ -f "$file" ] && grep -qF -- "$pattern" "$file"; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# waits until the program has ended, at most SECONDS; its status in $status
wait_exit() {
  local limit=$1 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      pid=
      return 0
    fi
    sleep 0.1
  done
  return 1
}
