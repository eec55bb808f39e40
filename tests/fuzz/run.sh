#!/usr/bin/env bash
# Builds the libFuzzer fuzzers in build-fuzz/ (clang) and runs each one on its seed corpus.
#
#   tests/fuzz/run.sh                 # short: 20 s per fuzzer (part of the test command)
#   tests/fuzz/run.sh 3600            # long: an hour per fuzzer
#   tests/fuzz/run.sh 600 registry    # one fuzzer
#
# New inputs that reach new code go to build-fuzz/corpus/<name>/ (the seeds in tests/fuzz/corpus/
# stay as they are); a crash is written to build-fuzz/crash-<name>-* and ends the run with status 1.
# Turn every crash into a regular unit test beside the code it found.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-20}
shift || true
names=("$@")
((${#names[@]})) || names=(records registry server_output command_line)

build="$here/build-fuzz"
cc=${VORN_FUZZ_CC:-clang-16}
cxx=${VORN_FUZZ_CXX:-clang++-16}
# (-O1 with line tables only, as fuzzers are usually built: a third quicker to build than -O2 -g,
# and the crash reports still name file and line)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${names[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for name in "${names[@]}"; do
  work="$build/corpus/$name"
  mkdir -p "$work"
  run=("$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix="$build/crash-$name-" "$work" "$here/tests/fuzz/corpus/$name")
  # the registry's operations would connect to the servers its inputs name: no network for it
  if [ "$name" = registry ]; then run=(unshare -n "${run[@]}"); fi
  echo "fuzz: $name for ${seconds}s"
  if ! "${run[@]}" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name found a fault, see $build/fuzz-$name.log and $build/crash-$name-*" >&2
    tail -40 "$build/fuzz-$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz-$name.log" | tr '\n' ' '
    echo
  fi
done
exit "$status"
