#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test suite:
# unit tests, the lab tests against real servers (the machine's lab and further labs beside it,
# lab/lab.sh's shards, are brought up first and down afterwards), and the browser and window tests;
# the SSH suites also run under ThreadSanitizer; each fuzzer runs briefly. Last, with the labs down,
# the demo of scripts/run.sh (it brings the lab up and down itself).
#
# VORN_LAB_SHARDS=N: how many labs the lab's suites are spread over (default: 2 on up to 3 cores,
# 3 on up to 7, else 4).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

# Where the time goes: each phase's end, in seconds since the start, and how busy the machine's
# cores were since the phase before (the suites wait on the lab's servers, the builds beside them
# fill the cores: a phase near 100% is bound by the CPU, not by waiting).
busy_ticks() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8}' /proc/stat; }
last_busy=$(busy_ticks) last_at=$SECONDS
phase() {
  local busy=$(busy_ticks) cores ticks
  cores=$(nproc) ticks=$(getconf CLK_TCK)
  echo "test: $1 at ${SECONDS}s (cores $(((busy - last_busy) * 100 / ((SECONDS - last_at + 1) * cores * ticks)))% busy)" >&2
  last_busy=$busy last_at=$SECONDS
}

scripts/setup.sh
phase "set-up done"

build=build-asan
# (-g1: line tables for the sanitizers' stack traces, without the full debug information that
# makes every compile and link of this build slower)
# (VORN_TEST_KNOBS: the test-only knob VORN_TEST_TIME_SCALE, set for the lab's suites below)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON -DVORN_TEST_KNOBS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build "$build" --target format-check
# the README and the guides: their links, and the README's scripts (its modes: CTest docs_check)
scripts/check-docs.sh
# the page's lint (ESLint) and layout (Prettier) checks
(cd frontend && npm run --silent lint && npm run --silent format:check)
# What the lab's first suites run (the SSH layer's): the lab's suites are the longest phase and
# mostly wait on the servers, so they start as early as they can and the rest is built beside them
# (below).
cmake --build "$build" -j"$(nproc)" --target ssh_lab_tests
phase "sanitizer build of the SSH lab suites done"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The lab's suites sit through the restarts' and the reboot's planned pauses a tenth as long; the
# suites that keep the real waits set the knob back in their own environment (tests/CMakeLists.txt).
export VORN_TEST_TIME_SCALE=0.1

case "${VORN_LAB_SHARDS:-}" in
  "") shards=$(($(nproc) <= 3 ? 2 : $(nproc) <= 7 ? 3 : 4)) ;;
  [1-9]) shards=$VORN_LAB_SHARDS ;;
  *) echo "test: VORN_LAB_SHARDS is a number from 1 to 9" >&2; exit 2 ;;
esac

lab_up=0
shards_up=()
field_shard=
far_shard=
shard_pids=()
fuzz_pid=
tsan_pid=
others_pid=
windows_pid=
first_pid=
cleanup() {
  if [ -n "$first_pid" ] && kill -0 "$first_pid" 2>/dev/null; then kill "$first_pid" 2>/dev/null || true; fi
  local p k
  for p in "${shard_pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -- "-$p" 2>/dev/null || true; fi
  done
  for k in "${shards_up[@]}"; do LAB_SHARD=$k "$here/lab/lab.sh" down >/dev/null || true; done
  if [ -n "$windows_pid" ] && kill -0 "$windows_pid" 2>/dev/null; then kill -- "-$windows_pid" 2>/dev/null || true; fi
  if [ -n "$others_pid" ] && kill -0 "$others_pid" 2>/dev/null; then kill -- "-$others_pid" 2>/dev/null || true; fi
  if [ -n "$fuzz_pid" ] && kill -0 "$fuzz_pid" 2>/dev/null; then kill -- "-$fuzz_pid" 2>/dev/null || true; fi
  if [ -n "$tsan_pid" ] && kill -0 "$tsan_pid" 2>/dev/null; then kill -- "-$tsan_pid" 2>/dev/null || true; fi
  if [ "$lab_up" = 1 ]; then "$here/lab/lab.sh" down || true; fi
}
trap cleanup EXIT

if [ -x "$here/lab/lab.sh" ]; then
  if "$here/lab/lab.sh" up; then
    lab_up=1
  elif [ "${CI:-}" = true ]; then
    echo "test: the lab could not be brought up" >&2
    exit 1
  else
    echo "test: the lab could not be brought up; tests labelled 'lab' will skip" >&2
  fi
