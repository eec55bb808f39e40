#!/usr/bin/env bash
# The window's native save dialog in the Windows build under Wine, on an X display of its own
# (Xvfb), answered by xdotool as an operator would answer it:
#   save_dialog.sh PATH_TO_EDGE_STANDIN      (VORN_BINARY is vorn-wine.sh)
# vorn.exe starts in window mode and finds, as its Edge, a stand-in (edge_standin.exe copied to
# %LOCALAPPDATA%\Microsoft\Edge\Application\msedge.exe) that writes the arguments it was given.
# The test calls the page's bridge at that address as the page does (login, then ExportConfig);
# while the call waits on the dialog, xdotool finds the dialog by its title, types a path into the
# file name field and presses Return (the call answers, the file holds the servers sent); the same
# path again is confirmed in the dialog's question before the file is replaced; and Escape cancels
# (answered as a cancel, nothing written). Stopping the program ends the stand-in with it (its
# job). Exit 77 (skipped) when Xvfb or xdotool is missing, except on CI, where scripts/setup.sh
# installs them.
set -uo pipefail
standin=${1:?usage: save_dialog.sh PATH_TO_EDGE_STANDIN}
vorn=${VORN_BINARY:?VORN_BINARY names vorn-wine.sh}

if [ -z "${VORN_DIALOG_UNDER_X:-}" ]; then
  for tool in xvfb-run xdotool curl; do
    command -v "$tool" >/dev/null && continue
    if [ "${CI:-}" = true ]; then
      echo "FAIL $tool is not installed"
      exit 1
    fi
    echo "SKIP $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  done
  export VORN_DIALOG_UNDER_X=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"
fi

