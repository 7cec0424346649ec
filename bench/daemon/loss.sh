#!/usr/bin/env bash
# Loss accounting of the daemon under load, against a real InfluxDB (run by hand).
#
#   bench/daemon/loss.sh BUILD_DIR [load|outage|both|steady|kill]
#
# load (the default): CLIENTS load-generator clients (16) stream POINTS points (1,000,000) in
# all, each with its own timestamp, to a daemon with -max-buffer-size SIZE (5000) and
# -flush-interval INTERVAL (1s), at RATE points/s (0: as fast as they can). After SIGINT and the
# daemon's exit, the points in InfluxDB must equal the points acknowledged minus the points
# discarded ("Discarding buffer (size N)", only when the queue of -buffer-memory bytes is full)
# and failed (refused by InfluxDB), exactly.
#
# outage: the same clients stream at OUTAGE_RATE (50000 points/s); after 5 s InfluxDB is frozen
# (SIGSTOP: writes hang until -influxdb-timeout 2s), after 10 s it is killed, after 11 s started
# again on the same port and data. The daemon must keep accepting (every call ends OK), retry the
# batch that failed and log it ("retrying"), stay within its buffer memory (its resident memory
# is sampled), and write everything once InfluxDB is back ("written after N retries"). A batch
# InfluxDB stored just before it froze may be written twice: every point has its own timestamp,
# so it is stored once and the accounting stays exact.
#
# steady: the daemon with its defaults, CLIENTS clients at STEADY_RATE (100,000) points/s for
# STEADY_SECONDS (60), then SIGINT. When InfluxDB's own direct rate (direct_writer, measured
# first on the same instance) is below twice STEADY_RATE, the rate is half the direct rate. Every
# acknowledged point must be stored: nothing discarded, nothing failed. Reports the daemon's peak
# resident memory and the most bytes its queue held.
#
# kill: the daemon with its defaults, clients at KILL_RATE (20,000) points/s for KILL_SECONDS
# (40); after 10 s InfluxDB is killed (SIGKILL), 10 s later started again on the same data.
# Every acknowledged point must be stored; the log must show the retries and the recovery.
#
# Every mode also reads the daemon's closing "Delivery: accepted ... points; ..." line: the
# accepted points must equal the acknowledged ones, and stored = acknowledged - discarded -
# failed, exactly (a batch written twice after a retry is stored once: every point has its own
# timestamp).
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: loss.sh BUILD_DIR [load|outage|both|steady|kill]}
mode=${2:-load}
. "$(dirname "$0")/lib.sh"

clients=${CLIENTS:-16}
points=${POINTS:-1000000}
size=${SIZE:-5000}
interval=${INTERVAL:-1s}
status=0

# delivery_figures LOG: "accepted written failed discarded retries peak_bytes" from the daemon's
# closing "Delivery:" line, or nothing when it has none.
delivery_figures() {
  sed -n 's/.*Delivery: accepted \([0-9]*\) points; written \([0-9]*\) points in [0-9]* batches; failed \([0-9]*\) points in [0-9]* batches; discarded \([0-9]*\) points in [0-9]* batches; \([0-9]*\) retries; at most \([0-9]*\) bytes queued.*/\1 \2 \3 \4 \5 \6/p' \
    "$1" | tail -n 1
}

# check_delivery NAME LOG LOADGEN_LINE STORED [lossless]: the accounting of the "Delivery:" line;
# with lossless, nothing may have been discarded or failed either.
check_delivery() {
  local name=$1 log=$2 line=$3 stored=$4 lossless=${5:-}
  local acked figures accepted written failed discarded retries peak
  acked=$(acknowledged "$line")
  figures=$(delivery_figures "$log")
  [[ -n $figures ]] || { echo "$name: no \"Delivery:\" line in the daemon's log" >&2; status=1; return; }
  read -r accepted written failed discarded retries peak <<<"$figures"
  echo "$name: acknowledged $acked, accepted $accepted, written $written, failed $failed," \
    "discarded $discarded, $retries retries, at most $peak bytes queued; stored $stored"
  if (($(discarded_points "$log") != discarded)); then
    echo "$name: MISMATCH: the \"Discarding buffer\" lines count $(discarded_points "$log") points" >&2
    status=1
  elif ((accepted != acked)); then
    echo "$name: MISMATCH: accepted - acknowledged = $((accepted - acked))" >&2
    status=1
  elif ((stored != acked - discarded - failed)); then
    echo "$name: MISMATCH: stored - (acknowledged - discarded - failed) = $((stored - acked + discarded + failed))" >&2
    status=1
  elif [[ -n $lossless ]] && ((discarded + failed > 0)); then
    echo "$name: LOSS: $discarded discarded and $failed failed points" >&2
    status=1
  else
    echo "$name: OK: stored = acknowledged - discarded - failed${lossless:+ = acknowledged}"
  fi
}