fi
# the further labs, shards 1 to N-1 (the machine's lab is shard 0)
if [ "$lab_up" = 1 ]; then
  for ((k = 1; k < shards; k++)); do
    if LAB_SHARD=$k "$here/lab/lab.sh" up >/dev/null; then
      shards_up+=("$k")
    else
      echo "test: lab shard $k could not be brought up" >&2
      exit 1
    fi
  done
  # and a field lab (lab/README.md: banners, other login shells, a Chinese locale, a sudo that asks),
  # where the whole jobs run once more: a Hub installation, an IP change there and back, the
  # pre-check of every host as every account, and the SSH layer's field suite
  field_shard=$shards
  if LAB_FIELD=1 LAB_SHARD=$field_shard "$here/lab/lab.sh" up >/dev/null; then
    shards_up+=("$field_shard")
  else
    echo "test: the field lab (shard $field_shard) could not be brought up" >&2
    exit 1
  fi
  # and a far lab (lab/README.md: the workstation's link 150 ms away, with jitter and loss), where a
  # few jobs run once more and must give what they give near: the pre-check of the lab's hosts, a
  # Hub installation, an IP change phase with its kept connections
  far_shard=$((shards + 1))
  if LAB_RTT_MS=150 LAB_JITTER_MS=10 LAB_LOSS_PCT=0.5 LAB_SHARD=$far_shard "$here/lab/lab.sh" up >/dev/null; then
    shards_up+=("$far_shard")
  else
    echo "test: the far lab (shard $far_shard) could not be brought up" >&2
    exit 1
  fi
  phase "labs up (the machine's, $((shards - 1)) beside it, a field lab and a far lab)"
fi
field_names="SshFieldLab PreCheckLab HubLab.WholeInstallationAsOperator IPChangeRun.AWholeChangeThereAndBackEndsWhereItStarted"
field_suites='^SshFieldLab\.|^PreCheckLab\.|^HubLab\.WholeInstallationAsOperator$|^IPChangeRun\.AWholeChangeThereAndBackEndsWhereItStarted$'
far_names="PreCheckLab HubLab.InstallHubOnceAndRefusedTheSecondTime IPChangeLab.BackupsCopyEveryFileAndTheRowsAndNeverDestroyTheOnlyCopy IPChangeLab.KeptConnectionsServeTheStepsAndCallsOfOneChange"
far_suites='^PreCheckLab\.|^HubLab\.InstallHubOnceAndRefusedTheSecondTime$|^IPChangeLab\.(BackupsCopyEveryFileAndTheRowsAndNeverDestroyTheOnlyCopy|KeptConnectionsServeTheStepsAndCallsOfOneChange)$'

# Two builds run in the background at the lowest priority while the suites below mostly wait on
# the lab's servers, each in a session of its own so that the whole run can be ended at once:
# - the SSH layer is where the threads are: its suites run once more under ThreadSanitizer (one
#   sanitizer family per build, so a build of its own), after the other suites;
# - the fuzzers (their own clang build, then a short bounded run each; tests/fuzz/run.sh SECONDS runs
#   them long).
# A session of its own is also a scheduling group of its own (the kernel's autogroups, on by default
# on Debian): a nice value counts only inside its group, and the groups share the cores equally. So
# each background session first gives its own group the lowest priority, or its builds would take as
# much of the cores as the lab's suites; one that runs suites after its build raises it again first.
lowest='echo 19 >/proc/self/autogroup 2>/dev/null || true'
usual='echo 0 >/proc/self/autogroup 2>/dev/null || true'
tsan=build-tsan
mkdir -p "$tsan" build-fuzz
tsan_log="$here/$tsan/build.log"
tsan_built="$here/$tsan/suites.built"
tsan_suites_log="$here/$tsan/suites.log"
tsan_suites_status="$here/$tsan/suites.status"
rm -f "$tsan_built" "$tsan_suites_log" "$tsan_suites_status"
nice -n 19 setsid bash -c "$lowest; cmake -S . -B '$tsan' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' >/dev/null &&
  cmake --build '$tsan' -j$(nproc) --target ssh_unit_tests ssh_lab_tests && touch '$tsan_built'" >"$tsan_log" 2>&1 &
tsan_pid=$!
fuzz_log="$here/build-fuzz/run.log"
nice -n 19 setsid bash -c "$lowest; exec tests/fuzz/run.sh 15" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
# - the 64-bit Windows build (cross-compiled, its dependencies built once into build-win-deps) and
#   its suites under Wine that need no lab; its lab suites run after the others (below).
mkdir -p build-win-test
windows_log="$here/build-win-test/run.log"
nice -n 19 setsid bash -c "$lowest; exec scripts/test-windows.sh build" >"$windows_log" 2>&1 &
windows_pid=$!

