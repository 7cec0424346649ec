#!/usr/bin/env bash
# Loss accounting of the daemon under load, against a real InfluxDB (run by hand).
#
#   bench/daemon/loss.sh BUILD_DIR [load|outage|both|steady|kill|spool-kill|spool-outage|spool-full|spool|spool-rate]
#
# load (the default): CLIENTS load-generator clients (16) stream POINTS points (1,000,000) in
# all, each with its own timestamp, to a daemon with -max-buffer-size SIZE (5000),
# -flush-interval INTERVAL (1s) and -queue-full QUEUE_FULL (refuse), at RATE points/s (0: as fast
# as they can). After SIGINT and the daemon's exit, the points in InfluxDB must equal the points
# accepted minus the points discarded ("Discarding buffer (size N)", only with -queue-full
# discard when the queue of -buffer-memory bytes is full) and failed (refused by InfluxDB),
# exactly; with refuse, streams that outrun InfluxDB end "queue full".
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
# The spool modes run the daemon with -spool-dir (a folder in the work directory), where OK means
# "synced to disk":
#
# spool-kill: back-to-back runs of 1 s of clients at SPOOL_KILL_RATE (50,000) points/s; after
# 10 s the daemon is killed (SIGKILL), then started again on the same spool with no load. Every
# point acknowledged before the kill must be in InfluxDB (counted distinct: a point written twice
# is stored once), and the restarted daemon's spool must drain.
#
# spool-outage: clients at SPOOL_OUTAGE_RATE (20,000) points/s for SPOOL_OUTAGE_SECONDS (150);
# after 10 s InfluxDB is killed, SPOOL_OUTAGE_DOWN (120) s later started again on the same data.
# Every call must end OK, every acknowledged point be stored, and the spool drain after.
#
# spool-full: -spool-max-size SPOOL_FULL_SIZE (64MiB) with InfluxDB frozen (SIGSTOP) while clients
# send at 20,000 points/s in runs of 1 s: calls must end with RESOURCE_EXHAUSTED "spool full" once
# it is full; then InfluxDB resumes, and every acknowledged point must be stored.
#
# spool-rate: the daemon with its defaults and then with a spool, the same CLIENTS clients at
# SPOOL_RATE (100,000) points/s for SPOOL_SECONDS (20) each (half InfluxDB's direct rate when that
# is below twice SPOOL_RATE, unless SPOOL_RATE_EXACT is set): the points stored per second (from the first point sent to the
# daemon's exit) with the spool against memory mode, the peak resident memory of each, and the
# spool's syncs per second.
#
# Every mode also reads the daemon's closing "Delivery: accepted ... points; ..." line: the
# accepted points must equal the acknowledged ones, and stored = acknowledged - discarded -
# failed, exactly (a batch written twice after a retry is stored once: every point has its own
# timestamp). When calls were refused for room (a full queue or spool: "; refused Q points for
# want of room"), the runs those calls had handed over before the refusal are accepted too:
# then accepted >= acknowledged, and stored = accepted - discarded - failed, exactly.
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

# refused_for_room LOG: the points the closing "Delivery:" line counts as refused for want of
# room (0 when it names none).
refused_for_room() {
  sed -n 's/.*Delivery: .*; refused \([0-9]*\) points for want of room.*/\1/p' "$1" | tail -n 1 |
    awk '{print $1 + 0} END {if (NR == 0) print 0}'
}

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
  local acked figures accepted written failed discarded retries peak refused
  acked=$(acknowledged "$line")
  figures=$(delivery_figures "$log")
  [[ -n $figures ]] || { echo "$name: no \"Delivery:\" line in the daemon's log" >&2; status=1; return; }
  read -r accepted written failed discarded retries peak <<<"$figures"
  refused=$(refused_for_room "$log")
  echo "$name: acknowledged $acked, accepted $accepted, written $written, failed $failed," \
    "discarded $discarded, $retries retries, at most $peak bytes queued, refused for room" \
    "$refused; stored $stored"
  if (($(discarded_points "$log") != discarded)); then
    echo "$name: MISMATCH: the \"Discarding buffer\" lines count $(discarded_points "$log") points" >&2
    status=1
  elif ((refused == 0 && accepted != acked)) || ((accepted < acked)); then
    echo "$name: MISMATCH: accepted - acknowledged = $((accepted - acked))" >&2
    status=1
  elif ((stored != accepted - discarded - failed)); then
    echo "$name: MISMATCH: stored - (accepted - discarded - failed) = $((stored - accepted + discarded + failed))" >&2
    status=1
  elif [[ -n $lossless ]] && ((discarded + failed > 0)); then
    echo "$name: LOSS: $discarded discarded and $failed failed points" >&2
    status=1
  else
    echo "$name: OK: stored = accepted - discarded - failed${lossless:+ = acknowledged}"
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

