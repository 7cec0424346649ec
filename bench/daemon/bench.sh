#!/usr/bin/env bash
# The daemon's benchmarks (run by hand; figures for the README):
#
#   bench/daemon/bench.sh BUILD_DIR [throughput|cpu|startup|memory|all]
#
# throughput: ROUNDS (3) rounds against one real InfluxDB, alternating. Each round first writes
#   POINTS (1,000,000) points as batches of 5000 straight to InfluxDB (direct_writer: the
#   daemon's InfluxDB writer, one batch at a time): the direct rate. Then CLIENTS (16)
#   load-generator clients stream the same points (each with its own timestamp) to a daemon
#   with -max-buffer-size 5000, paced at each of FRACTIONS (0.8 0.9 0.95 1.0) of the direct rate,
#   then SIGINT: the points InfluxDB stored per second (from the first point sent to the
#   daemon's exit) against the direct rate, and the points discarded (none when the daemon keeps
#   up). Last, the same flat out: the writer runs without pause and the buffer drops what it
#   cannot take.
# cpu: the daemon in front of fake_influxdb (answers every write at once), CPU_POINTS (2,000,000)
#   points at CPU_RATE points/s (0: as fast as they can); the daemon's CPU time per point.
# startup: STARTS (10) starts of the daemon, the time from exec to "Listening on" in its log.
# memory: the daemon's resident memory idle, and while 16 clients stream 100,000 points/s to a
#   real InfluxDB for 10 s, with the default buffer and with -max-buffer-size 50000
#   -flush-interval 1s.
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR [throughput|cpu|startup|memory|all]}
mode=${2:-all}
. "$(dirname "$0")/lib.sh"

clients=${CLIENTS:-16}
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# daemon_round NAME POINTS RATE: one daemon run into bench_daemon; sets run_rate (points stored
# per second, from the first point sent to the daemon's exit) and run_discarded.
daemon_round() {
  local name=$1 points=$2 rate=$3 log=$work/$1.log before after line elapsed t0 t1
  before=$(influx_count "$influx_addr" bench_daemon)
  start_daemon "$log" -influxdb-address "$influx_addr" -influxdb-database bench_daemon \
    -max-buffer-size 5000
  line=$(loadgen_run "$name" --messages "$points" --connections "$clients" --streams "$clients" \
    --rate "$rate")
  t0=$(now)
  stop_daemon
  t1=$(now)
  after=$(influx_count "$influx_addr" bench_daemon)
  elapsed=$(sed -n 's/.* messages in \([0-9.]*\) s.*/\1/p' <<<"$line")
  elapsed=$(awk -v a="$elapsed" -v b="$t0" -v c="$t1" 'BEGIN {print a + c - b}')
  run_rate=$(awk -v n=$((after - before)) -v t="$elapsed" 'BEGIN {printf "%.0f", n / t}')
  run_discarded=$(discarded_points "$log")
  echo "  $name: $((after - before)) of $(acknowledged "$line") points stored in ${elapsed}s:" \
    "$run_rate points/s; $run_discarded discarded; offered $(rate_of "$line") points/s;" \
    "exit status $daemon_rc"
}

throughput() {
  local rounds=${ROUNDS:-3} points=${POINTS:-1000000} fractions=${FRACTIONS:-0.8 0.9 0.95 1.0} r f
  start_influx bench
  create_db "$influx_addr" bench_daemon
  create_db "$influx_addr" bench_direct
  : >"$work/direct.rates"
  : >"$work/saturated.rates"
  : >"$work/paced"
  for ((r = 1; r <= rounds; r++)); do
    echo "round $r"
    local line direct
    line=$("$direct_bin" --influxdb "$influx_addr" --database bench_direct \
      --message-file "$work/point.bin" --points "$points" --batch 5000)
    direct=$(sed -n 's/.*s: \([0-9]*\) points\/s.*/\1/p' <<<"$line")
    echo "$direct" >>"$work/direct.rates"
    echo "  $line"
    for f in $fractions; do
      daemon_round "daemon at ${f}x direct" "$points" \
        "$(awk -v d="$direct" -v f="$f" 'BEGIN {printf "%.0f", d * f}')"
      echo "$f $(awk -v a="$run_rate" -v b="$direct" 'BEGIN {print a / b}') $run_discarded" \
        >>"$work/paced"
    done
    daemon_round "daemon flat out" "$points" 0
    awk -v a="$run_rate" -v b="$direct" 'BEGIN {print a / b}' >>"$work/saturated.rates"
  done
  echo "median direct: $(median <"$work/direct.rates") points/s (batches of 5000, one at a time)"
  for f in $fractions; do
    echo "daemon paced at ${f}x direct: points stored per second / direct: median" \
      "$(awk -v f="$f" '$1 == f {print $2}' "$work/paced" | median | awk '{printf "%.2f", $1}')x;" \
      "points discarded per round: $(awk -v f="$f" '$1 == f {printf "%s ", $3}' "$work/paced")"
  done
  echo "daemon flat out, points stored per second / direct: median" \
    "$(median <"$work/saturated.rates" | awk '{printf "%.2f", $1}')x"
}