# Every suite but the demo: unit, lab, browser and window. The SSH layer's lab suites first; beside
# them the rest of what the lab's suites run is built (its group below the suites' own, which
# mostly wait on the servers, and above the other builds), then the rest of the sanitizer build,
# and then the suites that need no lab, at the lowest priority again until they run, their output
# kept apart and shown after the lab's. The lab's other suites wait for their build. (A CTest run
# reads which programs exist when it starts, and a program still being linked would fail it: the
# build starts once the first run has begun its first suite.)
cd "$build"
status=0
others_log="$here/$build/other-suites.log"
first_log="$here/$build/ssh-lab-suites.log"
built="$here/$build/lab-suites.built"
rm -f "$built"
ctest --output-on-failure --timeout 600 -j1 -L lab -LE demo -R '^Ssh' >"$first_log" 2>&1 &
first_pid=$!
for _ in $(seq 600); do
  grep -q 'Start' "$first_log" 2>/dev/null || ! kill -0 "$first_pid" 2>/dev/null && break
  sleep 0.1
done
nice -n 10 setsid bash -c "echo 10 >/proc/self/autogroup 2>/dev/null || true
  cmake --build . -j$(nproc) --target lab-suites && touch '$built' &&
  echo \"test: sanitizer build of the lab's suites done at \$((SECONDS + $SECONDS))s\" &&
  { $lowest; } && cmake --build . -j$(nproc) &&
  echo \"test: sanitizer build of the rest done at \$((SECONDS + $SECONDS))s\" &&
  { $usual; } &&
  ctest --output-on-failure --timeout 600 -j1 -LE 'demo|lab'" >"$others_log" 2>&1 &
others_pid=$!
wait "$first_pid" || status=$?
first_pid=
cat "$first_log"
phase "SSH lab suites done"
while [ ! -e "$built" ] && kill -0 "$others_pid" 2>/dev/null; do sleep 1; done
if [ -e "$built" ]; then
  phase "the lab's other suites built"
  # Over the labs by tests/lab/durations.txt: shard 0 (the machine's lab) takes its share after the
  # SSH suites, the others at once, each in a session of its own (the whole run can be ended).
  # Each shard's output is shown with its number, then its suites' lengths.
  plan=$("$here/tests/lab/plan-shards.sh" "$shards" 0)
  if [ -n "${field_shard:-}" ]; then plan+=$'\n'"$field_shard $field_suites 0 (a field lab) $field_names"; fi
  if [ -n "${far_shard:-}" ]; then plan+=$'\n'"$far_shard $far_suites 0 (a far lab) $far_names"; fi
  rm -f "$here/$build"/lab-shard-*.log "$here/$build/lab-durations.txt"
  while read -r k expr _ names; do
    [ "$expr" != - ] || continue
    echo "test: lab shard $k: ${names:-$expr}" >&2
    # (in the shard's own namespaces; shard 0 is the machine's lab, where this runs)
    if [ "$k" != "${field_shard:-}" ]; then
      setsid env LAB_SHARD="$k" "$here/lab/lab.sh" within ctest --output-on-failure --timeout 900 -j1 \
        -L lab -LE demo -R "$expr" >"$here/$build/lab-shard-$k.log" 2>&1 &
    else
      # the field lab's suites are short: then its lab made anew as the quiet one the SSH lab suites
      # are written for, and those suites once more under ThreadSanitizer there, once their build is
      # done (their status in a file, read below)
      setsid bash -c 'LAB_SHARD=$1 "$2/lab/lab.sh" within ctest --output-on-failure --timeout 900 -j1 \
          -L lab -LE demo -R "$3"; s=$?
        while [ ! -e "$4" ] && kill -0 "$5" 2>/dev/null; do sleep 2; done
        if [ -e "$4" ]; then
          { LAB_SHARD=$1 "$2/lab/lab.sh" up >/dev/null &&
            cd "$6" && TSAN_OPTIONS=halt_on_error=1 LAB_SHARD=$1 "$2/lab/lab.sh" within ctest -R "^Ssh" -L lab \
              --output-on-failure --timeout 600 -j1; } >"$7" 2>&1
          echo $? >"$8"
        fi
        exit $s' field "$k" "$here" "$expr" "$tsan_built" "$tsan_pid" "$here/$tsan" "$tsan_suites_log" \
        "$tsan_suites_status" >"$here/$build/lab-shard-$k.log" 2>&1 &
    fi
    shard_pids+=($!)
  done <<<"$plan"
  for p in "${shard_pids[@]}"; do wait "$p" || status=1; done
  shard_pids=()
  while read -r k expr _; do
    [ "$expr" != - ] || continue
    sed "s/^/shard $k: /" "$here/$build/lab-shard-$k.log"
  done <<<"$plan"
  # each shard's suites, longest first (and all of them in the table's form, tests/lab/durations.txt,
  # in lab-durations.txt of the build folder)
  for log in "$first_log" "$here/$build"/lab-shard-*.log; do
    k=${log##*lab-shard-}
    k=${k%.log}
    [ "$log" != "$first_log" ] || k="0 (the SSH suites)"
    awk -v k="$k" '/Test +#[0-9]+: / && / sec$/ {
        name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
        if (index(name, ".")) name = substr(name, 1, index(name, ".") - 1)
        t[name] += $(NF - 1)
      }
      END { for (n in t) printf "%s %d\n", n, t[n] + 0.5 }' "$log" | sort -k2,2nr |
      tee -a "$([ "$k" != "${field_shard:-}" ] && [ "$k" != "${far_shard:-}" ] && echo "$here/$build/lab-durations.txt" || echo /dev/null)" |
      awk -v k="$k" '{ sum += $2; line = line sprintf(" %s %ds,", $1, $2) }
        END { sub(/,$/, "", line); printf "test: lab shard %s took %d s:%s\n", k, sum, line }' >&2
  done
  phase "the lab's suites done on $shards labs"
