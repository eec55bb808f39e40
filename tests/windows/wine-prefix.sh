#!/usr/bin/env bash
# Makes (once) and starts the Wine prefix the Windows build's tests run in: WINEPREFIX names it.
# %APPDATA% and %LOCALAPPDATA% are taken out of the prefix's registry, so that a test's own folders
# given in the environment reach the program (Wine otherwise sets its own); one wineserver is
# started and kept, so that each program start is quick (ended with `wineserver -k`).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" PATH="/usr/lib/wine:$PATH"
if [ ! -f "$WINEPREFIX/.vorn-ready" ]; then
  wine64 wineboot --init >/dev/null 2>&1
  for v in APPDATA LOCALAPPDATA; do
    wine64 reg delete 'HKCU\Volatile Environment' /v "$v" /f >/dev/null 2>&1 || true
  done
  touch "$WINEPREFIX/.vorn-ready"
fi
setsid wineserver -p >/dev/null 2>&1 </dev/null &
wine64 cmd /c exit >/dev/null 2>&1
