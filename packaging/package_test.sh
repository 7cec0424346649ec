#!/usr/bin/env bash
# The Debian package end to end: built by cpack from the build folder given, its files, conffiles
# and computed dependencies read back with dpkg-deb, lintian without errors, the man pages and
# the changelog gzipped reproducibly, the unit's offline exposure (systemd-analyze security) at
# most 2.0, installed with dpkg into a scratch root (its
# maintainer scripts run there), its unit checked by systemd-analyze verify, and the installed
# daemon started as an unprivileged user with the environment its unit sets and its key pair in
# a credentials folder made as systemd makes one, answering the installed quelt-submit, whose
# points reach the test InfluxDB.
#
#   package_test.sh BUILD_DIR      (QUELT_TEST_INFLUXDB: the InfluxDB fixture's folder)
#
# Exit status 77 (skipped) when not root or a tool is missing.
set -euo pipefail

build=$1
limit=90  # seconds any one wait may take: generous for a loaded machine under the sanitizers

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || skip "installing with dpkg and running as another user need root"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze setpriv openssl man python3 lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -n ${QUELT_TEST_INFLUXDB-} && -f $QUELT_TEST_INFLUXDB/address ]] ||
  fail "QUELT_TEST_INFLUXDB does not name a running InfluxDB fixture"
influx=$(head -n 1 "$QUELT_TEST_INFLUXDB/address")

work=$(mktemp -d /tmp/quelt-package-test.XXXXXX)
chmod 0755 "$work"
daemon=
finish() {
  if [[ -n $daemon ]]; then kill -KILL "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

# until SECONDS COMMAND...: runs COMMAND until it succeeds, for at most SECONDS.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# --- Build and read back.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/deb/quelt-zavazadira_*_"$(dpkg --print-architecture)".deb)
deb=${debs[0]}
[[ -f $deb ]] || fail "no quelt-zavazadira_<version>_<arch>.deb in $work/deb: $(ls "$work/deb")"

contents=$(dpkg-deb -c "$deb")
for f in usr/sbin/quelt-zavazadira usr/bin/quelt-submit \
  usr/lib/systemd/system/quelt-zavazadira.service etc/default/quelt-zavazadira \
  usr/share/man/man8/quelt-zavazadira.8.gz usr/share/man/man1/quelt-submit.1.gz \
  usr/share/doc/quelt-zavazadira/copyright usr/share/doc/quelt-zavazadira/changelog.Debian.gz; do
  grep -q " \./$f\$" <<<"$contents" || fail "the package lacks /$f: $contents"
done
version=$(dpkg-deb -f "$deb" Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+-[0-9]+$ && $version != 0.0.0-* ]] ||
  fail "the version is $version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer == *" <"*@*.*">" && $maintainer != *@localhost* ]] || fail "Maintainer: $maintainer"

# Debian's own checks: no error (warnings are printed).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

# The man pages and the changelog: gzipped without a name or a time (reproducible), the man
# pages with the sections beyond the options and nothing of the building machine's state.
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
for gz in usr/share/man/man8/quelt-zavazadira.8.gz usr/share/man/man1/quelt-submit.1.gz \
  usr/share/doc/quelt-zavazadira/changelog.Debian.gz; do
  header=$(od -An -tx1 -N8 "$work/x/$gz" | tr -d ' ')
  [[ $header == 1f8b0800000000* ]] || fail "$gz records a name or a time: $header"
done
for page in usr/share/man/man8/quelt-zavazadira.8.gz usr/share/man/man1/quelt-submit.1.gz; do
  text=$(zcat "$work/x/$page")
  for section in OPTIONS ENVIRONMENT SIGNALS FILES '"EXIT STATUS"' EXAMPLES; do
    grep -qx "\.SH $section" <<<"$text" || fail "$page has no section $section"
  done
  if grep -Eq 'currently (unset|set)|Built using' <<<"$text"; then
    fail "$page holds the build's state: $(grep -E 'currently|Built using' <<<"$text")"
  fi
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$work/x/usr/share/doc/quelt-zavazadira/copyright" || fail "the copyright file is not DEP-5"

# The unit's exposure as systemd rates it, without a running systemd.
security=$(systemd-analyze security --offline=yes \
  "$work/x/usr/lib/systemd/system/quelt-zavazadira.service" 2>&1) ||
  fail "systemd-analyze security: $security"
