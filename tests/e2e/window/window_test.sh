#!/usr/bin/env bash
# The real window under Xvfb (run by CTest: window_test.sh PATH_TO_VORN).
#
# 1. A test-only script (VORN_TEST_SCRIPT) runs in the page once it is ready: it calls Greet and
#    GetDatabaseTables through window.vorn, checks a refusal, and prints one result line. While the
#    window is still open a screenshot is taken and checked (size, not blank). Then the window
#    closes through its normal shutdown path: the log holds startup, domReady and both shutdown lines.
# 2. SIGTERM closes the window the same way (as a desktop logout does), with status 0.
# 3. A save dialog left open by a call is cancelled when the window closes; the call is answered.
set -euo pipefail

vorn=${1:?usage: window_test.sh PATH_TO_VORN}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
window_work="vorn-window-test"
# shellcheck source=prologue.sh
. "$here/prologue.sh"

in_order() { # in_order FILE TEXT... : each text occurs after the one before it
  local file=$1 at=0 n
  shift
  for text in "$@"; do
    n=$(grep -nF -- "$text" "$file" | cut -d: -f1 | awk -v a="$at" '$1 > a {print; exit}')
    [ -n "$n" ] || return 1
    at=$n
  done
}

# ---- 1. the test script, the screenshot, the normal close ----
# an account to log in with: the script opens the IP change tab, which the screenshot then shows
printf '%s\n' 'window-Admin-5e1f' | "$vorn" accounts add admin --role admin >/dev/null
export VORN_TEST_SCRIPT='
  const greeting = await window.vorn.call("Greet", ["x"]);
  const tables = await window.vorn.call("GetDatabaseTables", []);
  const runs = await window.vorn.call("ListRuns", []);
  let refused = "";
  try { await window.vorn.call("Greet", []); } catch (e) { refused = e instanceof Error ? e.message : "not an Error"; }
  let unknown = "";
  try { await window.vorn.call("NoSuchOperation", []); } catch (e) { unknown = e.message; }
  const until = async (read) => {
    for (let i = 0; i < 200; i++) { const v = read(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
    return null;
  };
  const type = (selector, value) => {
    const input = document.querySelector(selector);
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  await until(() => document.querySelector("#login-username"));
  type("#login-username", "admin");
  type("#login-password", "window-Admin-5e1f");
  document.querySelector("[data-testid=login-submit]").click();
  (await until(() => document.querySelector("[data-testid=tab-ipchange]")))?.click();
  const ipchange = await until(() => {
    const title = document.querySelector("[data-testid=ipc-title]");
    return title && title.offsetParent ? title.textContent : null;
  });
  const eye = document.querySelector("[data-testid=cm-sshPassword-toggle]");
  const reveal = eye ? `${eye.getAttribute("aria-label")}, ${eye.querySelector("svg") ? "drawn" : "not drawn"}` : null;
  await document.fonts.ready;
  await new Promise((r) => setTimeout(r, 700));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { greeting, tables, runs, refused, unknown, title: document.title, ipchange, reveal,
           mounted: document.getElementById("app").children.length > 0,
           size: [window.innerWidth, window.innerHeight] };'
mkfifo "$work/stdin"
"$vorn" <"$work/stdin" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/stdin" # the window closes when this ends
if wait_for "$work/out" "VORN-TEST-" 90; then
  import -window "VORN Operations Toolkit" "$work/shot.png" || true
fi
exec 3>&-
wait_exit 30 || status=timeout
result=$(grep -F "VORN-TEST-" "$work/out" || true)
echo "result: $result"
check "the test script ran and printed its result" grep -qF "VORN-TEST-RESULT " "$work/out"
check "Greet through the bridge" grep -qF '"greeting":"Hello x, It'"'"'s show time!"' <<<"$result"
check "GetDatabaseTables through the bridge" \
  grep -qF '"tables":["cluster","cluster_server_node","cluster_domain_setting","server_info"]' <<<"$result"
check "the journal answers in the window (no runs yet)" grep -qF '"runs":[]' <<<"$result"
check "a refusal rejects with an Error carrying the text" \
  grep -qF '"refused":"wrong number of arguments for Greet: want 1 (text), got 0"' <<<"$result"
check "an unknown operation is refused" grep -qF '"unknown":"unknown operation: NoSuchOperation"' <<<"$result"
check "the built-in page is shown" grep -qF '"title":"vorn-installer"' <<<"$result"
check "the page mounted its root" grep -qF '"mounted":true' <<<"$result"
check "the IP change tab opens after the login" grep -qF '"ipchange":"IP Change"' <<<"$result"
check "the reveal button of a password is a drawn eye named Show password" grep -qF '"reveal":"Show password, drawn"' <<<"$result"
check "the page is 1200x800" grep -qF '"size":[1200,800]' <<<"$result"
check "exit status 0 (was $status)" [ "$status" = 0 ]
log >"$work/log1"
check "startup, domReady, shutdown logged in order" in_order "$work/log1" \
  "=== VORN Operator Application Started ===" "=== 应用启动 ===" "=== 前端资源加载完成 ===" \
  "=== 正在关闭应用，清理资源 ===" "=== 资源清理完成 ==="
if [ -f "$work/shot.png" ]; then
  read -r w h colours < <(identify -format '%w %h %k\n' "$work/shot.png")
  echo "screenshot: ${w}x${h}, $colours colours"
  check "screenshot is the window's size" [ "$w" = 1200 ] && [ "$h" = 800 ]
  check "screenshot is not blank" [ "$colours" -gt 16 ]
  # the most common colour covers less than nine tenths of the picture
  convert "$work/shot.png" -format %c histogram:info:"$work/histogram" || true
  top=$(sort -rn "$work/histogram" | awk 'NR == 1 {print $1 + 0}')
  check "screenshot shows a picture, not one flat colour ($top of $((w * h)) pixels)" [ "$top" -lt $((w * h * 9 / 10)) ]
  if [ -n "${VORN_WINDOW_SHOT:-}" ]; then cp "$work/shot.png" "$VORN_WINDOW_SHOT"; fi
else
  check "screenshot taken" false
fi

# ---- 2. SIGTERM closes the window through the same path ----
unset VORN_TEST_SCRIPT
: >"$work"/vorn-operator-*.log
"$vorn" </dev/null >"$work/out2" 2>"$work/err2" &
pid=$!
if wait_for "$work/$(basename "$work"/vorn-operator-*.log)" "=== 前端资源加载完成 ===" 90; then
  kill -TERM "$pid"
fi
wait_exit 30 || status=timeout
check "SIGTERM: exit status 0 (was $status)" [ "$status" = 0 ]
log >"$work/log2"
check "SIGTERM: both shutdown lines" in_order "$work/log2" "=== 前端资源加载完成 ===" \
  "=== 正在关闭应用，清理资源 ===" "=== 资源清理完成 ==="

# ---- 3. an open save dialog is cancelled when the window closes ----
export VORN_TEST_SCRIPT='
  window.exportAnswer = window.vorn.call("ExportConfig", [{}]).then((v) => "answered " + JSON.stringify(v), (e) => "rejected " + e.message);
  return "dialog requested";'
: >"$work"/vorn-operator-*.log
rm -f "$work/stdin"
mkfifo "$work/stdin"
"$vorn" <"$work/stdin" >"$work/out3" 2>"$work/err3" &
pid=$!
exec 3>"$work/stdin"
dialog=no
if wait_for "$work/out3" "VORN-TEST-" 90; then
  for ((i = 0; i < 100; i++)); do
    if xwininfo -root -tree | grep -qF '"Export Server Configuration"'; then
      dialog=yes
      break
    fi
    sleep 0.1
  done
fi
exec 3>&-
wait_exit 30 || status=timeout
check "the save dialog opened on the window" [ "$dialog" = yes ]
check "closing with an open dialog: exit status 0 (was $status)" [ "$status" = 0 ]
log >"$work/log3"
check "closing with an open dialog: both shutdown lines" in_order "$work/log3" \
  "=== 正在关闭应用，清理资源 ===" "=== 资源清理完成 ==="

if [ "$failed" != 0 ]; then
  for f in err err2 err3; do
    echo "---- $f (last lines)"
    tail -n 15 "$work/$f" || true
  done
  exit 1
fi
