#!/usr/bin/env bash
# A throw-away InfluxDB 1.x (Debian's influxd) for tests and benchmarks.
#
#   influxdb-fixture.sh start DIR [--auth] [--https]   start an instance whose files all live in DIR
#   influxdb-fixture.sh stop DIR                       stop it and remove DIR
#
# influxd binds its HTTP and RPC listeners to port 0 of 127.0.0.1 itself, so no port is fixed and
# none can be taken by someone else between choosing and binding; the HTTP address is read back
# from its log. Once it answers GET /ping, the database "metrics" is created and DIR/address is
# written: the line "127.0.0.1:PORT", and with --auth two more lines, the admin user name and its
# password (the instance then requires authentication).
#
# With --https it serves HTTPS only, with a certificate for localhost and 127.0.0.1 issued by an
# authority made for the instance (openssl, EC P-256, valid for two days): DIR/tls/ca.pem is what
# a client trusts, and its presence tells the tests that the instance speaks HTTPS.
#
# Only bash built-ins talk to a plain instance (/dev/tcp); an HTTPS one is reached with curl.
set -euo pipefail

readonly adminUser=admin
readonly adminPassword=quelt-secret

die() {
  echo "influxdb-fixture: $*" >&2
  exit 1
}

# http METHOD HOSTPORT TARGET [BODY]: one HTTP/1.0 request; prints the status code, then the body.
# With HTTPS_CA set, one HTTPS request trusting that authority.
http() {
  local method=$1 hostport=$2 target=$3 body=${4-}
  if [[ -n ${HTTPS_CA-} ]]; then
    local args=(-sS --max-time 10 --cacert "$HTTPS_CA" -X "$method" -w '\n%{http_code}')
    [[ -n ${HTTP_USER-} ]] && args+=(-u "$HTTP_USER:$HTTP_PASSWORD")
    [[ -n $body ]] && args+=(-H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$body")
    local out
    out=$(curl "${args[@]}" "https://$hostport$target") || return 1
    printf '%s\n%s\n' "${out##*$'\n'}" "${out%$'\n'*}"
    return 0
  fi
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

# certificates DIR: an authority and a server certificate for localhost and 127.0.0.1 in DIR.
certificates() {
  local dir=$1
  command -v openssl >/dev/null || die "openssl not found (Debian package openssl)"
  mkdir -p "$dir"
  cat >"$dir/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
EOF
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  {
    openssl req -config "$dir/openssl.cnf" -x509 "${ec[@]}" -days 2 -extensions ca \
      -subj "/O=quelt tests/CN=quelt test authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
      openssl req -config "$dir/openssl.cnf" -new "${ec[@]}" -subj "/O=quelt tests/CN=localhost" \
        -keyout "$dir/server.key" -out "$dir/server.csr" &&
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$dir/openssl.cnf" \
        -extensions server -out "$dir/server.pem"
  } >"$dir/openssl.log" 2>&1 || die "openssl failed: $(tail -n 5 "$dir/openssl.log")"
  rm -f "$dir/ca.key" "$dir/server.csr"
}

start() {
  local dir=$1 auth=false https=false
  shift
  for arg in "$@"; do
    case $arg in
      --auth) auth=true ;;
      --https) https=true ;;
      *) die "unknown option $arg" ;;
    esac
  done
  command -v influxd >/dev/null || die "influxd not found (Debian package influxdb)"
  stop "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local tls=
  if $https; then
    certificates "$dir/tls"
    tls="  https-enabled = true
  https-certificate = \"$dir/tls/server.pem\"
  https-private-key = \"$dir/tls/server.key\""
    export HTTPS_CA=$dir/tls/ca.pem
  fi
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
$tls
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
  start) [[ $# -ge 2 ]] || die "usage: $0 start DIR [--auth] [--https]"; shift; start "$@" ;;
  stop) [[ $# -eq 2 ]] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 start DIR [--auth] [--https] | stop DIR" ;;
esac
