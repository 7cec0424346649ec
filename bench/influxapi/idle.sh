#!/usr/bin/env bash
# Idle kept-alive connections to the daemon's write API (run by hand):
#
#   bench/influxapi/idle.sh BUILD_DIR [N] [http|https]
#
# Starts the daemon of BUILD_DIR (any build) with its InfluxDB unreachable, answers one write on
# each of N (1000) connections and leaves them open, and prints the daemon's threads, resident
# memory and descriptors after the first connection and after all N. The write API is plain HTTP
# (the default) or HTTPS, each connection then through its TLS handshake first.
set -euo pipefail
build=${1:?usage: idle.sh BUILD_DIR [N]}
n=${2:-1000}
scheme=${3:-http}
[[ $scheme == http || $scheme == https ]] || { echo "idle.sh: http or https, not $scheme" >&2; exit 2; }
plaintext=()
[[ $scheme == http ]] && plaintext=(-influxdb-listen-plaintext)
bin=$build/cmd/quelt-zavazadira/quelt-zavazadira
[[ -x $bin ]] || { echo "missing $bin" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=localhost 2>/dev/null
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} QUELT_SSL_KEY_CERT=$(<"$work/cert.pem") QUELT_SSL_KEY=$(<"$work/key.pem") \
  "$bin" -log-to-stderr -address 127.0.0.1:0 -listen-address-file "$work/doors" \
  -influxdb-address 127.0.0.1:1 -influxdb-listen-address 127.0.0.1:0 "${plaintext[@]}" \
  2>"$work/daemon.log" &
pid=$!
for ((i = 0; i < 3000; i++)); do
  [[ -f $work/doors ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.01
done
port=$(sed -n 's/^influxdb-listen-address .*:\([0-9]*\)$/\1/p' "$work/doors")
python3 - "$pid" "$port" "$n" "$scheme" "$work/cert.pem" <<'PY'
import os, socket, ssl, sys
pid, port, n, scheme, ca = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
tls = ssl.create_default_context(cafile=ca) if scheme == "https" else None
def figures():
    rss = next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")).split()[1]
    return (f"threads {len(os.listdir(f'/proc/{pid}/task'))}, resident {int(rss) / 1024:.1f} MiB, "
            f"descriptors {len(os.listdir(f'/proc/{pid}/fd'))}")
body = b"m,host=a f=1 1\n"
req = b"POST /write?db=metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
def one():
    s = socket.create_connection(("127.0.0.1", port))
    if tls:
        s = tls.wrap_socket(s, server_hostname="localhost")
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    assert got.startswith(b"HTTP/1.1 204"), got[:80]
    return s
conns = [one()]
print("1 connection:", figures())
conns += [one() for _ in range(n - 1)]
print(f"{n} idle {scheme} connections:", figures())
PY
kill -INT "$pid"
wait "$pid" || true
pid=
