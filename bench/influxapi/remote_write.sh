#!/usr/bin/env bash
# Prometheus remote write: the daemon's /api/v1/write against vmagent's (Debian's
# victoria-metrics), the same load, each forwarding into a sink that answers at once (run by
# hand; figures for the README):
#
#   bench/influxapi/remote_write.sh BUILD_DIR
#
# remote_writer posts SAMPLES (2,000,000) samples in bodies of BATCH (2000) series of one sample
# each over CONNS (8) keep-alive connections; the two receivers take turns, ROUNDS (2) times
# each, so that both see the same state of the machine. Each side on cores of its own: the
# receiver on SERVER_CPUS (8-11), the load on LOAD_CPUS (12-13), the sink on SINK_CPUS (14).
# Printed per run: samples accepted per second (2xx answers: both receivers buffer), the
# receiver's CPU time per sample, its resident memory at the end; then the ratios.
#
# BUILD_DIR is a Release build with -DQUELT_BENCH=ON.
set -euo pipefail
build=${1:?usage: remote_write.sh BUILD_DIR}
. "$(dirname "$0")/../daemon/lib.sh"
writer_bin=$build/bench/influxapi/remote_writer
[[ -x $writer_bin ]] || die "missing $writer_bin: build $build with -DQUELT_BENCH=ON"
command -v vmagent >/dev/null || die "vmagent is missing: apt-get install victoria-metrics"
samples=${SAMPLES:-2000000}
batch=${BATCH:-2000}
conns=${CONNS:-8}
rounds=${ROUNDS:-2}
server_cpus=${SERVER_CPUS:-8-11}
load_cpus=${LOAD_CPUS:-12-13}
sink_cpus=${SINK_CPUS:-14}

# The sink: answers every POST /write 204 at once.
taskset -c "$sink_cpus" "$fake_bin" --listen 127.0.0.1:0 >"$work/sink.out" &
pids+=($!)
for ((i = 0; i < 500; i++)); do grep -q '^listening on ' "$work/sink.out" && break; sleep 0.01; done
sink=$(sed -n 's/^listening on //p' "$work/sink.out")
[[ -n $sink ]] || die "the sink did not start"

# wait_http HOSTPORT TARGET PID: until the target answers 2xx, while PID runs.
wait_http() {
  for ((i = 0; i < 1000; i++)); do
    http GET "$1" "$2" >/dev/null 2>&1 && [[ ${http_status:-} == 2* ]] && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

run() {  # run NAME PID URL: one load against a started receiver
  local line rss
  line=$(taskset -c "$load_cpus" "$writer_bin" --url "$3" --samples "$samples" --batch "$batch" \
    --connections "$conns" --pid "$2") || echo "$1: remote_writer failed" >&2
  rss=$(rss_kb "$2")
  echo "$1: $line; RSS $((rss / 1024)) MiB"
  rates+=("$1 $(sed -n 's/.*connections: \([0-9]*\) samples\/s.*/\1/p' <<<"$line") $(sed -n 's/.*server CPU \([0-9.]*\) us\/sample.*/\1/p' <<<"$line")")
}

rates=()
daemon_wrapper=(taskset -c "$server_cpus")
for ((r = 1; r <= rounds; r++)); do
  port=$(free_port)
  start_daemon "$work/daemon$r.log" -influxdb-address "$sink" -influxdb-listen-address \
    "127.0.0.1:$port" -influxdb-listen-plaintext -buffer-memory 1GiB -max-buffer-size 5000
  before=$(http GET "$sink" /count | cut -d ' ' -f 1)
  run daemon "$daemon_pid" "http://127.0.0.1:$port/api/v1/write"
  stop_daemon
  echo "  the sink got $(($(http GET "$sink" /count | cut -d ' ' -f 1) - before)) lines from the daemon (exit status $daemon_rc)"

  # vmagent cannot bind port 0 and say which port it got: a free port, another when it is taken.
  for ((try = 0; try < 5; try++)); do
    port=$(free_port)
    rm -rf "$work/vmagent"
    taskset -c "$server_cpus" vmagent -httpListenAddr "127.0.0.1:$port" \
      -remoteWrite.url "http://$sink/write" -remoteWrite.tmpDataPath "$work/vmagent" \
      -loggerLevel ERROR >"$work/vmagent$r.log" 2>&1 &
    vm_pid=$!
    pids+=("$vm_pid")
    wait_http "127.0.0.1:$port" /health "$vm_pid" && break
    kill -KILL "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
  done
  kill -0 "$vm_pid" 2>/dev/null || die "vmagent did not start: $(cat "$work/vmagent$r.log")"
  run vmagent "$vm_pid" "http://127.0.0.1:$port/api/v1/write"
  kill -TERM "$vm_pid" || echo "vmagent had exited: $(cat "$work/vmagent$r.log")" >&2
  wait "$vm_pid" || true
done

printf '%s\n' "${rates[@]}" | awk '
  { n[$1]++; rate[$1] += $2; cpu[$1] += $3 }
  END {
    printf "mean over %d rounds: daemon %.0f samples/s at %.3f us/sample, vmagent %.0f samples/s at %.3f us/sample\n",
      n["daemon"], rate["daemon"] / n["daemon"], cpu["daemon"] / n["daemon"],
      rate["vmagent"] / n["vmagent"], cpu["vmagent"] / n["vmagent"]
    printf "daemon / vmagent: throughput %.2fx, CPU per sample %.2fx\n",
      (rate["daemon"] / n["daemon"]) / (rate["vmagent"] / n["vmagent"]),
      (cpu["daemon"] / n["daemon"]) / (cpu["vmagent"] / n["vmagent"])
  }'