else
  echo "test: the sanitizer build of the lab's suites failed" >&2
fi
others_status=0
wait "$others_pid" || others_status=$?
others_pid=
cat "$others_log"
[ "$others_status" = 0 ] || status=$others_status
phase "suites done"
cd "$here"

tsan_status=0
wait "$tsan_pid" || tsan_status=$?
tsan_pid=
if [ "$tsan_status" != 0 ]; then
  cat "$tsan_log"
  echo "test: the ThreadSanitizer build failed (status $tsan_status)" >&2
  status=1
else
  # the unit suites here; the lab suites ran on the field lab's shard beside the other shards, or
  # run now on the machine's lab
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -R '^Ssh' -LE lab --output-on-failure --timeout 600 -j1) ||
    status=$?
  if [ -e "$tsan_suites_status" ]; then
    sed "s/^/shard $field_shard (ThreadSanitizer): /" "$tsan_suites_log"
    [ "$(cat "$tsan_suites_status")" = 0 ] || status=1
  else
    (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -R '^Ssh' -L lab --output-on-failure --timeout 600 -j1) ||
      status=$?
  fi
fi
phase "ThreadSanitizer suites done"
cd "$build"

# The Windows build's suites: those without the lab (joined here), then its lab suites while the lab
# is still up.
cd "$here"
windows_status=0
wait "$windows_pid" || windows_status=$?
windows_pid=
cat "$windows_log"
if [ "$windows_status" != 0 ]; then
  echo "test: the Windows build or its suites failed (status $windows_status)" >&2
  status=1
else
  scripts/test-windows.sh lab || status=$?
fi
phase "Windows suites done"
cd "$build"

# The demo of scripts/run.sh brings the lab up and down itself: it runs once the lab is down, and
# must leave none of it behind.
for k in "${shards_up[@]}"; do LAB_SHARD=$k "$here/lab/lab.sh" down >/dev/null || status=1; done
shards_up=()
if [ "$lab_up" = 1 ]; then
  lab_up=0
  "$here/lab/lab.sh" down
fi
ctest --output-on-failure --timeout 600 -j1 -L demo || status=$?
phase "demo done"
. "$here/lab/lab.env"
if ip netns list 2>/dev/null | grep -q '^vornlab-' || [ -e "$LAB_STATE" ]; then
  echo "test: the demo left the lab behind" >&2
  status=1
fi
if compgen -G "$LAB_STATE-*" >/dev/null || [ -e /run/vornlab-shards ]; then
  echo "test: a lab shard was left behind: $(echo "$LAB_STATE"-* /run/vornlab-shards)" >&2
  status=1
fi

cd "$here"
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
fuzz_pid=
cat "$fuzz_log"
phase "fuzzers done"
if [ "$fuzz_status" != 0 ]; then
  echo "test: the fuzzers failed (status $fuzz_status)" >&2
  exit 1
fi
exit "$status"
