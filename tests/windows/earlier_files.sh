#!/usr/bin/env bash
# The Windows build's start over an earlier version's files, under Wine (no lab): that version kept
# its settings (the CM database password in the clear), the known hosts and the journal in the
# roaming %APPDATA%\vorn. The program moves them to %LOCALAPPDATA%\vorn once and says so, seals the
# password there, and works with what it moved. VORN_BINARY is vorn-wine.sh.
set -uo pipefail
vorn=${VORN_BINARY:?VORN_BINARY names vorn-wine.sh}
work=$(mktemp -d /tmp/vorn-wine-files.XXXXXX)
trap 'rm -rf "$work"' EXIT
# (vorn-wine.sh: XDG_CONFIG_HOME becomes %APPDATA%, XDG_CACHE_HOME %LOCALAPPDATA%)
export XDG_CONFIG_HOME=$work/roaming XDG_CACHE_HOME=$work/local
earlier=$XDG_CONFIG_HOME/vorn local=$XDG_CACHE_HOME/vorn
mkdir -p "$earlier/journal" "$local/edge"
cat >"$earlier/settings.json" <<'JSON'
{"accounts":[{"name":"li","role":"user","hash":"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"}],
 "cmDbPassword":"Earlier-Clear-7f","firstLoginDone":true}
JSON
echo "198.51.100.10 ssh-ed25519 AAAAC3Nza" >"$earlier/known_hosts"
echo '{"kind":"hub"}' >"$earlier/journal/run-1.jsonl"

failed=0
check() { # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else
    echo "FAIL $name"
    failed=1
  fi
}
holds() { [[ "$1" == *"$2"* ]]; }

out=$(timeout 60 "$vorn" accounts list 2>"$work/err")
err=$(tr -d '\r' <"$work/err")
check "the earlier settings' accounts are there" holds "$out" $'li\tuser'
check "the log says what was moved, from where to where" \
  holds "$err" "Files: moved journal, known_hosts, settings.json from $(printf 'Z:%s' "${earlier//\//\\}")"
check "the log says the password is sealed now" holds "$err" "is sealed for this user now (cmDbPasswordProtected)"
check "nothing is left in the roaming folder" [ ! -e "$earlier" ]
check "the known hosts and the journal are in the local folder" \
  bash -c "grep -qF '198.51.100.10 ssh-ed25519' '$local/known_hosts' && [ -s '$local/journal/run-1.jsonl' ]"
check "the settings hold no password in the clear" \
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit("cmDbPassword" in d or not d.get("cmDbPasswordProtected"))' \
  "$local/settings.json"
check "nor anywhere in the text" bash -c "! grep -rqF Earlier-Clear-7f '$work'"
out=$(timeout 60 "$vorn" accounts list 2>"$work/err2")
check "a second start finds the same and has nothing more to do" \
  bash -c "[ \"\$1\" = \$'li\tuser' ] && [ ! -s '$work/err2' ]" _ "$out"

if [ "$failed" != 0 ]; then
  echo "---- the program's error output"
  cat "$work/err" "$work/err2"
  exit 1
fi
