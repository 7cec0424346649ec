#!/usr/bin/env bash
# The whole daemon against the gRPC C++ async server that only parses points (run by hand;
# figures for the README):
#
#   bench/daemon/perf.sh BUILD_DIR [compare|scaling|memory|all]
#
# compare: the daemon writing to fake_influxdb (answers every write at once) and
#   metricsdb_grpcpp_server (parses and converts each point, then drops it), the same loadgen
#   load (POINTS 1,000,000 points of 5 fields, CONNECTIONS 8 TLS connections x STREAMS 8 streams,
#   FLUSH 64 points per flush), alternated for ROUNDS (2) rounds; the best round of each (highest
#   points/s, lowest server CPU per point, from /proc/PID/stat) and their ratios, and the
#   daemon's context switches per point (perf stat, every thread of the process). VARIANTS
#   ("linked") names daemon variants run in the same alternation: "linked" is the binary as
#   built, "glibc", "mimalloc" and "jemalloc" preload that allocator into it (glibc: none,
#   glibc's own; the others need Debian's libmimalloc2.0 and libjemalloc2).
# scaling: the same at each of CONNS (1 64 1024) connections (STREAMS_PER_CONN 1 stream each, at
#   least 8 streams in all; the same POINTS in all), server CPU per point and peak resident memory;
#   the daemon runs with -max-calls 4096 -max-num-connections 4096 (its defaults refuse calls
#   beyond 1000 and connections beyond 1024).
# DAEMON_FLAGS adds flags to the daemon's command line.
# memory: the daemon's resident and private (written) memory idle, with IDLE (1024) idle TLS
#   connections (and the gRPC C++ server's with as many), and the resident memory per held
#   point: HELD (300,000) points accepted while its InfluxDB is down, so that the queue holds them.
# idle: idle connections (TLS and the HTTP/2 preface done, no call; bench/loadgen/idle_holder, one
#   thread) held by the daemon and by the gRPC C++ server, at each of IDLE_COUNTS (1024 8000):
#   resident memory, threads (/proc/PID/status) and descriptors (/proc/PID/fd) of the server,
#   and the daemon/grpcpp ratio; then the daemon alone with MAX_IDLE (50000) connections held for
#   HOLD_SECONDS (60) s, from clients spread over IDLE_SOURCES (127.0.0.2-127.0.0.5: one source
#   address has about 28,000 ports), with RLIMIT_NOFILE NOFILE (131072) on both sides: the script
#   raises its limits to it (root with CAP_SYS_RESOURCE may raise the hard limit); when it cannot,
#   it holds as many as the limit allows and then fails. The daemon runs with
#   -max-num-connections and -max-connections-per-ip above the count. MAX_IDLE=0 skips the hold.
#   HOLDER_BIN names another idle_holder (for a build of an older tree without one).
# latency: a single point's Submit round trip (loadgen --latency: CALLS (2000) calls one after
#   the other on one connection), p50 and p99, on an idle daemon and while LOAD_CONNS (4000)
#   other connections stream (one stream each, LOAD_RATE (200000) points/s in all). LOADGEN_BIN
#   names another loadgen (for a build of an older tree without --latency).
#
# PROFILE=FILE records the daemon's rounds with perf record into FILE (the last round's is kept;
# PROFILE_CALLS=1 with call graphs).
# SERVER_CPUS and LOADGEN_CPUS (taskset lists, e.g. 0-5 and 6-11) pin the servers and the load
# generator. BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: perf.sh BUILD_DIR [compare|scaling|memory|idle|latency|all]}
mode=${2:-compare}
. "$(dirname "$0")/lib.sh"
grpcpp_bin=$build/bench/loadgen/metricsdb_grpcpp_server
[[ -x $grpcpp_bin ]] || die "missing $grpcpp_bin"
points=${POINTS:-1000000}
rounds=${ROUNDS:-2}
libdir=/usr/lib/x86_64-linux-gnu

pin_server=()
[[ -n ${SERVER_CPUS:-} ]] && pin_server=(taskset -c "$SERVER_CPUS")
pin_loadgen=()
[[ -n ${LOADGEN_CPUS:-} ]] && pin_loadgen=(taskset -c "$LOADGEN_CPUS")

