#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 (ASan + UBSan) and runs each for
# FUZZ_SECONDS seconds (default 10), one after the other, from its seed corpus in
# fuzz/corpus/<target>/. Prints each target's executions and coverage (libFuzzer's final
# stats). A crash, hang, leak or out-of-memory stops that target: its input is kept under
# $FUZZ_OUT/<target>/ and its path printed, the other targets still run, and the script exits 1.
#
#   FUZZ_SECONDS=600 bash tools/fuzz.sh                  # every target, 10 minutes each
#   FUZZ_TARGETS="spool address" bash tools/fuzz.sh      # some of them
#   bash tools/fuzz.sh fuzz/corpus/spool/regress-1       # replay inputs, no fuzzing
#   FUZZ_BUILD=0 FUZZ_TARGETS=spool bash tools/fuzz.sh   # without building first
#
# The inputs a run finds are kept in $FUZZ_BUILD_DIR/corpus/<target>/, so that the next run goes
# on from them; the seed corpus in the tree is only read.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-10}
out=${FUZZ_OUT:-$build/findings}
jobs=${FUZZ_JOBS:-$(nproc)}
all=(point_decoder line_protocol http_server websocket snappy_framing remote_write spool address otlp)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"

# FUZZ_BUILD=0 runs what was built (two runs at once must not configure one folder together).
if [[ ${FUZZ_BUILD:-1} != 0 ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELT_FUZZ=ON -DQUELT_TESTS=OFF -DQUELT_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target quelt_fuzz
fi

# Scratch space of the targets (the spool's segment files): memory-backed, removed at the end.
scratch=$(mktemp -d "$( [[ -w /dev/shm ]] && echo /dev/shm || echo /tmp )/quelt-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Replaying given inputs: each through the target named by its folder in fuzz/corpus/.
if (($#)); then
  status=0
  for input in "$@"; do
    t=$(basename "$(dirname "$input")")
    echo "== $t: $input"
    "$build/fuzz/fuzz_$t" "$input" || status=1
  done
  exit $status
fi

failed=()
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/$t
  work=$build/corpus/$t
  mkdir -p "$work" "$out/$t"
  log=$build/fuzz-$t.log
  echo "== $t: $seconds s"
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$out/$t/" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 || true)
  echo "   executions ${execs:-?} (${rate:-?}/s), ${cov:-cov: ?}, ${corp:-corp: ?}"
  if ((rc != 0)); then
    grep -E 'ERROR|SUMMARY|fuzz check failed|panic:' "$log" | head -5 | sed 's/^/   /' || true
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "   FAILED (exit $rc): input ${artifact:-not written}; log $log"
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no crash"