# spool_figures LOG: "replayed left_points left_bytes" from the daemon's closing "Delivery:" line.
spool_figures() {
  sed -n 's/.*Delivery: .*; replayed \([0-9]*\) points from the spool; \([0-9]*\) points (\([0-9]*\) bytes) left in it.*/\1 \2 \3/p' \
    "$1" | tail -n 1
}

# check_spool NAME LOG ACKED STORED: with a spool, every acknowledged point is stored (a call cut
# by a kill or a refusal may have put some points in the spool too, so stored may be more), the
# daemon counted no loss, and its spool is empty at its exit.
check_spool() {
  local name=$1 log=$2 acked=$3 stored=$4 figures accepted written failed discarded retries peak
  local replayed left leftBytes
  figures=$(delivery_figures "$log")
  [[ -n $figures ]] || { echo "$name: no \"Delivery:\" line in the daemon's log" >&2; status=1; return; }
  read -r accepted written failed discarded retries peak <<<"$figures"
  read -r replayed left leftBytes <<<"$(spool_figures "$log")"
  echo "$name: acknowledged $acked; the last daemon accepted $accepted (replayed $replayed)," \
    "written $written, failed $failed, discarded $discarded, $retries retries;" \
    "$left points ($leftBytes bytes) left in the spool; stored $stored"
  if ((stored < acked)); then
    echo "$name: LOSS: $((acked - stored)) acknowledged points are not stored" >&2
    status=1
  elif ((failed + discarded > 0 || left > 0)); then
    echo "$name: MISMATCH: $failed failed, $discarded discarded, $left left in the spool" >&2
    status=1
  else
    echo "$name: OK: every acknowledged point is stored ($((stored - acked)) more from cut calls)"
  fi
}

# wait_stored HOSTPORT N LIMIT: waits until InfluxDB holds at least N points (LIMIT seconds).
wait_stored() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    (($(influx_count "$1") >= $2)) && return 0
    sleep 0.1
  done
  return 1
}

# spool_runs SECONDS RATE OUT: runs of 1 s of the clients at RATE, one after the other, for about
# SECONDS (until killed); each run's loadgen line is appended to OUT.
spool_runs() {
  local seconds=$1 rate=$2 out=$3 i
  for ((i = 0; i < seconds; i++)); do
    loadgen_run run$i --messages "$rate" --connections "$clients" --streams "$clients" \
      --rate "$rate" >>"$out" 2>>"$out.err" || true
  done
}
sum_acked() { sed -n 's/.*, \([0-9]*\) acknowledged$/\1/p' "$1" | awk '{s += $1} END {print s + 0}'; }

