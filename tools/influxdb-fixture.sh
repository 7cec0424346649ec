#!/usr/bin/env bash
# A throw-away InfluxDB 1.x (Debian's influxd) for tests and benchmarks.
#
#   influxdb-fixture.sh start DIR [--auth]   start an instance whose files all live in DIR
#   influxdb-fixture.sh stop DIR             stop it and remove DIR
#
# influxd binds its HTTP and RPC listeners to port 0 of 127.0.0.1 itself, so no port is fixed and
# none can be taken by someone else between choosing and binding; the HTTP address is read back
# from its log. Once it answers GET /ping, the database "metrics" is created and DIR/address is
# written: the line "127.0.0.1:PORT", and with --auth two more lines, the admin user name and its
# password (the instance then requires authentication).
#
# Only bash built-ins talk to the server (/dev/tcp), so nothing beyond influxd is needed.
set -euo pipefail

readonly adminUser=admin
readonly adminPassword=quelt-secret

die() {
  echo "influxdb-fixture: $*" >&2
  exit 1
}

# http METHOD HOSTPORT TARGET [BODY]: one HTTP/1.0 request; prints the status code, then the body.
http() {
  local method=$1 hostport=$2 target=$3 body=${4-}
  local host=${hostport%:*} port=${hostport##*:}
  local auth=
  if [[ -n ${HTTP_USER-} ]]; then
    auth="Authorization: Basic $(printf '%s:%s' "$HTTP_USER" "$HTTP_PASSWORD" | base64 -w0)"$'\r\n'
  fi
  exec 3<>"/dev/tcp/$host/$port" || return 1
  printf '%s %s HTTP/1.0\r\nHost: %s\r\n%sContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
    "$method" "$target" "$hostport" "$auth" "${#body}" "$body" >&3
  local status reply
  read -r _ status _ <&3 || status=
  reply=$(cat <&3) || true
  exec 3<&-
  printf '%s\n%s\n' "$status" "${reply#*$'\r\n\r\n'}"
}

# query HOSTPORT STATEMENT: POST /query with q=STATEMENT (letters, digits, spaces and quotes only).
query() {
  local q=${2// /+}
  q=${q//\'/%27}
  local out
  out=$(http POST "$1" /query "q=$q") || die "cannot reach $1 for: $2"
  [[ ${out%%$'\n'*} == 200 && $out != *'"error"'* ]] || die "$2 failed: ${out#*$'\n'}"
}

stop() {
  local dir=$1
  if [[ -f $dir/pid ]]; then
    local pid
    pid=$(<"$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

start() {
  local dir=$1 auth=false
  [[ ${2-} == --auth ]] && auth=true
  command -v influxd >/dev/null || die "influxd not found (Debian package influxdb)"
  stop "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  cat >"$dir/influxdb.conf" <<EOF
reporting-enabled = false
bind-address = "127.0.0.1:0"

[meta]
  dir = "$dir/meta"

[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false

[monitor]
  store-enabled = false

[http]
  bind-address = "127.0.0.1:0"
  auth-enabled = $auth
  log-enabled = false
EOF
  # Its own session and no inherited descriptors beyond the log, so that whoever ran this script
  # (CTest reads the fixture's output to its end) does not wait for the server. The log exists
  # before the server starts: the background job opens it in its own time.
  : >"$dir/influxd.log"
  setsid influxd run -config "$dir/influxdb.conf" </dev/null >"$dir/influxd.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"

  local addr=
  for _ in $(seq 400); do
    kill -0 "$pid" 2>/dev/null || die "influxd exited: $(tail -n 5 "$dir/influxd.log")"
    addr=$(sed -n 's/.*msg="Listening on HTTP".* addr=\([0-9.]*:[0-9]*\).*/\1/p' "$dir/influxd.log")
    [[ -n $addr ]] && break
    sleep 0.05
  done
  [[ -n $addr ]] || die "influxd did not report its HTTP address"

  local ready=false
  for _ in $(seq 400); do
    if [[ $(http GET "$addr" /ping 2>/dev/null | head -n 1) == 204 ]]; then
      ready=true
      break
    fi
    sleep 0.05
  done
  $ready || die "influxd at $addr does not answer GET /ping"

  if $auth; then
    # The first user may be created without credentials, and must be an admin.
    query "$addr" "CREATE USER $adminUser WITH PASSWORD '$adminPassword' WITH ALL PRIVILEGES"
    HTTP_USER=$adminUser HTTP_PASSWORD=$adminPassword query "$addr" "CREATE DATABASE metrics"
    printf '%s\n%s\n%s\n' "$addr" "$adminUser" "$adminPassword" >"$dir/address.tmp"
  else
    query "$addr" "CREATE DATABASE metrics"
    printf '%s\n' "$addr" >"$dir/address.tmp"
  fi
  mv "$dir/address.tmp" "$dir/address"
  echo "influxd $pid listening on $addr (data in $dir)"
}

case ${1-} in
  start) [[ $# -ge 2 ]] || die "usage: $0 start DIR [--auth]"; start "$2" "${3-}" ;;
  stop) [[ $# -eq 2 ]] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 start DIR [--auth] | stop DIR" ;;
esac