# sample_rss FILE: the daemon's resident memory every 0.1 s, into FILE, while it runs.
sample_rss() {
  ( while kill -0 "$daemon_pid" 2>/dev/null; do
      echo "$(date +%s.%N) $(rss_kb "$daemon_pid" 2>/dev/null || echo 0)"
      sleep 0.1
    done ) >"$1" &
}
peak_of() { awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$1"; }

run_steady() {
  start_influx steady
  local log=$work/steady.log rss=$work/steady.rss line direct rate seconds stored peak
  create_db "$influx_addr" bench_direct
  line=$("$direct_bin" --influxdb "$influx_addr" --database bench_direct \
    --message-file "$work/point.bin" --points 1000000 --batch 2048)
  echo "steady: $line"
  direct=$(sed -n 's/.*s: \([0-9]*\) points\/s.*/\1/p' <<<"$line")
  rate=${STEADY_RATE:-100000}
  ((direct >= 2 * rate)) || rate=$((direct / 2))
  seconds=${STEADY_SECONDS:-60}
  start_daemon "$log" -influxdb-address "$influx_addr"
  sample_rss "$rss"
  line=$(loadgen_run steady --messages $((rate * seconds)) --connections "$clients" \
    --streams "$clients" --rate "$rate" --pid "$daemon_pid") || status=1
  echo "$line"
  stop_daemon
  ((daemon_rc == 0)) || { echo "steady: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  peak=$(peak_of "$rss")
  echo "steady: defaults, $rate points/s for $seconds s (direct rate $direct points/s);" \
    "daemon peak RSS $((peak / 1024)) MiB"
  check_delivery steady "$log" "$line" "$stored" lossless
}

run_kill() {
  start_influx kill
  local d=$work/influx-kill log=$work/kill.log out=$work/kill.loadgen rss=$work/kill.rss
  local port=${influx_addr##*:} rate=${KILL_RATE:-20000} seconds=${KILL_SECONDS:-40} lg line stored
  start_daemon "$log" -influxdb-address "$influx_addr"
  sample_rss "$rss"
  loadgen_run kill --messages $((rate * seconds)) --connections "$clients" --streams "$clients" \
    --rate "$rate" --pid "$daemon_pid" >"$out" &
  lg=$!
  sleep 10
  kill -KILL "$influx_pid"
  echo "kill: InfluxDB killed at 10 s with $(grep -c 'retrying' "$log" || true) retried batches so far"
  sleep 10
  restart_influx "$d" "$port"
  echo "kill: InfluxDB back at 20 s"
  wait "$lg" || status=1
  line=$(<"$out")
  echo "$line"
  stop_daemon
  ((daemon_rc == 0)) || { echo "kill: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  echo "kill: $rate points/s for $seconds s; daemon peak RSS $(($(peak_of "$rss") / 1024)) MiB"
  echo "kill: the failures and the recovery in the log:"
  { grep -m 2 'retrying' "$log"; grep -m 2 'written after' "$log"; } | cut -c 1-200 | sed 's/^/  /'
  grep -q 'written after' "$log" || { echo "kill: no recovery in the log" >&2; status=1; }
  check_delivery kill "$log" "$line" "$stored" lossless
}

run_load() {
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
  check_delivery load "$log" "$line" "$stored"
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
  start_influx outage
  local d=$work/influx-outage log=$work/outage.log out=$work/outage.loadgen rss=$work/rss
  local port=${influx_addr##*:} line stored lg before after base peak
  start_daemon "$log" -influxdb-address "$influx_addr" -max-buffer-size "$size" \
    -flush-interval "$interval" -influxdb-timeout 2s
  sample_rss "$rss"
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
  peak=$(peak_of "$rss")
  echo "outage: daemon RSS before the outage $base KiB, peak $peak KiB" \
    "(+$(((peak - base) / 1024)) MiB; the queue holds at most -buffer-memory, 64 MiB)"
  echo "outage: $(grep -c 'retrying' "$log" || true) retried batches," \
    "$(discard_count "$log") \"Discarding buffer\" lines"
  grep -q 'written after' "$log" || { echo "outage: no recovery in the log" >&2; status=1; }
  echo "outage: points in InfluxDB when it came back $before, when the load ended $after," \
    "after the daemon's exit $stored"
  ((after > before)) || { echo "outage: writes did not resume" >&2; status=1; }
  echo "outage: the failures and the recovery in the log:"
  { grep -m 1 'retrying' "$log"; grep -m 1 'written after' "$log"
    grep -m 1 'Discarding buffer' "$log" || true; } |
    cut -c 1-200 | sed 's/^/  /'
  check_delivery outage "$log" "$line" "$stored"
}

case $mode in
  load) run_load ;;
  outage) run_outage ;;
  both) run_load; run_outage ;;
  steady) run_steady ;;
  kill) run_kill ;;
  *) die "unknown mode $mode" ;;
esac
exit "$status"
