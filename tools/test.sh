#!/usr/bin/env bash
# The project's one test command: set-up, the formatting check (tools/format.sh), a sanitizer
# build of everything with warnings as errors, the check that the programs link only what they
# use (tools/linkcheck.sh), every test. Prints the time of each stage, and all of them at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${QUELT_BUILD_DIR:-build/asan}
jobs=${QUELT_JOBS:-$(nproc)}

stages=()
stage_start=$SECONDS
# stage <name>: ends the stage running (if any) and starts the next.
stage() {
  if [[ -n "${stage_name:-}" ]]; then
    stages+=("$(printf '%-10s %4ds' "$stage_name" $((SECONDS - stage_start)))")
    echo "== $stage_name: $((SECONDS - stage_start))s"
  fi
  stage_name=${1:-}
  stage_start=$SECONDS
}
report() {
  stage
  printf '== stage times:\n'
  printf '   %s\n' "${stages[@]}"
}
trap report EXIT

stage setup
bash tools/setup.sh
stage format
bash tools/format.sh
stage configure
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_SANITIZE=ON \
  -DQUELT_WERROR=ON
stage build
cmake --build "$build" -j "$jobs"
stage linkcheck
bash tools/linkcheck.sh "$build"
stage tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"
# Every fuzz target briefly, from its corpus (a crash fails the run): tools/fuzz.sh.
FUZZ_SECONDS=${FUZZ_SECONDS:-3} bash tools/fuzz.sh
