#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer in its own folder (build/tsan, or QUELT_BUILD_DIR) and
# runs the unit and integration tests under it. Not part of CI: a full run takes a while.
#   bash tools/tsan.sh                 # GCC 12
#   QUELT_TSAN_CXX=clang++-14 bash tools/tsan.sh
#   bash tools/tsan.sh -R delivery     # extra arguments go to ctest
# QUELT_JOBS sets the build's and ctest's parallelism (default: the number of cores).
# Reports in libraries built without TSan are suppressed in tools/tsan.supp, each with its
# reason; any other report fails its test (TSan's exit code 66).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cxx=${QUELT_TSAN_CXX:-g++}
build=${QUELT_BUILD_DIR:-build/tsan}
jobs=${QUELT_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUELT_TSAN=ON -DQUELT_BENCH=OFF
cmake --build "$build" -j "$jobs"
# halt_on_error=0: a test goes on after a report, so that one run shows all of them; the exit
# code still fails it. history_size=4 keeps the other thread's stack of older accesses.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$top/tools/tsan.supp:halt_on_error=0:history_size=4:second_deadlock_stack=1}
# Two tests measure memory, which TSan's shadow memory makes meaningless; they run under
# AddressSanitizer in CI: attack/crash_test caps the daemon's address space (RLIMIT_AS), where
# TSan cannot map its shadow, and attack/amplification_test bounds the daemon's RSS.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 1500 -L 'unit|integration' \
  -E '^cmd/quelt-zavazadira/attack/(crash|amplification)_test$' "$@"
