#!/usr/bin/env bash
# Makes (once) and starts the Wine prefix the Windows build's tests run in: WINEPREFIX names it.
# One wineserver is started and kept, so that each program start is quick (end it with
# `wineserver -k`). In its session %APPDATA% and %LOCALAPPDATA% are taken out of the registry's
# volatile environment (remade with each session), so that a test's own folders given in the
# environment reach the program (Wine otherwise sets its own).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" PATH="/usr/lib/wine:$PATH"
[ -f "$WINEPREFIX/system.reg" ] || wine64 wineboot --init >/dev/null 2>&1
setsid wineserver -p >/dev/null 2>&1 </dev/null &
wine64 cmd /c exit >/dev/null 2>&1
for v in APPDATA LOCALAPPDATA; do
  wine64 reg delete 'HKCU\Volatile Environment' /v "$v" /f >/dev/null 2>&1 || true
done