run_spool_kill() {
  start_influx spoolkill
  local spool=$work/spool-kill log=$work/spool-kill.log log2=$work/spool-kill2.log
  local out=$work/spool-kill.loadgen rss=$work/spool-kill.rss rate=${SPOOL_KILL_RATE:-50000}
  local runs acked stored
  start_daemon "$log" -influxdb-address "$influx_addr" -spool-dir "$spool"
  sample_rss "$rss"
  : >"$out"
  spool_runs 1000 "$rate" "$out" &
  runs=$!
  sleep 10
  kill -KILL "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  kill "$runs" 2>/dev/null || true
  wait "$runs" 2>/dev/null || true
  acked=$(sum_acked "$out")
  echo "spool-kill: $rate points/s in runs of 1 s; daemon killed at 10 s with $acked points" \
    "acknowledged, $(du -sb "$spool" | cut -f 1) bytes in the spool," \
    "$(influx_count "$influx_addr") points stored; peak RSS $(($(peak_of "$rss") / 1024)) MiB"
  start_daemon "$log2" -influxdb-address "$influx_addr" -spool-dir "$spool"
  grep -m 1 'replaying' "$log2" | cut -c 1-200 | sed 's/^/  /'
  wait_stored "$influx_addr" "$acked" 120 || echo "spool-kill: not all stored after 120 s" >&2
  stop_daemon
  ((daemon_rc == 0)) || { echo "spool-kill: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  check_spool spool-kill "$log2" "$acked" "$stored"
}

run_spool_outage() {
  start_influx spooloutage
  local d=$work/influx-spooloutage spool=$work/spool-outage log=$work/spool-outage.log
  local out=$work/spool-outage.loadgen rss=$work/spool-outage.rss port=${influx_addr##*:}
  local rate=${SPOOL_OUTAGE_RATE:-20000} seconds=${SPOOL_OUTAGE_SECONDS:-150}
  local down=${SPOOL_OUTAGE_DOWN:-120} lg line stored t0 drained
  start_daemon "$log" -influxdb-address "$influx_addr" -spool-dir "$spool"
  sample_rss "$rss"
  loadgen_run spool-outage --messages $((rate * seconds)) --connections "$clients" \
    --streams "$clients" --rate "$rate" --pid "$daemon_pid" >"$out" &
  lg=$!
  sleep 10
  kill -KILL "$influx_pid"
  echo "spool-outage: InfluxDB killed at 10 s"
  sleep "$down"
  echo "spool-outage: $(du -sb "$spool" | cut -f 1) bytes in the spool after $down s down;" \
    "peak RSS so far $(($(peak_of "$rss") / 1024)) MiB"
  restart_influx "$d" "$port"
  t0=$(date +%s.%N)
  echo "spool-outage: InfluxDB back at $((10 + down)) s"
  wait "$lg" || status=1
  line=$(<"$out")
  echo "$line"
  wait_stored "$influx_addr" "$(acknowledged "$line")" 300 || echo "spool-outage: not all stored after 300 s" >&2
  drained=$(awk -v t0="$t0" -v now="$(date +%s.%N)" 'BEGIN {printf "%.1f", now - t0}')
  echo "spool-outage: stored all acknowledged points $drained s after InfluxDB came back"
  stop_daemon
  ((daemon_rc == 0)) || { echo "spool-outage: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  echo "spool-outage: $rate points/s for $seconds s, InfluxDB down $down s;" \
    "daemon peak RSS $(($(peak_of "$rss") / 1024)) MiB"
  { grep -m 1 'retrying' "$log"; grep -m 1 'written after' "$log"; } | cut -c 1-200 | sed 's/^/  /'
  check_spool spool-outage "$log" "$(acknowledged "$line")" "$stored"
  check_delivery spool-outage "$log" "$line" "$stored" lossless
}

run_spool_full() {
  start_influx spoolfull
  local spool=$work/spool-full log=$work/spool-full.log out=$work/spool-full.loadgen
  local size=${SPOOL_FULL_SIZE:-64MiB} acked refused stored runs
  start_daemon "$log" -influxdb-address "$influx_addr" -spool-dir "$spool" \
    -spool-max-size "$size" -influxdb-timeout 2s
  kill -STOP "$influx_pid"
  : >"$out"
  spool_runs 1000 20000 "$out" &
  runs=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q 'spool full' "$out.err" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
  kill "$runs" 2>/dev/null || true
  wait "$runs" 2>/dev/null || true
  acked=$(sum_acked "$out")
  refused=$(grep -c 'code 8: spool full' "$out.err" || true)
  echo "spool-full: -spool-max-size $size: $refused streams refused with" \
    "\"$(grep -m 1 -o 'code 8: spool full' "$out.err" || echo none)\"; $acked points acknowledged;" \
    "$(du -sb "$spool" | cut -f 1) bytes in the spool"
  ((refused > 0)) || { echo "spool-full: no call was refused" >&2; status=1; }
  kill -CONT "$influx_pid"
  wait_stored "$influx_addr" "$acked" 300 || echo "spool-full: not all stored after 300 s" >&2
  stop_daemon
  ((daemon_rc == 0)) || { echo "spool-full: the daemon exited with status $daemon_rc" >&2; status=1; }
  stored=$(influx_count "$influx_addr")
  check_spool spool-full "$log" "$acked" "$stored"
}

run_spool_rate() {
  start_influx spoolrate
  local line direct rate seconds mode log rss t0 t1 before after elapsed stored_rate peak syncs
  local memory_rate=0
  create_db "$influx_addr" bench_direct
  line=$("$direct_bin" --influxdb "$influx_addr" --database bench_direct \
    --message-file "$work/point.bin" --points 1000000 --batch 2048)
  direct=$(sed -n 's/.*s: \([0-9]*\) points\/s.*/\1/p' <<<"$line")
  rate=${SPOOL_RATE:-100000}
  [[ -n ${SPOOL_RATE_EXACT:-} ]] || ((direct >= 2 * rate)) || rate=$((direct / 2))
  seconds=${SPOOL_SECONDS:-20}
  echo "spool-rate: InfluxDB's direct rate $direct points/s; offered $rate points/s for $seconds s"
  for mode in memory spool; do
    log=$work/rate-$mode.log rss=$work/rate-$mode.rss
    before=$(influx_count "$influx_addr")
    if [[ $mode == spool ]]; then
      start_daemon "$log" -influxdb-address "$influx_addr" -spool-dir "$work/spool-rate"
    else
      start_daemon "$log" -influxdb-address "$influx_addr"
    fi
    sample_rss "$rss"
    t0=$(date +%s.%N)
    line=$(loadgen_run "rate-$mode" --messages $((rate * seconds)) --connections "$clients" \
      --streams "$clients" --rate "$rate" --pid "$daemon_pid") || status=1
    stop_daemon
    t1=$(date +%s.%N)
    after=$(influx_count "$influx_addr")
    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
    stored_rate=$(awk -v n=$((after - before)) -v t="$elapsed" 'BEGIN {printf "%.0f", n / t}')
    peak=$(peak_of "$rss")
    syncs=$(sed -n 's/.*left in it; \([0-9]*\) syncs.*/\1/p' "$log" | tail -n 1)
    [[ -z $syncs ]] ||
      syncs="; $syncs syncs, $(awk -v n="$syncs" -v t="$elapsed" 'BEGIN {printf "%.0f", n / t}') a second"
    echo "spool-rate: $mode: $line"
    echo "spool-rate: $mode: $((after - before)) of $(acknowledged "$line") points stored in" \
      "$elapsed s: $stored_rate points/s; peak RSS $((peak / 1024)) MiB$syncs"
    ((after - before == $(acknowledged "$line"))) || { echo "spool-rate: $mode: LOSS" >&2; status=1; }
    if [[ $mode == memory ]]; then
      memory_rate=$stored_rate
    else
      echo "spool-rate: the spool's rate against memory mode's:" \
        "$(awk -v a="$stored_rate" -v b="$memory_rate" 'BEGIN {printf "%.2fx", a / b}')"
    fi
  done
}

run_load() {
  start_influx load
  local log=$work/load.log line stored full=${QUEUE_FULL:-refuse} refusedStreams
  start_daemon "$log" -influxdb-address "$influx_addr" -max-buffer-size "$size" \
    -flush-interval "$interval" -queue-full "$full"
  # Unpaced clients outrun InfluxDB: with -queue-full refuse their streams end "queue full"
  # (what a client retries), which is not a failure of the run.
  line=$(loadgen_run load --messages "$points" --connections "$clients" --streams "$clients" \
    --rate "${RATE:-0}" --pid "$daemon_pid" 2>"$work/load.err") ||
    { grep -v 'code 8: queue full' "$work/load.err" >&2 && status=1; }
  refusedStreams=$(grep -c 'code 8: queue full' "$work/load.err" || true)
  echo "$line"
  echo "load: -queue-full $full: $refusedStreams streams refused \"queue full\""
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
  spool-kill) run_spool_kill ;;
  spool-outage) run_spool_outage ;;
  spool-full) run_spool_full ;;
  spool) run_spool_kill; run_spool_full; run_spool_outage ;;
  spool-rate) run_spool_rate ;;
  *) die "unknown mode $mode" ;;
esac
exit "$status"
