#!/usr/bin/env bash
# OpenTelemetry metrics export throughput through the daemon's gRPC door (run by hand; figures
# for the README):
#
#   bench/otlp/bench.sh BUILD_DIR
#
# The daemon in front of fake_influxdb (which answers every write at once), and otlp_load's
# THREADS (8) threads, each on its own TLS connection, calling MetricsService/Export with
# requests of PER_REQUEST (100 and 1000) gauge points until POINTS (2,000,000) points were sent;
# ROUNDS (3) rounds of each size. Prints each round's line (points/s, the daemon's CPU time per
# point) and the median of each size.
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR}
. "$(dirname "$0")/../daemon/lib.sh"
load_bin=$build/bench/otlp/otlp_load
[[ -x $load_bin ]] || die "missing $load_bin: build $build with -DQUELT_BENCH=ON"

median() { sort -g | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

"$fake_bin" >"$work/fake.out" &
pids+=("$!")
for ((i = 0; i < 300; i++)); do
  fake_addr=$(sed -n 's/^listening on //p' "$work/fake.out")
  [[ -n $fake_addr ]] && break
  sleep 0.01
done
[[ -n $fake_addr ]] || die "fake_influxdb did not start"

for size in ${PER_REQUEST:-100 1000}; do
  : >"$work/rates" ; : >"$work/cpus"
  for ((r = 1; r <= ${ROUNDS:-3}; r++)); do
    start_daemon "$work/daemon.log" -influxdb-address "$fake_addr" -max-buffer-size 5000
    line=$("$load_bin" --target "$daemon_addr" --ca "$work/cert.pem" --points "${POINTS:-2000000}" \
      --per-request "$size" --threads "${THREADS:-8}" --pid "$daemon_pid" --label "round $r, $size points/request") ||
      { echo "$line"; cat "$work/daemon.log" >&2; die "the load failed"; }
    stop_daemon
    echo "$line"
    sed -n 's/.*s: \([0-9]*\) points\/s.*/\1/p' <<<"$line" >>"$work/rates"
    sed -n 's/.*server CPU \([0-9]*\) ns\/point.*/\1/p' <<<"$line" >>"$work/cpus"
  done
  echo "$size points/request: median $(median <"$work/rates") points/s, $(median <"$work/cpus") ns of daemon CPU per point"
done
