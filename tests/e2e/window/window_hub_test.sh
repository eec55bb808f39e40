#!/usr/bin/env bash
# The Hub wizard in the real window under Xvfb, against the lab (run by CTest:
# window_hub_test.sh PATH_TO_VORN). A test-only script (VORN_TEST_SCRIPT, from hub_steps.js) logs
# in, runs steps 1 and 2 (both connection tests, the region key and code from CM's database) and
# turns the page dark and Chinese; then the window is photographed and closed.
# Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
#   VORN_WINDOW_SHOT=FILE   keeps the screenshot
set -euo pipefail

vorn=${1:?usage: window_hub_test.sh PATH_TO_VORN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
window_work="vorn-window-hub"
window_needs_lab=yes
# shellcheck source=prologue.sh
. "$here/prologue.sh"

# shellcheck source=/dev/null
. "$root/lab/lab.env"
login_password=window-hub-Admin-5b2c
printf '%s\n' "$login_password" | "$vorn" accounts add admin --role admin >/dev/null

# the lab's values for the script, as one JSON object (node writes it: the passwords hold quotes)
lab_json=$(LOGIN="$login_password" ORV_HOST=$LAB_CM_PUBLIC ORV_USER=$LAB_OPERATOR_USER ORV_PASSWORD=$LAB_OPERATOR_PASSWORD \
  HUB_IP=$LAB_HUB_INTERNAL HUB_PASSWORD=$LAB_ROOT_PASSWORD SBC=$LAB_SBC_INTERNAL AUTH_CODE=$LAB_AUTH_CODE node -e '
  const e = process.env;
  console.log(JSON.stringify({
    login: { name: "admin", password: e.LOGIN },
    orv: { host: e.ORV_HOST, user: e.ORV_USER, password: e.ORV_PASSWORD },
    hub: { ip: e.HUB_IP, user: "root", password: e.HUB_PASSWORD },
    sbc: e.SBC, authCode: e.AUTH_CODE }));')
VORN_TEST_SCRIPT="const lab = $lab_json;
$(cat "$here/hub_steps.js")"
export VORN_TEST_SCRIPT

mkfifo "$work/stdin"
"$vorn" <"$work/stdin" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/stdin" # the window closes when this ends
wait_for "$work/out" "VORN-TEST-" 180 || true
if grep -qF "VORN-TEST-RESULT" "$work/out"; then
  import -window "VORN Operations Toolkit" "$work/shot.png" || true
fi
exec 3>&-
wait_exit 30 || status=timeout
result=$(grep -F "VORN-TEST-" "$work/out" || true)
echo "result: $result"
json=${result#VORN-TEST-RESULT }
# is FIELD (a dotted path) of the result, as JSON, the given JSON text? (its keys come in any order)
is() {
  node -e 'const v = process.argv[2].split(".").reduce((o, k) => o?.[k], JSON.parse(process.argv[1]));
    process.exit(require("node:util").isDeepStrictEqual(v, JSON.parse(process.argv[3])) ? 0 : 1)' \
    "$json" "$1" "$2" 2>/dev/null
}
check "the script ran to its end" grep -qF "VORN-TEST-RESULT " <<<"$result"
check "the wizard opened on step 1 after login" is step1 '{"step":"1","title":"Step 1: Configure SSH Connection"}'
check "Next waits for the SBC address" is nextBeforeSbc true
check "Next opens with every field" is nextAfterSbc false
check "ORV test through the window" is orvTest '"SSH connection successful"'
check "Hub test through CM" is hubTest '"Connected! Host: hub"'
check "the form is stored" is storedHost "\"$LAB_CM_PUBLIC\""
check "without passwords" is storedSecret false
check "step 2" is step2.title '"Step 2: Get Config from ORV Database"'
check "Next closed before a fetch" is step2.nextDisabled true
check "the region key from CM's database" is regionKey "\"$LAB_REGION_KEY\""
check "the code shown" is authCodeShown true
check "Next open after the fetch" is nextAfterFetch false
check "the code not stored" is codeStored false
check "dark for the picture" is theme '"dark"'
check "Chinese for the picture" is step2Chinese '"步骤2: 从ORV数据库获取配置"'
check "exit status 0 (was $status)" [ "$status" = 0 ]
log=$(log)
check "the log has the fetch" grep -qF "[Hub] ✓ 获取ORV配置成功: RegionKey=$LAB_REGION_KEY" <<<"$log"
for secret in "$LAB_OPERATOR_PASSWORD" "$LAB_ROOT_PASSWORD" "$LAB_AUTH_CODE" "$LAB_DB_PASSWORD" "$login_password"; do
  check "no secret in the log or the program's output" bash -c '! grep -qF -- "$1" "$2"/vorn-operator-*.log "$2/out" "$2/err"' _ "$secret" "$work"
done
if [ -f "$work/shot.png" ]; then
  read -r w h colours < <(identify -format '%w %h %k\n' "$work/shot.png")
  echo "screenshot: ${w}x${h}, $colours colours"
  check "screenshot is the window's size" [ "$w" = 1200 ] && [ "$h" = 800 ]
  check "screenshot is not blank" [ "$colours" -gt 16 ]
  if [ -n "${VORN_WINDOW_SHOT:-}" ]; then cp "$work/shot.png" "$VORN_WINDOW_SHOT"; fi
else
  check "screenshot taken" false
fi
if [ "$failed" != 0 ]; then
  echo "---- err (last lines)"
  tail -n 20 "$work/err" || true
  exit 1
fi
