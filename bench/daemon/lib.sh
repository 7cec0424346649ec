#!/usr/bin/env bash
# Shared by the scripts of bench/daemon (sourced, not run): the programs of a Release build with
# benchmarks, a throw-away key pair, InfluxDB instances, the daemon as a process, and the figures
# read back from InfluxDB and from the daemon's log.
#
# The sourcing script sets build (the build folder) before sourcing; everything it starts lives
# in $work and is stopped by the EXIT trap.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
daemon_bin=$build/cmd/quelt-zavazadira/quelt-zavazadira
loadgen_bin=$build/bench/loadgen/loadgen
fake_bin=$build/bench/daemon/fake_influxdb
direct_bin=$build/bench/daemon/direct_writer
for b in "$daemon_bin" "$loadgen_bin" "$fake_bin" "$direct_bin" "$build/bench/loadgen/metricsdb_server"; do
  [[ -x $b ]] || { echo "missing $b: build $build with -DQUELT_BENCH=ON" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
influx_dirs=()
cleanup() {
  local p d
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for d in "${influx_dirs[@]}"; do bash "$top/tools/influxdb-fixture.sh" stop "$d" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# A key pair for localhost and the typical point of the load (5 fields, 3 tags).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
"$build/bench/loadgen/metricsdb_server" --write-point "$work/point.bin" >/dev/null
measurement=cpu.usage
field=user

# start_influx NAME: a fresh InfluxDB with the database "metrics"; sets influx_addr and influx_pid.
start_influx() {
  local d=$work/influx-$1
  influx_dirs+=("$d")
  bash "$top/tools/influxdb-fixture.sh" start "$d" >/dev/null || die "InfluxDB did not start"
  influx_addr=$(head -n 1 "$d/address")
  influx_pid=$(<"$d/pid")
}

# http METHOD HOSTPORT TARGET [BODY]: one HTTP/1.0 request; prints the body (status in $http_status).
http() {
  local method=$1 hostport=$2 target=$3 body=${4-} reply
  exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}" || return 1
  printf '%s %s HTTP/1.0\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
    "$method" "$target" "$hostport" "${#body}" "$body" >&3
  reply=$(cat <&3) || true
  exec 3<&-
  http_status=$(printf '%s' "$reply" | head -n 1 | cut -d ' ' -f 2)
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

# influx_query HOSTPORT DB STATEMENT (letters, digits, spaces, quotes, parentheses, commas).
influx_query() {
  local q=$3
  q=${q// /+}
  q=${q//\"/%22}
  q=${q//\'/%27}
  http POST "$1" "/query?db=$2" "q=$q"
}

# influx_count HOSTPORT [DB]: the number of points of the load's measurement.
influx_count() {
  local out n
  out=$(influx_query "$1" "${2:-metrics}" "SELECT count(\"$field\") FROM \"$measurement\"") ||
    die "cannot query InfluxDB at $1"
  n=$(printf '%s' "$out" | sed -n 's/.*"count"\],"values":\[\["[^"]*",\([0-9]*\)\]\].*/\1/p')
  echo "${n:-0}"
}

# create_db HOSTPORT NAME
create_db() { influx_query "$1" "" "CREATE DATABASE $2" >/dev/null; }

# free_port: a loopback port nobody listens on now (another program may take it after; the
# daemon itself is started on port 0 by start_daemon).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# start_daemon LOG [flags...]: starts the daemon with the key pair in its environment, logging to
# LOG, on a port of 127.0.0.1 the system picks, which it writes to a listen address file once it
# listens. Sets daemon_pid and daemon_addr. The command in the array daemon_wrapper (none by
# default: env, taskset...) runs the daemon.
daemon_wrapper=()
start_daemon() {
  local log=$1 doors=$work/doors i
  shift
  rm -f "$doors"
  QUELT_SSL_KEY_CERT=$(<"$work/cert.pem") QUELT_SSL_KEY=$(<"$work/key.pem") \
    "${daemon_wrapper[@]}" "$daemon_bin" -log-to-stderr -address 127.0.0.1:0 \
    -listen-address-file "$doors" "$@" 2>"$log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for ((i = 0; i < 3000; i++)); do
    [[ -f $doors ]] && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.01
  done
  daemon_addr=$(sed -n 's/^address //p' "$doors" 2>/dev/null)
  [[ -n $daemon_addr ]] || { cat "$log" >&2; die "the daemon did not start"; }
}

# wait_for_log LOG TEXT LIMIT: waits for TEXT in LOG, polling every 10 ms at most LIMIT times,
# while the daemon runs.
wait_for_log() {
  local i
  for ((i = 0; i < $3; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$daemon_pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# stop_daemon: SIGINT, then waits for the exit; sets daemon_rc to its exit status.
stop_daemon() {
  daemon_rc=0
  kill -INT "$daemon_pid"
  wait "$daemon_pid" || daemon_rc=$?
}

# loadgen_run LABEL [loadgen options...]: streams the typical point with unique timestamps to the
# daemon; prints loadgen's line.
loadgen_run() {
  local label=$1
  shift
  "$loadgen_bin" --target "$daemon_addr" --ca "$work/cert.pem" --label "$label" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 "$@"
}

# Reading loadgen's line and the daemon's log.
acknowledged() { sed -n 's/.*, \([0-9]*\) acknowledged$/\1/p' <<<"$1"; }
rate_of() { sed -n 's/.*s: \([0-9]*\) messages\/s.*/\1/p' <<<"$1"; }
server_cpu_of() { sed -n 's/.*server CPU \([0-9.]*\) us\/message.*/\1/p' <<<"$1"; }
discarded_points() {
  { grep -o 'Discarding buffer (size [0-9]*)' "$1" || true; } | awk '{s += substr($4, 1, length($4) - 1)} END {print s + 0}'
}
discard_count() { grep -c 'Discarding buffer (size' "$1" || true; }

# rss_kb PID: resident memory in KiB.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
