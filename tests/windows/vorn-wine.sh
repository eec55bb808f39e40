#!/usr/bin/env bash
# Runs the Windows build's program under Wine the way the Linux tests run theirs: the folders given
# in XDG_CONFIG_HOME and XDG_CACHE_HOME become %APPDATA% and %LOCALAPPDATA% (Windows' roaming and
# local folders: the program keeps its files in the local one, and moves an earlier version's out of
# the roaming one). VORN_WINDOWS_BINARY names vorn.exe, WINEPREFIX the prefix (wine-prefix.sh).
set -euo pipefail
winpath() { printf 'Z:%s' "${1//\//\\}"; }
[ -n "${XDG_CONFIG_HOME:-}" ] && export APPDATA="$(winpath "$XDG_CONFIG_HOME")"
[ -n "${XDG_CACHE_HOME:-}" ] && export LOCALAPPDATA="$(winpath "$XDG_CACHE_HOME")"
# (Wine keeps its server's socket under TMPDIR: the one the prefix was started with)
unset TMPDIR
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "${VORN_WINDOWS_BINARY:?VORN_WINDOWS_BINARY names vorn.exe}" "$@"