preload_of() {
  case $1 in
    linked | glibc) echo "" ;;
    mimalloc) echo "$libdir/libmimalloc.so.2" ;;
    jemalloc) echo "$libdir/libjemalloc.so.2" ;;
    *) die "unknown variant $1" ;;
  esac
}

fake_addr= fake_pid=
start_fake() {
  "$fake_bin" >"$work/fake.out" &
  fake_pid=$!
  pids+=("$fake_pid")
  for _ in $(seq 300); do
    fake_addr=$(sed -n 's/^listening on //p' "$work/fake.out")
    [[ -n $fake_addr ]] && return 0
    sleep 0.01
  done
  die "fake_influxdb did not start"
}

# start_variant VARIANT LOG [flags...]: the daemon (as start_daemon) with the variant's allocator.
start_variant() {
  local variant=$1 log=$2
  shift 2
  daemon_wrapper=(env "LD_PRELOAD=$(preload_of "$variant")" "${pin_server[@]}")
  start_daemon "$log" "$@"
  daemon_wrapper=()
}

grpcpp_addr= grpcpp_pid=
start_grpcpp() {
  "${pin_server[@]}" "$grpcpp_bin" --cert "$work/cert.pem" --key "$work/key.pem" \
    >"$work/grpcpp.out" 2>&1 &
  grpcpp_pid=$!
  pids+=("$grpcpp_pid")
  for _ in $(seq 300); do
    grpcpp_addr=$(sed -n 's/^listening on //p' "$work/grpcpp.out")
    [[ -n $grpcpp_addr ]] && return 0
    sleep 0.01
  done
  die "metricsdb_grpcpp_server did not start"
}

# private_kb PID: the memory only this process has written (private clean pages are library text
# that no other process happens to map now).
private_kb() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# run_load LABEL TARGET PID [loadgen options...]: one loadgen run with the server's context
# switches counted by perf stat and its resident memory sampled; prints
# "LABEL RATE CPU_US CSW_PER_POINT PEAK_RSS_KB".
run_load() {
  local label=$1 target=$2 pid=$3 line csw peak
  shift 3
  : >"$work/rss"
  local prof=
  if [[ -n ${PROFILE:-} && $label == daemon-* ]]; then
    perf record -F 2000 ${PROFILE_CALLS:+--call-graph dwarf,16384} -p "$pid" -o "$PROFILE" \
      2>/dev/null >&2 &
    prof=$!
    sleep 1  # perf is attached
  fi
  (while kill -0 "$pid" 2>/dev/null; do rss_kb "$pid" >>"$work/rss"; sleep 0.1; done) &
  local sampler=$!
  local rc=0
  line=$(perf stat -x, -e context-switches -p "$pid" -o "$work/csw" -- \
    "${pin_loadgen[@]}" "$loadgen_bin" --target "$target" --ca "$work/cert.pem" --label "$label" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 \
    --pid "$pid" --messages "$points" "$@") || rc=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  ((rc == 0)) || die "loadgen failed against $label: $line"
  if [[ -n $prof ]]; then
    kill -INT "$prof"
    wait "$prof" || true
  fi
  csw=$(awk -F, '/context-switches/ {print $1}' "$work/csw")
  peak=$(sort -g "$work/rss" | tail -n 1)
  echo "$label $(rate_of "$line") $(server_cpu_of "$line")" \
    "$(awk -v c="$csw" -v n="$points" 'BEGIN {printf "%.4f", c / n}') ${peak:-0}"
}

# best FILE LABEL: "RATE CPU CSW RSS" of the best rounds of LABEL (max rate, min CPU, min csw,
# max rss).
best() {
  awk -v l="$2" '$1 == l {
      if ($2 > r) r = $2
      if (c == "" || $3 < c) c = $3
      if (s == "" || $4 < s) s = $4
      if ($5 > m) m = $5
    } END {print r, c, s, m}' "$1"
}

