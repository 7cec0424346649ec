#!/bin/bash
# Streams the same load to our gRPC server and to the gRPC C++ async server in one run, the two
# alternating for ROUNDS rounds, and prints each round and the ratios of the medians.
#
#   bench/loadgen/compare.sh BUILD_DIR [loadgen options...]
#   ROUNDS=3 bench/loadgen/compare.sh build/rel --messages 4000000 --connections 8 --streams 8
#
# BUILD_DIR is a build with -DQUELT_BENCH=ON (Release) holding bench/loadgen/{loadgen,
# grpcpp_server,quelt_server}. The servers listen on free loopback ports with a throw-away key.
# OURS and BASELINE name other server programs of that folder (metricsdb_server and
# metricsdb_grpcpp_server for the metrics service).
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [loadgen options...]}
shift
rounds=${ROUNDS:-3}
bin=$build/bench/loadgen
dir=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

# start NAME PROGRAM: starts a server, sets $addr and $pid.
start() {
  "$2" --cert "$dir/cert.pem" --key "$dir/key.pem" >"$dir/$1.out" 2>&1 &
  pid=$!
  pids="$pids $pid"
  for _ in $(seq 100); do
    addr=$(sed -n 's/^listening on //p' "$dir/$1.out")
    [ -n "$addr" ] && return 0
    sleep 0.1
  done
  echo "$1 did not start:" >&2
  cat "$dir/$1.out" >&2
  exit 1
}
start ours "$bin/${OURS:-quelt_server}"
ours_addr=$addr ours_pid=$pid
start grpcpp "$bin/${BASELINE:-grpcpp_server}"
grpcpp_addr=$addr grpcpp_pid=$pid

for r in $(seq "$rounds"); do
  "$bin/loadgen" --target "$ours_addr" --pid "$ours_pid" --ca "$dir/cert.pem" --label ours "$@" |
    tee -a "$dir/results"
  "$bin/loadgen" --target "$grpcpp_addr" --pid "$grpcpp_pid" --ca "$dir/cert.pem" \
    --label grpcpp "$@" | tee -a "$dir/results"
done

# Medians of messages/s and of server CPU per message, then ours/grpcpp.
awk '
  { rate[$1] = rate[$1] " " $7; cpu[$1] = cpu[$1] " " $11 }
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    ro = median(rate["ours:"]); rg = median(rate["grpcpp:"])
    co = median(cpu["ours:"]); cg = median(cpu["grpcpp:"])
    printf "median ours:   %.0f messages/s, %.3f us server CPU/message\n", ro, co
    printf "median grpcpp: %.0f messages/s, %.3f us server CPU/message\n", rg, cg
    printf "ratio ours/grpcpp: throughput %.2fx, server CPU per message %.2fx\n", ro / rg, co / cg
  }' "$dir/results"
