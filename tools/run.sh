#!/usr/bin/env bash
# The project's run command: set-up, a Release build of the daemon, and the daemon in the
# foreground, logging to standard error, until Ctrl-C.
#
#   bash tools/run.sh [daemon flags...]
#
# On a fresh Debian 12 machine (as root) it installs the packages that are missing
# (tools/setup.sh) and builds quelt-zavazadira and quelt-submit in build/release (QUELT_BUILD_DIR
# to change it; no tests, no benchmarks). Unless something answers at localhost:8086 or an
# -influxdb-address flag is given, it starts a throw-away InfluxDB on a free loopback port with
# the database "metrics" and points the daemon at it. Unless QUELT_SSL_KEY_CERT and QUELT_SSL_KEY
# are both set, it makes a throw-away key pair for localhost and prints where its certificate is,
# for clients to trust. Ctrl-C stops the daemon gracefully (a second one at once); the InfluxDB
# and the files this script made are removed after it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash tools/setup.sh
build=${QUELT_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_TESTS=OFF -DQUELT_BENCH=OFF \
  >/dev/null
cmake --build "$build" --target quelt-zavazadira quelt-submit
daemon=$build/cmd/quelt-zavazadira/quelt-zavazadira
submit=$build/cmd/quelt-submit/quelt-submit

run=$(mktemp -d -t quelt-run.XXXXXX)
influx_dir=
cleanup() {
  if [[ -n $influx_dir ]]; then
    bash tools/influxdb-fixture.sh stop "$influx_dir" >/dev/null 2>&1 || true
    echo "run.sh: stopped the InfluxDB it had started" >&2
  fi
  rm -rf "$run"
}
trap cleanup EXIT

# pings HOSTPORT: whether an InfluxDB answers GET /ping there (204).
pings() {
  local status
  { exec 3<>"/dev/tcp/${1%:*}/${1##*:}"; } 2>/dev/null || return 1
  printf 'GET /ping HTTP/1.0\r\nHost: %s\r\n\r\n' "$1" >&3
  read -r -t 2 _ status _ <&3 || status=
  exec 3<&-
  [[ $status == 204 ]]
}

influx_flags=()
given_influx=false
for a in "$@"; do
  [[ $a =~ ^--?influxdb-address(=|$) ]] && given_influx=true
done
if $given_influx; then
  echo "run.sh: using the InfluxDB of -influxdb-address" >&2
elif pings localhost:8086 || pings 127.0.0.1:8086; then
  echo "run.sh: using the InfluxDB at localhost:8086 (database \"metrics\" unless -influxdb-database)" >&2
else
  influx_dir=$run/influxdb
  bash tools/influxdb-fixture.sh start "$influx_dir" >/dev/null
  influx_addr=$(head -n 1 "$influx_dir/address")
  influx_flags=(-influxdb-address "$influx_addr")
  echo "run.sh: started a throw-away InfluxDB at $influx_addr with the database \"metrics\"" >&2
  echo "run.sh:   query it: curl -G http://$influx_addr/query --data-urlencode db=metrics \\" >&2
  echo "run.sh:     --data-urlencode 'q=SHOW MEASUREMENTS'" >&2
fi

if [[ -z ${QUELT_SSL_KEY_CERT-} || -z ${QUELT_SSL_KEY-} ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -keyout "$run/key.pem" -out "$run/cert.pem" -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 2>/dev/null
  QUELT_SSL_KEY_CERT=$(<"$run/cert.pem")
  QUELT_SSL_KEY=$(<"$run/key.pem")
  export QUELT_SSL_KEY_CERT QUELT_SSL_KEY
  echo "run.sh: made a throw-away key pair for localhost; clients trust its certificate:" >&2
  echo "run.sh:   $run/cert.pem" >&2
  echo "run.sh:   echo 'demo,host=a value=1' | $submit -ssl-cert-file $run/cert.pem" >&2
fi

# While the daemon runs, Ctrl-C is its to handle: the script waits for it to finish, then
# cleans up. (A trap, not an ignored signal, so that the daemon starts with the default action.)
trap ':' INT
status=0
"$daemon" -log-to-stderr "${influx_flags[@]}" "$@" || status=$?
exit "$status"
