#!/usr/bin/env bash
# Points per second through HAProxy (TCP mode, TLS passed through) to 1, 2 and 3 daemons that
# write to fake_influxdb (which answers every write at once), one run each; for reference the
# same load straight to one daemon. Run by hand; figures for the README's "Scaling out".
#
#   bench/fleet/haproxy.sh BUILD_DIR
#
# Each run: CLIENTS (16) load-generator connections of one stream each, POINTS (2,000,000) of
# the typical point (5 fields, 3 tags, each with its own timestamp) as fast as they go. Reported:
# the rate, the daemons' CPU time per point (all daemons together), HAProxy's, and the points
# the fake InfluxDB received. HAProxy uses the configuration of the fleet test
# (cmd/quelt-zavazadira/fleet/haproxy.cfg.in). Last, one daemon replicating to two fake InfluxDB
# servers (the count is the first one's). BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: haproxy.sh BUILD_DIR}
. "$(dirname "$0")/../daemon/lib.sh"

points=${POINTS:-2000000}
clients=${CLIENTS:-16}
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
[[ -x $haproxy_bin ]] || die "haproxy is not installed (tools/setup.sh)"
ticks=$(getconf CLK_TCK)

# cpu_ticks PID...: user plus system time of the processes, in clock ticks.
cpu_ticks() {
  local p t=0
  for p in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

# start_fake NAME: a fake InfluxDB; sets fake_addr.
start_fake() {
  local i
  "$fake_bin" >"$work/$1.out" &
  pids+=("$!")
  for ((i = 0; i < 300; i++)); do
    fake_addr=$(sed -n 's/^listening on //p' "$work/$1.out")
    [[ -n $fake_addr ]] && break
    sleep 0.01
  done
  [[ -n $fake_addr ]] || die "fake_influxdb did not start"
}
start_fake fake2
fake2_addr=$fake_addr
start_fake fake

# start_balancer ADDR...: HAProxy in front of the daemons at ADDR; sets lb_addr and lb_pid.
start_balancer() {
  local servers="" i=1 a port cfg
  for a in "$@"; do
    servers+="    server d$i $a"$'\n'
    i=$((i + 1))
  done
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    cfg=$(<"$top/cmd/quelt-zavazadira/fleet/haproxy.cfg.in")
    cfg=${cfg//@DIR@/$work}
    cfg=${cfg//@PORT@/$port}
    cfg=${cfg//@SERVERS@/$servers}
    printf '%s\n' "$cfg" >"$work/haproxy.cfg"
    "$haproxy_bin" -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
    lb_pid=$!
    pids+=("$lb_pid")
    for ((i = 0; i < 300; i++)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        lb_addr=127.0.0.1:$port
        return 0
      fi
      kill -0 "$lb_pid" 2>/dev/null || break
      sleep 0.01
    done
    kill -KILL "$lb_pid" 2>/dev/null || true
    wait "$lb_pid" 2>/dev/null || true
  done
  cat "$work/haproxy.log" >&2
  die "haproxy did not start"
}

# run LABEL DAEMONS BALANCED [INFLUXDB_ADDRESSES]: one run; prints its line.
run() {
  local label=$1 n=$2 balanced=$3 servers=${4:-$fake_addr} addrs=() dpids=() i line target lb0=0 lb1=0 d0 d1 before after
  for ((i = 0; i < n; i++)); do
    start_daemon "$work/$label-$i.log" -influxdb-address "$servers" -max-buffer-size 5000
    addrs+=("$daemon_addr")
    dpids+=("$daemon_pid")
  done
  target=${addrs[0]}
  if [[ $balanced == 1 ]]; then
    start_balancer "${addrs[@]}"
    target=$lb_addr
    lb0=$(cpu_ticks "$lb_pid")
  fi
  before=$(http GET "$fake_addr" /count | cut -d ' ' -f 1)
  d0=$(cpu_ticks "${dpids[@]}")
  line=$("$loadgen_bin" --target "$target" --ca "$work/cert.pem" --label "$label" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 \
    --messages "$points" --connections "$clients" --streams "$clients")
  d1=$(cpu_ticks "${dpids[@]}")
  [[ $balanced == 1 ]] && lb1=$(cpu_ticks "$lb_pid")
  for daemon_pid in "${dpids[@]}"; do stop_daemon; done
  after=$(http GET "$fake_addr" /count | cut -d ' ' -f 1)
  if [[ $balanced == 1 ]]; then
    kill -TERM "$lb_pid"
    wait "$lb_pid" 2>/dev/null || true
  fi
  awk -v label="$label" -v rate="$(rate_of "$line")" -v n="$points" -v t="$ticks" \
    -v d=$((d1 - d0)) -v l=$((lb1 - lb0)) -v w=$((after - before)) \
    -v ack="$(acknowledged "$line")" -v lg="$(sed -n 's/.*loadgen CPU \([0-9.]*\) us\/message.*/\1/p' <<<"$line")" 'BEGIN {
      printf "%s: %d points/s; CPU per point: daemons %.2f us, haproxy %.2f us, loadgen %s us; %d of %d acknowledged points written\n",
        label, rate, d / t * 1e6 / n, l / t * 1e6 / n, lg, w, ack
    }'
}

echo "$(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg); $points points, $clients connections"
run "1 daemon, direct" 1 0
run "1 daemon behind haproxy" 1 1
run "2 daemons behind haproxy" 2 1
run "3 daemons behind haproxy" 3 1
# Replication: every point encoded and queued once per server.
run "1 daemon, direct, writing to 2 servers" 1 0 "$fake_addr,$fake2_addr"
