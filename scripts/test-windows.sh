#!/usr/bin/env bash
# The Windows build's phase of the test command (scripts/test.sh), in two parts:
#   scripts/test-windows.sh build   the dependencies, the cross build of vorn.exe and the Windows
#                                   suites, the Wine prefix, and the suites that need no lab
#   scripts/test-windows.sh lab     the suites against the lab (the lab must be up), afterwards, and
#                                   those that need a quiet machine (the save dialog)
# The build runs beside the lab's suites; its lab part after them, so that it does not meet their
# reboots and stopped servers. Build folder build-win-test, dependencies in build-win-deps.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=$here/build-win-test
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

case "${1:-}" in
  build)
    # (unoptimised and without debug information: it builds in a third of the time, and the suites
    # test the same code)
    VORN_WIN_BUILD=$build VORN_WIN_BUILD_TYPE=Debug VORN_WIN_DEBUG_FLAGS=-g0 scripts/build-windows.sh --tests
    # (the test command builds this in a scheduling group of the lowest priority; its suites run
    # at the usual one, as the root the test command runs as may set)
    echo 0 >/proc/self/autogroup 2>/dev/null || true
    tests/windows/wine-prefix.sh
    cd "$build"
    status=0
    ctest --output-on-failure --timeout 600 -j1 -LE 'lab|quiet' || status=$?
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    exit $status
    ;;
  lab)
    tests/windows/wine-prefix.sh
    cd "$build"
    status=0
    ctest --output-on-failure --timeout 600 -j1 -L 'lab|quiet' || status=$?
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    exit $status
    ;;
  *)
    echo "usage: scripts/test-windows.sh build|lab" >&2
    exit 2
    ;;
esac