exposure=$(sed -n 's/.*Overall exposure level for quelt-zavazadira.service: \([0-9.]*\).*/\1/p' \
  <<<"$security")
[[ -n $exposure ]] || fail "no exposure figure: $security"
echo "systemd-analyze security --offline=yes: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is $exposure, above 2.0: $(grep '✗' <<<"$security")" 
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/default/quelt-zavazadira ]] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 libnghttp2-14 libcurl4 libprotobuf32 libwslay1 libsnappy1v5 \
  zlib1g; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
    fail "Depends lacks $lib: $depends"
done

# --- Install into a scratch root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch root has none of the libraries' packages: their absence is forced past.
dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null -i "$deb" \
  >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
dpkg --root="$root" -s quelt-zavazadira | grep -qx "Status: install ok installed" ||
  fail "not installed: $(dpkg --root="$root" -s quelt-zavazadira)"
[[ $(stat -c %a "$root/etc/quelt-zavazadira") == 700 ]] ||
  fail "postinst did not make /etc/quelt-zavazadira with mode 0700"

# --- The unit: the daemon it starts is the installed one; systemd-analyze finds nothing to say
# about the unit with that path, and finds the man page its Documentation= names.
unit=$root/usr/lib/systemd/system/quelt-zavazadira.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ $exec_start == /usr/sbin/quelt-zavazadira && -x $root$exec_start ]] ||
  fail "ExecStart names $exec_start, which the package does not install"
mkdir "$work/unit"
sed "s|^ExecStart=$exec_start|ExecStart=$root$exec_start|" "$unit" >"$work/unit/quelt-zavazadira.service"
verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/quelt-zavazadira.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

# --- The installed daemon as the service would run: an unprivileged user, the unit's
# Environment= lines, the key pair in a credentials folder owned by that user, mode 0400 files.
creds=$work/credentials
mkdir "$creds"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$creds/key.pem" -out "$creds/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cp "$creds/cert.pem" "$work/trusted.pem"
chown 65534:65534 "$creds" "$creds/cert.pem" "$creds/key.pem"
chmod 0400 "$creds/cert.pem" "$creds/key.pem"
chmod 0500 "$creds"

env=(PATH=/usr/bin:/bin "ASAN_OPTIONS=${ASAN_OPTIONS-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS-}"
  "CREDENTIALS_DIRECTORY=$creds")
while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$unit")
[[ ${#env[@]} -gt 4 ]] || fail "the unit sets no environment"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i "${env[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$root$exec_start" -log-to-stderr -address "localhost:$port" -influxdb-address "$influx" \
  -flush-interval 100ms 2>"$work/daemon.log" &
daemon=$!
listening() {
  kill -0 "$daemon" 2>/dev/null || fail "the daemon ended: $(cat "$work/daemon.log")"
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
until_ok "$limit" listening || fail "the daemon does not listen: $(cat "$work/daemon.log")"

m=package_test_$$_$RANDOM
printf '%s,host=a value=%di %d000000000\n' "$m" 1 1700000001 "$m" 2 1700000002 "$m" 3 1700000003 |
  env -i "${env[@]:0:3}" "$root/usr/bin/quelt-submit" -address "localhost:$port" \
    -ssl-cert-file "$work/trusted.pem" >"$work/submit.log" 2>&1 ||
  fail "quelt-submit failed: $(cat "$work/submit.log")"

stored() {
  python3 - "$influx" "$m" <<'PY'
import json, sys, urllib.parse, urllib.request
addr, m = sys.argv[1], sys.argv[2]
q = urllib.parse.urlencode({"db": "metrics", "q": 'SELECT count("value") FROM "%s"' % m})
with urllib.request.urlopen("http://%s/query?%s" % (addr, q), timeout=10) as r:
    series = json.load(r)["results"][0].get("series", [])
sys.exit(0 if series and series[0]["values"][0][1] == 3 else 1)
PY
}
until_ok "$limit" stored || fail "the points did not reach InfluxDB: $(cat "$work/daemon.log")"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
[[ $status == 0 ]] || fail "the daemon ended with status $status: $(cat "$work/daemon.log")"
if grep -q "PRIVATE KEY" "$work/daemon.log"; then fail "the key was logged"; fi
echo "package $(basename "$deb"): lintian without errors, exposure $exposure, installed, unit verified, 3 points through the installed daemon"