# Wine's windows go to the display its server's desktop was started on: a server the phase started
# earlier without one (the suites before this one run without a display) would leave the dialog
# nowhere, so that server is ended and the prefix's server started again on this display (with the
# prefix's settings for a new server); it is ended again at the end.
wineserver=/usr/lib/wine/wineserver
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
"$(dirname "$0")/wine-prefix.sh" || exit 1
work=$(mktemp -d /tmp/vorn-wine-dialog.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
edge=$XDG_CACHE_HOME/Microsoft/Edge/Application
saved="$work/saved files"
mkdir -p "$XDG_CONFIG_HOME" "$edge" "$saved"
cp "$standin" "$edge/msedge.exe"

failed=0
check() { # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else
    echo "FAIL $name"
    failed=1
  fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# waits until COMMAND... succeeds, at most SECONDS (tenths of a second apart)
until_ok() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
stopped() { ! kill -0 "$pid" 2>/dev/null; }
# the processes that run a program from this test's folders (the stand-in among them); the pattern
# does not match grep's own command line
ours() { grep -qsa "${work_name//./[.]}" /proc/[0-9]*/cmdline; }
work_name=${work##*/}
none_of_ours() { ! ours; }

password=wine-Dialog-pass-7c2a
if ! printf '%s\n' "$password" | "$vorn" accounts add admin --role admin >/dev/null 2>"$work/err0"; then
  echo "FAIL set-up: vorn accounts add: $(cat "$work/err0")"
  exit 1
fi

"$vorn" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
if ! until_ok 60 test -f "$edge/args.txt"; then
  echo "FAIL set-up: the stand-in for Edge was not started; the program's error output:"
  tail -n 20 "$work/err"
  exit 1
fi
address=$(sed -n 's/^--app=//p' "$edge/args.txt")
origin=${address%%/#token=*}
token=${address#*#token=}
check "Edge is started in app mode on the program's address" \
  grep -qE '^http://127\.0\.0\.1:[0-9]+/#token=[0-9A-Za-z]+$' <<<"$address"
check "Edge gets a profile folder of the program's own under %LOCALAPPDATA%\\vorn" \
  grep -qxF -- "--user-data-dir=$(winpath "$XDG_CACHE_HOME")\\vorn\\edge" "$edge/args.txt"

# call NAME ARGS ANSWER_FILE: one call as the page makes it; prints the HTTP status
page=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
call() {
  curl -sS --max-time 60 -o "$3" -w '%{http_code}' -X POST -H "Content-Type: application/json" \
    -H "Authorization: Bearer $token" -H "X-Vorn-Page: $page" -H "Origin: $origin" \
    --data-binary "$2" "$origin/api/call/$1"
}
# answer_dialog TITLE KEYS...: waits for the dialog of that title, focuses it (there is no window
# manager) and sends it the keys; `type:TEXT` types TEXT. A window of that title other than
# $skip_window (a dialog's own message box) is waited for instead when that is set.
skip_window=
dialog_window=
answer_dialog() {
  local title=$1 wid i
  shift
  for ((i = 0; i < 200; i++)); do
    wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | grep -vxF "${skip_window:-none}" | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || return 1
  dialog_window=$wid
  sleep 0.5 # (the dialog takes keys only once it has drawn itself)
  xdotool windowfocus --sync "$wid" || return 1
  for k in "$@"; do
    case $k in
      type:*) xdotool type --delay 10 "${k#type:}" ;;
      *) xdotool key "$k" ;;
    esac
  done
}

code=$(call Login "[\"admin\",\"$password\"]" "$work/login")
check "the login through the bridge succeeds (HTTP $code)" grep -qF '"role":"admin"' "$work/login"

servers='{"cm":{"type":"cm","publicIP":"198.51.100.7","privateIP":"10.0.0.7","sshPort":22,"sshUser":"ops","sshPassword":"s3cret \"quoted\" ü","domain":"example.test","netmask":"255.255.255.0"}}'
target=$saved/servers.json

# ---- a path typed and Return: the file is written ----
call ExportConfig "[$servers]" "$work/answer1" >"$work/code1" &
caller=$!
answer_dialog "Export Server Configuration" ctrl+a "type:$(winpath "$target")" Return
wait "$caller"
answered=$(cat "$work/code1")
check "ExportConfig answers success once the dialog is answered (HTTP $answered: $(cat "$work/answer1" 2>/dev/null))" \
  [ "$answered" = 200 ]
# (python3 - FILE SERVERS: the file is a configuration export of those servers, made just now)
written_as_sent='
import datetime, json, sys
raw = open(sys.argv[1], "rb").read()
assert b"\r" not in raw, "line ends were translated"
d = json.loads(raw)
assert d["version"] == "1.0", d["version"]
assert d["servers"] == json.loads(sys.argv[2]), d["servers"]
when = datetime.datetime.fromisoformat(d["exportDate"].replace("Z", "+00:00"))
assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 300, d["exportDate"]
'
check "the file is written at the typed path with the servers sent" \
  python3 - "$target" "$servers" <<<"$written_as_sent"
check "nothing else is left in the folder" [ "$(ls -A "$saved")" = servers.json ]

# ---- the same path again: the dialog asks first, then the file is replaced whole ----
servers2='{"hub":{"type":"hub","publicIP":"198.51.100.8","privateIP":"10.0.0.8","sshPort":2222,"sshUser":"root","sshPassword":"other","domain":"","netmask":""}}'
call ExportConfig "[$servers2]" "$work/answer3" >"$work/code3" &
caller=$!
answer_dialog "Export Server Configuration" ctrl+a "type:$(winpath "$target")" Return
skip_window=$dialog_window
answer_dialog "Export Server Configuration" Return && asked=yes || asked=no
skip_window=
wait "$caller"
answered=$(cat "$work/code3")
check "saving over a file asks first" [ "$asked" = yes ]
check "saving over a file answers success (HTTP $answered: $(cat "$work/answer3" 2>/dev/null))" \
  [ "$answered" = 200 ]
check "the file is replaced by the new export" python3 - "$target" "$servers2" <<<"$written_as_sent"
check "nothing else is left in the folder after the replace" [ "$(ls -A "$saved")" = servers.json ]
sum=$(md5sum <"$target" 2>/dev/null)

# ---- Escape: a cancel answers as one and writes nothing ----
call ExportConfig "[$servers]" "$work/answer2" >"$work/code2" &
caller=$!
answer_dialog "Export Server Configuration" Escape
wait "$caller"
answered=$(cat "$work/code2")
check "a cancelled dialog answers success (HTTP $answered: $(cat "$work/answer2" 2>/dev/null))" \
  [ "$answered" = 200 ]
check "a cancelled dialog writes nothing" [ "$(ls -A "$saved")" = servers.json ]
check "a cancelled dialog leaves the earlier file as it was" [ "$(md5sum <"$target")" = "$sum" ]

# ---- the program stops (Ctrl-C); the stand-in ends with it ----
check "the stand-in for Edge runs while the program does" ours
kill -INT "$pid"
until_ok 20 stopped || kill -TERM "$pid" 2>/dev/null
check "the program stops on Ctrl-C" until_ok 10 stopped
status=
stopped && { wait "$pid"; status=$?; }
check "the program's exit status is 0 (was $status)" [ "$status" = 0 ]
check "the stand-in for Edge ended with the program" until_ok 10 none_of_ours

if [ "$failed" != 0 ]; then
  echo "---- the program's error output (last lines)"
  tail -n 15 "$work/err"
  exit 1
fi
