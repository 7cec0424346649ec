#!/usr/bin/env bash
# The attack tests of cmd/quelt-zavazadira/attack at full size, on a Release build (run by hand;
# figures for the README):
#
#   bench/attack/run.sh [BUILD_DIR] [FAMILY...]
#
# Builds BUILD_DIR (default build/attack-release: Release, tests on, no sanitizer) when it is
# missing, then runs each family's test program (streams amplification websocket slots reset
# tls auth crash quadratic smuggling slowbody capstarve reload loginject; all by default) with
# QUELT_ATTACK_FULL_SIZE=1: 60 x 100 held streams against the default call budget, 4 x 100 streams of 4 KiB gzip messages
# inflating to 4 MiB, a WebSocket frame claiming 2^62 bytes followed by up to 1 GiB, 20 deflate
# bombs of 64 MiB each, 30 s of rapid resets, the daemon under a 1.2 GB address-space cap,
# InfluxDB writes of a line of 100,000 descending fields, a 25 MiB line of 2 M keys and a 25 MiB
# body whose client hangs up (each answered, or its work stopped, within a second), 20 rounds of
# the write API's framing cases, and 30 s of six 25 MiB uploads trickling a byte a second, each
# re-opened as soon as it is ended, and 1,024 silent sockets re-opened at the default caps of
# the gRPC port, the write API and the metrics address beside 56 new connections to each at 2 a
# second (each within 2 s), a key-pair rotation checked on every door, and injected log lines.
# The programs start
# their own InfluxDB. Prints, per family, the lines each program reports (what was refused, the
# peak threads, resident memory and descriptors that held) and whether its checks passed; the
# exit status is 1 when any family failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/attack-release}
shift || true
families=("$@")
[[ ${#families[@]} -gt 0 ]] ||
  families=(streams amplification websocket slots reset tls auth crash quadratic smuggling slowbody capstarve reload loginject)

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_SANITIZE=OFF \
    -DQUELT_TESTS=ON >/dev/null
fi
targets=()
for f in "${families[@]}"; do targets+=("cmd_quelt-zavazadira_attack_${f}_test"); done
cmake --build "$build" -j "${JOBS:-6}" -t quelt-zavazadira "${targets[@]}" >/dev/null

failed=0
for f in "${families[@]}"; do
  out=$(mktemp)
  status=passed
  QUELT_ATTACK_FULL_SIZE=1 "$build/cmd/quelt-zavazadira/attack/cmd_quelt-zavazadira_attack_${f}_test" \
    >"$out" 2>&1 || { status=FAILED; failed=1; }
  echo "== $f: $status"
  # The figures the programs print, and the checks that failed.
  grep -E '(before:|peak:|held|refused|streams reset|served in|served within|bombs|payload|Failure|Expected|actual|Which is)' "$out" |
    grep -vE '^\[' | sed 's/^/  /' || true
  rm -f "$out"
done
exit "$failed"
