#!/usr/bin/env bash
# Loss accounting of the daemon under load, against a real InfluxDB (run by hand).
#
#   bench/daemon/loss.sh BUILD_DIR [load|outage|both]
#
# load (the default): CLIENTS load-generator clients (16) stream POINTS points (1,000,000) in
# all, each with its own timestamp, to a daemon with -max-buffer-size SIZE (5000) and
# -flush-interval INTERVAL (1s), at RATE points/s (0: as fast as they can). After SIGINT and the
# daemon's exit, the points in InfluxDB must equal the points acknowledged minus the points of
# the logged discards ("Discarding buffer (size N)") and of the failed batches ("Error
# submitting buffer: ..."), exactly. At a rate InfluxDB keeps up with, nothing is discarded and
# the two counts are equal.
#
# outage: the same clients stream at OUTAGE_RATE (50000 points/s); after 5 s InfluxDB is frozen
# (SIGSTOP: writes hang until -influxdb-timeout 2s), after 10 s it is killed, after 11 s started
# again on the same port and data. The daemon must keep accepting (every call ends OK), log both
# "Error submitting buffer" and "Discarding buffer", stay within four lists of points (its
# resident memory is sampled), and write again once InfluxDB is back. Ticks are switched off
# (-flush-interval 1h) and POINTS is a multiple of SIZE, so every list holds exactly SIZE points
# and the accounting is exact again, up to the one batch that was in InfluxDB's hands when it
# froze: its client timed out, but InfluxDB may have stored it before.
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: loss.sh BUILD_DIR [load|outage|both]}
mode=${2:-load}
. "$(dirname "$0")/lib.sh"

clients=${CLIENTS:-16}
points=${POINTS:-1000000}
size=${SIZE:-5000}
interval=${INTERVAL:-1s}
status=0

# check_accounting NAME LOG LOADGEN_LINE STORED [IN_DOUBT_POINTS]
check_accounting() {
  local name=$1 log=$2 line=$3 stored=$4 doubt=${5:-0}
  local acked discarded discards errors expected
  acked=$(acknowledged "$line")
  discarded=$(discarded_points "$log")
  discards=$(discard_count "$log")
  errors=$(failed_batches "$log")
  # A failed batch's size is not in its log line: it is SIZE when every list is full (outage
  # mode); otherwise the run must have none for the count to be exact.
  local failed=$((errors * size))
  expected=$((acked - discarded - failed))
  echo "$name: acknowledged $acked, discarded $discarded points in $discards lists," \
    "$errors failed batches ($failed points), expected in InfluxDB $expected, stored $stored"
  if ((errors > 0 && interval_ticks)); then
    echo "$name: INCONCLUSIVE: failed batches of unknown size" >&2
    status=1
  elif ((stored == expected)); then
    echo "$name: OK: stored = acknowledged - discarded - failed"
  elif ((doubt > 0 && stored == expected + doubt)); then
    echo "$name: OK: stored = acknowledged - discarded - failed + the batch in flight when InfluxDB froze"
  else
    echo "$name: MISMATCH: stored - expected = $((stored - expected))" >&2
    status=1
  fi
}

run_load() {
  interval_ticks=1
  start_influx load
  local log=$work/load.log line stored
  start_daemon "$log" -influxdb-address "$influx_addr" -max-buffer-size "$size" \
    -flush-interval "$interval"
  line=$(loadgen_run load --messages "$points" --connections "$clients" --streams "$clients" \
    --rate "${RATE:-0}" --pid "$daemon_pid") || status=1
  echo "$line"
  stop_daemon
  ((daemon_rc == 0)) || { echo "load: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  echo "load: -max-buffer-size $size -flush-interval $interval, rate ${RATE:-0} (0: unpaced)"
  check_accounting load "$log" "$line" "$stored"
}

# restart_influx DIR PORT: influxd again on the same data, its HTTP listener on PORT.
restart_influx() {
  local d=$1 port=$2 i
  awk -v port="$port" '/^\[http\]/ {http = 1} http && /bind-address/ {$0 = "  bind-address = \"127.0.0.1:" port "\""} {print}' \
    "$d/influxdb.conf" >"$d/influxdb-fixed.conf"
  setsid influxd run -config "$d/influxdb-fixed.conf" </dev/null >>"$d/influxd.log" 2>&1 &
  echo $! >"$d/pid"
  for ((i = 0; i < 400; i++)); do
    http GET "127.0.0.1:$port" /ping >/dev/null 2>&1 && [[ $http_status == 204 ]] && return 0
    sleep 0.05
  done
  die "influxd did not come back on port $port"
}

run_outage() {
  interval_ticks=0
  ((points % size == 0)) || die "POINTS must be a multiple of SIZE for the outage run"
  start_influx outage
  local d=$work/influx-outage log=$work/outage.log out=$work/outage.loadgen rss=$work/rss
  local port=${influx_addr##*:} line stored lg before after base peak
  start_daemon "$log" -influxdb-address "$influx_addr" -max-buffer-size "$size" \
    -flush-interval 1h -influxdb-timeout 2s
  ( while kill -0 "$daemon_pid" 2>/dev/null; do
      echo "$(date +%s.%N) $(rss_kb "$daemon_pid" 2>/dev/null || echo 0)"
      sleep 0.1
    done ) >"$rss" &
  loadgen_run outage --messages "$points" --connections "$clients" --streams "$clients" \
    --rate "${OUTAGE_RATE:-50000}" --pid "$daemon_pid" >"$out" &
  lg=$!
  sleep 4.9
  base=$(rss_kb "$daemon_pid")
  sleep 0.1
  kill -STOP "$influx_pid"
  echo "outage: InfluxDB frozen at 5 s (daemon RSS $base KiB)"
  sleep 5
  kill -KILL "$influx_pid"
  sleep 1
  restart_influx "$d" "$port"
  before=$(influx_count "$influx_addr")
  echo "outage: InfluxDB back at 11 s with $before points"
  wait "$lg" || status=1
  line=$(<"$out")
  echo "$line"
  after=$(influx_count "$influx_addr")
  stop_daemon
  ((daemon_rc == 0)) || { echo "outage: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  peak=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$rss")
  echo "outage: daemon RSS before the outage $base KiB, peak $peak KiB" \
    "(+$(((peak - base) / 1024)) MiB; four lists of $size points)"
  local errors discards
  errors=$(failed_batches "$log")
  discards=$(discard_count "$log")
  echo "outage: $errors \"Error submitting buffer\" lines, $discards \"Discarding buffer\" lines"
  ((errors > 0 && discards > 0)) || { echo "outage: expected both log lines" >&2; status=1; }
  echo "outage: points in InfluxDB when it came back $before, when the load ended $after," \
    "after the daemon's exit $stored"
  ((after > before)) || { echo "outage: writes did not resume" >&2; status=1; }
  echo "outage: the first of each in the log:"
  { grep -m 1 'Discarding buffer' "$log"; grep -m 1 'Error submitting buffer' "$log"; } |
    cut -c 1-200 | sed 's/^/  /'
  check_accounting outage "$log" "$line" "$stored" "$size"
}

case $mode in
  load) run_load ;;
  outage) run_outage ;;
  both) run_load; run_outage ;;
  *) die "unknown mode $mode" ;;
esac
exit "$status"
