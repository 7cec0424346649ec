#!/usr/bin/env bash
# The InfluxDB-compatible endpoint against InfluxDB's own /write (run by hand; figures for the
# README):
#
#   bench/influxapi/bench.sh BUILD_DIR
#
# One run on one real InfluxDB: LINES (1,000,000) lines of the typical point in bodies of BATCH
# (5000) lines, each line with a timestamp of its own, posted by influx_writer over 1 and then 8
# keep-alive connections
#   - straight to InfluxDB's /write (plain HTTP), a fresh database each time;
#   - to the daemon's endpoint (plain HTTP on loopback, then HTTPS), -buffer-memory 1GiB so that
#     nothing is discarded, in front of the same InfluxDB: the lines accepted per second (204
#     answers; the daemon buffers), the daemon's CPU time per line while accepting, and after
#     SIGINT (the queue drained into InfluxDB) the lines InfluxDB stored.
#
# With API=v2 the daemon is sent the same bodies through InfluxDB 2.x's /api/v2/write instead of
# /write; SCHEMES (default "http https")
# and CONNECTIONS (default "1 8") narrow the runs.
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR}
. "$(dirname "$0")/../daemon/lib.sh"
writer_bin=$build/bench/influxapi/influx_writer
[[ -x $writer_bin ]] || die "missing $writer_bin: build $build with -DQUELT_BENCH=ON"
lines=${LINES:-1000000}
batch=${BATCH:-5000}
api=${API:-v1}
schemes=${SCHEMES:-http https}
connections=${CONNECTIONS:-1 8}
measurement=cpu.usage
field=user

start_influx bench
n=0
for conns in $connections; do
  n=$((n + 1))
  create_db "$influx_addr" "direct$n"
  echo "InfluxDB /write, $conns connections: $("$writer_bin" --url "http://$influx_addr/write?db=direct$n" \
    --lines "$lines" --batch "$batch" --connections "$conns")"
  echo "  stored: $(influx_count "$influx_addr" "direct$n")"
done

for scheme in $schemes; do
  for conns in $connections; do
    n=$((n + 1))
    db=api$n
    create_db "$influx_addr" "$db"
    port=$(free_port)
    extra=()
    [[ $scheme == http ]] && extra=(-influxdb-listen-plaintext)
    start_daemon "$work/$db.log" -influxdb-address "$influx_addr" -influxdb-database "$db" \
      -influxdb-listen-address "127.0.0.1:$port" "${extra[@]}" -buffer-memory 1GiB \
      -max-buffer-size 5000
    target="/write?db=$db"
    [[ $api == v2 ]] && target="/api/v2/write?bucket=$db"
    line=$("$writer_bin" --url "$scheme://localhost:$port$target" --cacert "$work/cert.pem" \
      --lines "$lines" --batch "$batch" --connections "$conns" --pid "$daemon_pid")
    echo "daemon ($scheme, $api), $conns connections: $line"
    t0=$(date +%s.%N)
    stop_daemon
    t1=$(date +%s.%N)
    echo "  stored: $(influx_count "$influx_addr" "$db") ($(discarded_points "$work/$db.log") discarded;" \
      "the drain after the last answer took $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}') s;" \
      "exit status $daemon_rc)"
  done
done
