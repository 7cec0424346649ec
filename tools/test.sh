#!/usr/bin/env bash
# The project's one test command: set-up, a sanitizer build of everything, the check that the
# programs link only what they use (tools/linkcheck.sh), every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
build=${QUELT_BUILD_DIR:-build/asan}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_SANITIZE=ON
cmake --build "$build" -j "$jobs"
bash tools/linkcheck.sh "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"
# Every fuzz target briefly, from its corpus (a crash fails the run): tools/fuzz.sh.
FUZZ_SECONDS=${FUZZ_SECONDS:-3} bash tools/fuzz.sh
