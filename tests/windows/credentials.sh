#!/usr/bin/env bash
# The Windows program's remembered passwords, under Wine (no lab): "on this computer" is offered
# (the Credential Manager answers), a password remembered there by one program is there for the
# next one, which fills it into a record that asks for it (the connection then fails at the closed
# port, not for want of a password), and forgetting it takes it away. VORN_BINARY is vorn-wine.sh.
set -uo pipefail
vorn=${VORN_BINARY:?VORN_BINARY names vorn-wine.sh}
work=$(mktemp -d /tmp/vorn-wine-credentials.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/roaming XDG_CACHE_HOME=$work/local
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

failed=0
check() { # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else
    echo "FAIL $name"
    failed=1
  fi
}
call() { timeout 60 "$vorn" call "$@" 2>>"$work/err" | tr -d '\r'; }

# a closed port on loopback: the record logs in nowhere
port=$((20000 + RANDOM % 20000))
SERVER="{\"type\":\"cm\",\"publicIP\":\"127.0.0.1\",\"privateIP\":\"\",\"sshPort\":$port,\"sshUser\":\"wine-$RANDOM\",\"sshPassword\":\"\"}"
REF="{\"kind\":\"ssh\",\"server\":$SERVER}"
STORED=${SERVER/\"sshPassword\":\"\"/\"sshPassword\":\"\",\"sshPasswordStored\":true}

check "on this computer is offered" [ "$(call GetPasswordKeeping)" = '{"computer":true}' ]
call RememberPassword "$REF" - '"computer"' <<<'"Wine-Cred 7f&x"' >/dev/null
check "a later program finds it in the Credential Manager" [ "$(call RememberedPasswords "[$REF]")" = '["computer"]' ]
out=$(timeout 60 "$vorn" call ExecuteCommand "$STORED" '"true"' 2>&1 | tr -d '\r')
check "and fills it in: the call gets as far as the connection" bash -c '! grep -q "no SSH password is remembered" <<<"$1" && grep -q "$2" <<<"$1"' _ "$out" "127.0.0.1"
check "no password in the program's files" bash -c "! grep -rqF 'Wine-Cred 7f' '$work'"
call ForgetPassword "$REF" >/dev/null
check "forgotten, it is gone" [ "$(call RememberedPasswords "[$REF]")" = '[""]' ]
out=$(timeout 60 "$vorn" call ExecuteCommand "$STORED" '"true"' 2>&1 | tr -d '\r')
check "and a record that asks for it is refused, naming the account" grep -q "no SSH password is remembered for wine-.*@127.0.0.1:$port: type it" <<<"$out"

if [ "$failed" != 0 ]; then
  echo "---- the program's error output"
  tr -d '\r' <"$work/err"
fi
exit "$failed"
