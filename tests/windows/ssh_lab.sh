#!/usr/bin/env bash
# The Windows build's SSH transport under Wine against the lab's real sshd, through the program's
# own command line (`vorn call`): password login, a jump host (its bridge is a loopback TCP pair on
# Windows), keyboard-interactive login, a refused password, and the handshake's time limit against
# a server that never answers. Exit 77 (skipped) when the lab is down.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../lab/lab.env"
vorn="$here/vorn-wine.sh"
home=$(mktemp -d /tmp/vorn-wine-ssh.XXXXXX)
trap 'rm -rf "$home"; [ -n "${silent:-}" ] && kill "$silent" 2>/dev/null' EXIT
export XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

if ! timeout 5 bash -c "exec 3<>/dev/tcp/$LAB_CM_PUBLIC/22" 2>/dev/null; then
  echo "SKIP the lab is down"
  exit 77
fi

failed=0
# check NAME WANT OUTPUT: OUTPUT must hold WANT
check() {
  if [[ "$3" == *"$2"* ]]; then
    echo "PASS $1"
  else
    echo "FAIL $1: want $2, got: $3"
    failed=1
  fi
}
json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
pw=$(json "$LAB_OPERATOR_PASSWORD")
server() { printf '{"type":"%s","publicIP":"%s","sshPort":%s,"sshUser":"%s","sshPassword":%s}' "$1" "$2" "$3" "$LAB_OPERATOR_USER" "$4"; }
call() { timeout 120 "$vorn" call "$@" 2>/dev/null; }

check "password login runs a command" '"cm\nhi\n"' \
  "$(call ExecuteCommand "$(server cm "$LAB_CM_PUBLIC" 22 "$pw")" '"hostname; echo hi"')"
check "the host key is kept in %LOCALAPPDATA%\\vorn" "$LAB_CM_PUBLIC ssh-" "$(cat "$XDG_CACHE_HOME/vorn/known_hosts" 2>&1)"
check "a second login finds the key it kept" '"cm\n"' \
  "$(call ExecuteCommand "$(server cm "$LAB_CM_PUBLIC" 22 "$pw")" '"hostname"')"
check "a jump host's bridge reaches the Hub" '"success":true,"message":"Connected! Host: hub\n"' \
  "$(call TestHubConnectionViaJumphost "$(server cm "$LAB_CM_PUBLIC" 22 "$pw")" '"198.18.0.20"' 22 \
    "\"$LAB_OPERATOR_USER\"" "$pw")"
check "keyboard-interactive login" '"sbc\n"' \
  "$(call ExecuteCommand "$(server sbc 198.51.100.11 2222 "$pw")" '"hostname"')"
check "keyboard-interactive refuses a wrong password" "as operator failed: password refused" \
  "$(timeout 120 "$vorn" call ExecuteCommand "$(server sbc 198.51.100.11 2222 '"not-the-password"')" '"hostname"' 2>&1)"

# a server that accepts the connection and never speaks: the handshake's limit ends the dial
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
held=[]
while True: held.append(s.accept()[0])' "$port" &
silent=$!
sleep 0.5
check "a silent server is given up at the handshake's limit" "ssh handshake with 127.0.0.1:$port timed out after 30s" \
  "$(timeout 120 "$vorn" call ExecuteCommand "$(server cm 127.0.0.1 "$port" "$pw")" '"hostname"' 2>&1)"
exit $failed
