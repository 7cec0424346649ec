#!/usr/bin/env bash
# The daemon's /write against vmagent's (Debian's victoria-metrics), both forwarding into a sink
# that answers every write at once (run by hand; figures for the README):
#
#   bench/influxapi/vmagent.sh BUILD_DIR [BASELINE_BUILD_DIR]
#
# The same load for each: influx_writer posting LINES (2,000,000) lines of the typical point
# (3 tags, 5 fields, a timestamp each) in bodies of BATCH (5000) lines over CONNS (8) keep-alive
# connections. ROUNDS (3) rounds, each running every side once in turn (the daemon of BUILD_DIR,
# the daemon of BASELINE_BUILD_DIR when given, vmagent), so that a load that other work puts on
# the machine falls on all of them alike. Each side is a fresh process pinned to SERVER_CPUS
# (0-3), the writer to WRITER_CPUS (4-7) and the sink to SINK_CPUS (8-9). Printed per run: lines
# per second (204 answers), the server's CPU time per line (utime + stime of /proc/PID/stat over
# the run) and its peak resident memory (VmHWM); at the end the median of each side and the
# ratios of the daemon to vmagent (and to the baseline).
#
# The daemon's sink is bench/daemon/fake_influxdb (its batches, as InfluxDB's /write); vmagent's
# is the same program at the remote-write URL, which it answers 204 without reading the body.
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: vmagent.sh BUILD_DIR [BASELINE_BUILD_DIR]}
baseline=${2-}
lines=${LINES:-2000000}
batch=${BATCH:-5000}
conns=${CONNS:-8}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0-3}
writer_cpus=${WRITER_CPUS:-4-7}
sink_cpus=${SINK_CPUS:-8-9}

writer=$build/bench/influxapi/influx_writer
fake=$build/bench/daemon/fake_influxdb
for b in "$writer" "$fake" "$build/cmd/quelt-zavazadira/quelt-zavazadira" \
  ${baseline:+"$baseline/cmd/quelt-zavazadira/quelt-zavazadira"}; do
  [[ -x $b ]] || { echo "missing $b: build with -DQUELT_BENCH=ON" >&2; exit 1; }
done
command -v vmagent >/dev/null || { echo "vmagent not found (Debian package victoria-metrics)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The daemon's gRPC door needs a key pair, though nothing here connects to it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=localhost 2>/dev/null

# free_port: a loopback port nobody listens on now (for vmagent, which does not say which port
# it bound).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 10000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# wait_port PORT PID: until PORT accepts connections (while PID runs).
wait_port() {
  local i
  for ((i = 0; i < 3000; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# The sink, started once for every side.
taskset -c "$sink_cpus" "$fake" --listen 127.0.0.1:0 >"$work/sink.out" &
sink_pid=$!
pids+=("$sink_pid")
for ((i = 0; i < 1000; i++)); do
  sink=$(sed -n 's/^listening on //p' "$work/sink.out")
  [[ -n $sink ]] && break
  sleep 0.01
done
[[ -n $sink ]] || { echo "the sink did not start" >&2; exit 1; }

# start_daemon BIN: sets server_pid and url.
start_daemon() {
  local doors=$work/doors
  rm -f "$doors"
  QUELT_SSL_KEY_CERT=$(<"$work/cert.pem") QUELT_SSL_KEY=$(<"$work/key.pem") \
    taskset -c "$server_cpus" "$1" -log-to-stderr -address 127.0.0.1:0 \
    -influxdb-address "$sink" -influxdb-database bench \
    -influxdb-listen-address 127.0.0.1:0 -influxdb-listen-plaintext \
    -buffer-memory 1GiB -max-buffer-size 5000 -listen-address-file "$doors" 2>"$work/daemon.log" &
  server_pid=$!
  pids+=("$server_pid")
  for ((i = 0; i < 3000; i++)); do
    [[ -f $doors ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.01
  done
  local addr
  addr=$(sed -n 's/^influxdb-listen-address //p' "$doors" 2>/dev/null)
  [[ -n $addr ]] || { cat "$work/daemon.log" >&2; echo "the daemon did not start" >&2; exit 1; }
  url="http://$addr/write?db=bench"
}

start_vmagent() {
  local port
  port=$(free_port)
  rm -rf "$work/vmagent"
  taskset -c "$server_cpus" vmagent -httpListenAddr "127.0.0.1:$port" \
    -remoteWrite.url "http://$sink/write" -remoteWrite.tmpDataPath "$work/vmagent" \
    -loggerLevel ERROR >"$work/vmagent.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" "$server_pid" || { cat "$work/vmagent.log" >&2; exit 1; }
  url="http://127.0.0.1:$port/write?db=bench"
}

stop_server() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# run SIDE: one run of the load against SIDE (daemon, baseline, vmagent); prints and records its
# figures.
declare -A rates cpus rss
run() {
  case $1 in
    daemon) start_daemon "$build/cmd/quelt-zavazadira/quelt-zavazadira" ;;
    baseline) start_daemon "$baseline/cmd/quelt-zavazadira/quelt-zavazadira" ;;
    vmagent) start_vmagent ;;
  esac
  local out rate cpu hwm
  out=$(taskset -c "$writer_cpus" "$writer" --url "$url" --lines "$lines" --batch "$batch" \
    --connections "$conns" --pid "$server_pid")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
  stop_server
  rate=$(sed -n 's/.*connections: \([0-9]*\) lines\/s.*/\1/p' <<<"$out")
  cpu=$(sed -n 's/.*server CPU \([0-9.]*\) us\/line.*/\1/p' <<<"$out")
  printf '%-8s %9s lines/s  %6s us/line  peak RSS %6d MiB   (%s)\n' "$1" "$rate" "$cpu" \
    $((hwm / 1024)) "$out"
  rates[$1]+="$rate "
  cpus[$1]+="$cpu "
  rss[$1]+="$((hwm / 1024)) "
}

median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

sides=(daemon vmagent)
[[ -n $baseline ]] && sides=(baseline daemon vmagent)
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  for s in "${sides[@]}"; do run "$s"; done
done

echo
echo "median of $rounds rounds ($lines lines, $conns connections, bodies of $batch lines):"
for s in "${sides[@]}"; do
  printf '%-8s %9s lines/s  %6s us/line  peak RSS %s MiB\n' "$s" "$(median "${rates[$s]}")" \
    "$(median "${cpus[$s]}")" "$(median "${rss[$s]}")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
for ref in vmagent ${baseline:+baseline}; do
  echo "daemon / $ref: throughput $(ratio "$(median "${rates[daemon]}")" "$(median "${rates[$ref]}")")x," \
    "CPU per line $(ratio "$(median "${cpus[daemon]}")" "$(median "${cpus[$ref]}")")x," \
    "peak RSS $(ratio "$(median "${rss[daemon]}")" "$(median "${rss[$ref]}")")x"
done