# compare_load RESULTS [loadgen options...]: ROUNDS alternated rounds of every variant and the
# baseline, appended to RESULTS, then the summary.
compare_load() {
  local results=$1 r v
  shift
  local variants=${VARIANTS:-linked}
  start_fake
  start_grpcpp
  declare -A vpid vaddr vidle
  for v in $variants; do
    # shellcheck disable=SC2086
    start_variant "$v" "$work/daemon-$v.log" -influxdb-address "$fake_addr" ${DAEMON_FLAGS:-}
    vpid[$v]=$daemon_pid
    vaddr[$v]=$daemon_addr
  done
  sleep 1
  for v in $variants; do
    vidle[$v]="idle RSS $(mib "$(rss_kb "${vpid[$v]}")") MiB"
    vidle[$v]+=" (private $(mib "$(private_kb "${vpid[$v]}")") MiB)"
  done
  for ((r = 1; r <= rounds; r++)); do
    for v in $variants; do
      run_load "daemon-$v" "${vaddr[$v]}" "${vpid[$v]}" "$@" | tee -a "$results"
    done
    run_load grpcpp "$grpcpp_addr" "$grpcpp_pid" "$@" | tee -a "$results"
  done
  local g gr gc
  g=$(best "$results" grpcpp)
  read -r gr gc _ grss <<<"$g"
  echo "best grpcpp: $gr points/s, $gc us server CPU/point, peak RSS $(mib "$grss") MiB"
  for v in $variants; do
    local dr dc ds drss
    read -r dr dc ds drss <<<"$(best "$results" "daemon-$v")"
    echo "best daemon ($v): $dr points/s, $dc us server CPU/point, $ds context switches/point," \
      "peak RSS $(mib "$drss") MiB, ${vidle[$v]}; daemon/grpcpp: throughput" \
      "$(awk -v a="$dr" -v b="$gr" 'BEGIN {printf "%.2f", a / b}')x, CPU per point" \
      "$(awk -v a="$dc" -v b="$gc" 'BEGIN {printf "%.2f", a / b}')x;" \
      "$(discarded_points "$work/daemon-$v.log") points discarded"
  done
  for v in $variants; do end "${vpid[$v]}"; done
  end "$grpcpp_pid"
  end "$fake_pid"
}

