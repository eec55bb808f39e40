#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test suite:
# unit tests, the lab tests against real servers (the lab is brought up first and down afterwards),
# and the browser and window tests; the SSH suites also run under ThreadSanitizer; each fuzzer runs
# briefly.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

scripts/setup.sh

build=build-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cmake --build "$build" --target format-check

# The fuzzers, a short bounded run each (tests/fuzz/run.sh SECONDS runs them long)
tests/fuzz/run.sh 15

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

lab_up=0
cleanup() {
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

# The SSH layer is where the threads are: its suites run once more under ThreadSanitizer (one
# sanitizer family per build, so a build of its own).
tsan=build-tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$tsan" -j"$(nproc)" --target ssh_unit_tests ssh_lab_tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -R '^Ssh' --output-on-failure --timeout 600 -j1)

# Every suite: unit, lab, browser and window.
cd "$build"
ctest --output-on-failure --timeout 600 -j1