cpu() {
  local points=${CPU_POINTS:-2000000} log=$work/cpu.log line fake_addr fake_pid i
  "$fake_bin" >"$work/fake.out" &
  fake_pid=$!
  pids+=("$fake_pid")
  for ((i = 0; i < 300; i++)); do
    fake_addr=$(sed -n 's/^listening on //p' "$work/fake.out")
    [[ -n $fake_addr ]] && break
    sleep 0.01
  done
  [[ -n $fake_addr ]] || die "fake_influxdb did not start"
  start_daemon "$log" -influxdb-address "$fake_addr" -max-buffer-size 5000
  line=$(loadgen_run cpu --messages "$points" --connections "$clients" --streams "$clients" \
    --rate "${CPU_RATE:-0}" --pid "$daemon_pid")
  stop_daemon
  echo "$line"
  local written
  written=$(http GET "$fake_addr" /count | cut -d ' ' -f 1)
  echo "cpu: the daemon used $(server_cpu_of "$line") us of CPU per point at" \
    "$(rate_of "$line") points/s; $written points written to the fake InfluxDB," \
    "$(discarded_points "$log") discarded"
}

startup() {
  local n=${STARTS:-10} i t0 t1 line
  : >"$work/startup"
  for ((i = 0; i < n; i++)); do
    rm -f "$work/stderr.fifo"
    mkfifo "$work/stderr.fifo"
    daemon_addr=127.0.0.1:$(free_port)
    t0=$(date +%s%N)
    QUELT_SSL_KEY_CERT=$(<"$work/cert.pem") QUELT_SSL_KEY=$(<"$work/key.pem") \
      "$daemon_bin" -log-to-stderr -address "$daemon_addr" 2>"$work/stderr.fifo" &
    daemon_pid=$!
    pids+=("$daemon_pid")
    exec 4<"$work/stderr.fifo"
    t1=
    while IFS= read -r line <&4; do
      if [[ $line == "Listening on"* ]]; then
        t1=$(date +%s%N)
        break
      fi
    done
    cat <&4 >/dev/null &
    [[ -n $t1 ]] || die "the daemon did not start"
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", (b - a) / 1e6}' >>"$work/startup"
    stop_daemon
    exec 4<&-
  done
  echo "startup: exec to \"Listening on\": median $(median <"$work/startup") ms," \
    "min $(sort -g "$work/startup" | head -n 1) ms, max $(sort -g "$work/startup" | tail -n 1) ms" \
    "($n starts)"
}

# memory_under_load NAME [daemon flags...]
memory_under_load() {
  local name=$1 log=$work/mem-$1.log samples=$work/mem-$1.rss idle lg line
  shift
  start_daemon "$log" -influxdb-address "$influx_addr" "$@"
  sleep 1
  idle=$(rss_kb "$daemon_pid")
  loadgen_run "mem-$name" --messages 1000000 --connections "$clients" --streams "$clients" \
    --rate 100000 >"$work/mem-$name.out" &
  lg=$!
  sleep 2
  : >"$samples"
  while kill -0 "$lg" 2>/dev/null; do
    rss_kb "$daemon_pid" >>"$samples"
    sleep 0.2
  done
  wait "$lg" || true
  stop_daemon
  line=$(<"$work/mem-$name.out")
  mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
  echo "memory ($name $*): idle $(mib "$idle") MiB; at $(rate_of "$line") points/s median" \
    "$(mib "$(median <"$samples")") MiB, peak $(mib "$(sort -g "$samples" | tail -n 1)") MiB" \
    "($(discarded_points "$log") points discarded)"
}

memory() {
  start_influx memory
  memory_under_load defaults
  memory_under_load keep-up -max-buffer-size 50000 -flush-interval 1s
}

case $mode in
  throughput) throughput ;;
  cpu) cpu ;;
  startup) startup ;;
  memory) memory ;;
  all) startup; memory; cpu; throughput ;;
  *) die "unknown mode $mode" ;;
esac