# end PID: kills a server this script started and reaps it.
end() {
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

compare() {
  echo "compare: $points points, ${CONNECTIONS:-8} connections x ${STREAMS:-8} streams," \
    "${FLUSH:-64} points per flush"
  compare_load "$work/compare" --connections "${CONNECTIONS:-8}" --streams "${STREAMS:-8}" \
    --flush-every "${FLUSH:-64}"
}

scaling() {
  local c s
  for c in ${CONNS:-1 64 1024}; do
    s=$((c * ${STREAMS_PER_CONN:-1}))
    ((s < 8)) && s=8
    echo "scaling: $c connections x $s streams, $points points"
    DAEMON_FLAGS="-max-calls 4096 -max-num-connections 4096 ${DAEMON_FLAGS:-}" \
      compare_load "$work/scaling-$c" --connections "$c" --streams "$s" --flush-every "${FLUSH:-64}"
  done
}

# hold_idle LABEL ADDRESS PID: IDLE connections to the server, held open while its memory is read.
hold_idle() {
  local lg
  rm -f "$work/hold.in"
  mkfifo "$work/hold.in"
  "${pin_loadgen[@]}" "$loadgen_bin" --target "$2" --ca "$work/cert.pem" \
    --connections "${IDLE:-1024}" --hold 1 <"$work/hold.in" >"$work/hold.out" &
  lg=$!
  exec 5>"$work/hold.in"
  for _ in $(seq 6000); do
    grep -q "connections open" "$work/hold.out" && break
    kill -0 "$lg" 2>/dev/null || die "loadgen --hold failed"
    sleep 0.01
  done
  sleep 1
  echo "memory: $1 with ${IDLE:-1024} idle connections: resident $(mib "$(rss_kb "$3")") MiB," \
    "private $(mib "$(private_kb "$3")") MiB ($(ls "/proc/$3/task" | wc -l) threads)"
  exec 5>&-
  wait "$lg" || true
}

memory() {
  local idle idlep held=${HELD:-300000} before after dead
  start_fake
  start_variant linked "$work/mem.log" -influxdb-address "$fake_addr"
  sleep 2
  idle=$(rss_kb "$daemon_pid")
  idlep=$(private_kb "$daemon_pid")
  echo "memory: idle resident $(mib "$idle") MiB, private $(mib "$idlep") MiB"
  hold_idle daemon "$daemon_addr" "$daemon_pid"
  stop_daemon
  start_grpcpp
  hold_idle grpcpp "$grpcpp_addr" "$grpcpp_pid"
  end "$grpcpp_pid"

  # Held points: InfluxDB is down (nothing listens on its port), the queue keeps what it accepts.
  dead=127.0.0.1:$(free_port)
  start_variant linked "$work/held.log" -influxdb-address "$dead" -buffer-memory 256MiB \
    -max-batch-bytes 8MiB -flush-timeout 1h
  sleep 1
  before=$(rss_kb "$daemon_pid")
  "${pin_loadgen[@]}" "$loadgen_bin" --target "$daemon_addr" --ca "$work/cert.pem" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 \
    --messages "$held" --connections 8 --streams 8 >/dev/null
  # The ticker hands the last list over within the flush interval.
  sleep 6
  after=$(rss_kb "$daemon_pid")
  echo "memory: $held points held: resident $(mib "$before") -> $(mib "$after") MiB," \
    "$(awk -v a="$after" -v b="$before" -v n="$held" 'BEGIN {printf "%.0f", (a - b) * 1024 / n}')" \
    "bytes per held point; $(discarded_points "$work/held.log") discarded"
  end "$daemon_pid"
}

holder_bin=${HOLDER_BIN:-$build/bench/loadgen/idle_holder}

# server_figures PID: "RSS_KB THREADS FDS" of a server now.
server_figures() {
  echo "$(rss_kb "$1") $(awk '/^Threads:/ {print $2}' "/proc/$1/status") $(ls "/proc/$1/fd" | wc -l)"
}

# hold_conns ADDRESS N SOURCES: starts idle_holder with N connections to ADDRESS from SOURCES
# (comma-separated, may be empty) and waits until they are all open; sets holder_pid and opens fd
# 6 on its input (closing it ends the holder).
holder_pid=
hold_conns() {
  local host=${1%:*} port=${1##*:}
  [[ $host == localhost ]] && host=127.0.0.1
  rm -f "$work/holder.in"
  mkfifo "$work/holder.in"
  "${pin_loadgen[@]}" "$holder_bin" --target "$host:$port" --ca "$work/cert.pem" \
    --connections "$2" ${3:+--sources "$3"} <"$work/holder.in" >"$work/holder.out" 2>&1 &
  holder_pid=$!
  exec 6>"$work/holder.in"
  for _ in $(seq 30000); do
    grep -q "connections open" "$work/holder.out" && return 0
    kill -0 "$holder_pid" 2>/dev/null || { cat "$work/holder.out" >&2; die "idle_holder failed"; }
    sleep 0.01
  done
  die "idle_holder did not open $2 connections"
}

# release_conns: ends the holder; fails when the server closed any connection while held.
release_conns() {
  exec 6>&-
  wait "$holder_pid" || { cat "$work/holder.out" >&2; die "connections were lost while held"; }
}

# hold_max N SOURCES: the daemon alone holding N connections for HOLD_SECONDS.
hold_max() {
  local n=$1 rss threads fds
  # shellcheck disable=SC2086
  start_variant linked "$work/idle-max.log" -influxdb-address "$fake_addr" \
    -max-num-connections $((n + 64)) -max-connections-per-ip $((n + 64)) ${DAEMON_FLAGS:-}
  hold_conns "$daemon_addr" "$n" "$2"
  read -r rss threads fds <<<"$(server_figures "$daemon_pid")"
  echo "idle: daemon holds $n connections: RSS $(mib "$rss") MiB, $threads threads, $fds" \
    "descriptors; holding them ${HOLD_SECONDS:-60} s"
  sleep "${HOLD_SECONDS:-60}"
  read -r rss threads fds <<<"$(server_figures "$daemon_pid")"
  release_conns
  echo "idle: after ${HOLD_SECONDS:-60} s: RSS $(mib "$rss") MiB, $threads threads, $fds" \
    "descriptors, none lost"
  end "$daemon_pid"
}

idle() {
  local n rss threads fds grss gthreads gfds limit want=${NOFILE:-131072}
  local sources=${IDLE_SOURCES:-127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5}
  ulimit -n "$(ulimit -Hn)"
  start_fake
  for n in ${IDLE_COUNTS:-1024 8000}; do
    # shellcheck disable=SC2086
    start_variant linked "$work/idle-$n.log" -influxdb-address "$fake_addr" \
      -max-num-connections $((n + 64)) -max-connections-per-ip $((n + 64)) ${DAEMON_FLAGS:-}
    sleep 1
    read -r rss threads fds <<<"$(server_figures "$daemon_pid")"
    echo "idle: daemon with no connection: RSS $(mib "$rss") MiB, $threads threads, $fds descriptors"
    hold_conns "$daemon_addr" "$n" ""
    sleep 1
    read -r rss threads fds <<<"$(server_figures "$daemon_pid")"
    if [[ -n ${TRIM_PROBE:-} ]]; then
      gdb -p "$daemon_pid" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1
      echo "idle: after malloc_trim: $(server_figures "$daemon_pid")"
    fi
    release_conns
    end "$daemon_pid"
    start_grpcpp
    sleep 1
    hold_conns "$grpcpp_addr" "$n" ""
    sleep 1
    read -r grss gthreads gfds <<<"$(server_figures "$grpcpp_pid")"
    release_conns
    end "$grpcpp_pid"
    echo "idle: $n connections: daemon RSS $(mib "$rss") MiB, $threads threads, $fds descriptors;" \
      "grpcpp RSS $(mib "$grss") MiB, $gthreads threads, $gfds descriptors;" \
      "daemon/grpcpp RSS $(awk -v a="$rss" -v b="$grss" 'BEGIN {printf "%.2f", a / b}')x"
  done
  n=${MAX_IDLE:-50000}
  ((n > 0)) || { end "$fake_pid"; return 0; }
  # RLIMIT_NOFILE for both sides; root may raise the hard limit (with CAP_SYS_RESOURCE).
  ulimit -Hn "$want" 2>/dev/null || true
  ulimit -n "$want" 2>/dev/null || true
  limit=$(ulimit -n)
  if ((limit < want)); then
    # As many as the limit allows (each side holds one descriptor per connection), then fail.
    hold_max $((limit - 1000)) "$sources"
    end "$fake_pid"
    die "cannot raise RLIMIT_NOFILE to $want (the hard limit is $(ulimit -Hn)): $n connections" \
      "not tried"
  fi
  hold_max "$n" "$sources"
  end "$fake_pid"
}

latency_of() {
  "${pin_loadgen[@]}" "${LOADGEN_BIN:-$loadgen_bin}" --target "$1" --ca "$work/cert.pem" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 \
    --connections 1 --latency "${CALLS:-2000}"
}

latency() {
  local n=${LOAD_CONNS:-4000} lg i
  ulimit -n "$(ulimit -Hn)"
  start_fake
  # shellcheck disable=SC2086
  start_variant linked "$work/latency.log" -influxdb-address "$fake_addr" \
    -max-calls $((n + 64)) -max-num-connections $((n + 64)) ${DAEMON_FLAGS:-}
  echo "latency: idle daemon: $(latency_of "$daemon_addr")"
  "${pin_loadgen[@]}" "$loadgen_bin" --target "$daemon_addr" --ca "$work/cert.pem" \
    --method /metricsdb.Metricsdb/Submit --message-file "$work/point.bin" --unique-timestamps 1 \
    --connections "$n" --streams "$n" --flush-every 1 --rate "${LOAD_RATE:-200000}" \
    --messages 100000000 >/dev/null 2>&1 &
  lg=$!
  # The load is on once its connections are open and their calls run.
  for ((i = 0; i < 60000; i++)); do
    (($(ss -Htn state established "( sport = :${daemon_addr##*:} )" | wc -l) >= n)) && break
    kill -0 "$lg" 2>/dev/null || die "the load did not start"
    sleep 0.01
  done
  sleep 2
  echo "latency: while $n connections stream: $(latency_of "$daemon_addr")"
  kill "$lg" 2>/dev/null || true
  wait "$lg" 2>/dev/null || true
  end "$daemon_pid"
  end "$fake_pid"
}

case $mode in
  compare) compare ;;
  scaling) scaling ;;
  memory) memory ;;
  idle) idle ;;
  latency) latency ;;
  all) compare; scaling; memory; idle ;;
  *) die "unknown mode $mode" ;;
esac
