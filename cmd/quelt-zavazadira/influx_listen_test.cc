// The daemon's InfluxDB-compatible write endpoint, as a process in front of a real InfluxDB,
// driven by clients written elsewhere: Debian's python3-influxdb, the influx shell of
// influxdb-client, and curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/testing/server.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/event/event.h"
#include "platform/grpc/testing/certs.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::daemon {
namespace {

using daemontest::WaitUntil;
using ::testing::HasSubstr;

// The fixture's InfluxDB (under CTest its folder is read again, which costs little).
influxdbtest::Instance influx() {
  auto [inst, err] = influxdbtest::Server();
  if (err) Panic(err.Message());
  return inst;
}

std::string measurement(const std::string& what) {
  static int n = 0;
  return Sprintf("influxapi_%s_%d_%d_%d", what, static_cast<int>(::getpid()),
                 static_cast<int>(Time::Now().UnixNano() % 1000000), n++);
}

// Each stored row of the measurement, its columns in order, as "column=value" texts joined by
// spaces (time in nanoseconds).
std::vector<std::string> rows(const std::string& m) {
  auto [series, err] =
      influxdbtest::QuerySeries(influx(), "metrics", Sprintf("SELECT * FROM \"%s\"", m));
  if (err) ADD_FAILURE() << err.Message();
  std::vector<std::string> out;
  for (const auto& values : series.values) {
    std::string row;
    for (size_t i = 0; i < series.columns.size() && i < values.size(); ++i) {
      if (values[i].type == influxdbtest::Json::Type::kNull) continue;
      if (!row.empty()) row += ' ';
      const bool isBool = values[i].type == influxdbtest::Json::Type::kBool;
      row += series.columns[i] + "=" +
             (isBool ? std::string(values[i].boolean ? "true" : "false") : values[i].text);
    }
    out.push_back(row);
  }
  return out;
}

bool waitRows(const std::string& m, size_t n) {
  return WaitUntil([&] { return rows(m).size() >= n; });
}

using ran = daemontest::Ran;
ran run(const std::string& command) { return daemontest::RunShell(command); }

std::string gzip(std::string_view data) {
  std::string out;
  if (!influxdb::gzipInto(out, data)) Panic("gzip failed");
  return out;
}

// The daemon with its InfluxDB endpoint on a port of localhost the system picks (HTTPS with the
// test key pair), flushing often, and the authority's certificate in a file for the clients; in
// front of the fixture's InfluxDB, or of influxAddress.
class endpoint {
 public:
  explicit endpoint(std::vector<std::string> more = {}, std::string influxAddress = {}) {
    if (influxAddress.empty()) influxAddress = Sprintf("127.0.0.1:%d", influx().port);
    ca = dir.Write("ca.pem", grpctest::LocalhostCerts().caPem);
    std::vector<std::string> args = {"-address",
                                     "localhost:0",
                                     "-influxdb-address",
                                     influxAddress,
                                     "-influxdb-listen-address",
                                     "localhost:0",
                                     "-flush-interval",
                                     "50ms",
                                     "-log-to-stderr",
                                     "-listen-address-file",
                                     dir.Path() + "/doors"};
    args.insert(args.end(), more.begin(), more.end());
    d = std::make_unique<daemontest::Process>(QUELT_DAEMON_BINARY, args);
    daemontest::Doors doors = d->WaitDoors(dir.Path() + "/doors");
    port = daemontest::PortOf(doors["influxdb-listen-address"]);
    metricsPort = daemontest::PortOf(doors["metrics-address"]);
  }
  ~endpoint() { (void)stop(); }

  // Stops the daemon (once); its standard error.
  std::string stop() {
    if (!stopped) {
      stopped = true;
      d->Signal(SIGINT);
      EXPECT_EQ(0, d->ExitStatus()) << d->Stderr();
    }
    return d->Stderr();
  }

  std::string url(const std::string& target) const {
    return Sprintf("https://localhost:%d%s", port, target);
  }
  // curl trusting the authority; the status code printed last.
  std::string curl(const std::string& args) const {
    return Sprintf("curl -sS --cacert %s -w '\\n%%{http_code}' %s", ca, args);
  }

  daemontest::TempDir dir;
  std::string ca;
  int port = 0;         // the write API's; 0 when the daemon did not start
  int metricsPort = 0;  // with -metrics-address
  std::unique_ptr<daemontest::Process> d;
  bool stopped = false;
};

#define ASSERT_SERVING(e) ASSERT_NE(0, (e).port) << (e).d->Stderr()

// Several hundred points from the Python client, in batches, as InfluxDB stores them.
TEST(InfluxDBEndpoint, TakesThePythonClientsBatches) {
  endpoint e;
  ASSERT_SERVING(e);
  const std::string m = measurement("python");
  const std::string script = e.dir.Write("write.py", Sprintf(R"(
from influxdb import InfluxDBClient
c = InfluxDBClient('localhost', %d, ssl=True, verify_ssl='%s', database='metrics')
assert c.ping() == '1.6.7', c.ping()
c.create_database('metrics')
points = [{'measurement': '%s', 'tags': {'host': 'h%%d' %% (i %% 3)},
           'time': 1500000000000000000 + i * 1000,
           'fields': {'n': i, 'x': i / 4.0, 's': 'p "%%d"' %% i, 'ok': i %% 2 == 0}}
          for i in range(600)]
assert c.write_points(points, time_precision='n', batch_size=128)
print('wrote', len(points))
)",
                                                             e.port, e.ca, m));
  const ran r = run("/usr/bin/python3 " + script);
  ASSERT_EQ(0, r.status) << r.out << e.d->Stderr();
  ASSERT_TRUE(waitRows(m, 600)) << e.d->Stderr();
  const std::vector<std::string> got = rows(m);
  ASSERT_EQ(600u, got.size());
  for (int i = 0; i < 600; i += 97) {
    EXPECT_EQ(Sprintf("time=%d host=h%d n=%d ok=%s s=p \"%d\" x=%s", 1500000000000000000 + i * 1000,
                      i % 3, i, i % 2 == 0 ? "true" : "false", i,
                      i % 4 == 0 ? std::to_string(i / 4) : Sprintf("%v", i / 4.0)),
              got[static_cast<size_t>(i)]);
  }
}

// The influx shell pings, then writes what INSERT names; curl posts a gzip body, and a body with
// a bad line and a tag value holding a line feed among good lines.
TEST(InfluxDBEndpoint, TakesTheInfluxShellAndCurl) {
  endpoint e;
  ASSERT_SERVING(e);
  const std::string m = measurement("shell");
  // Go programs trust the authorities of SSL_CERT_FILE.
  const ran shell = run(
      Sprintf("SSL_CERT_FILE=%s influx -ssl -host localhost -port %d -database metrics -execute "
              "'INSERT %s,host=a v=1i,s=\"x\" 1500000000000000000'",
              e.ca, e.port, m));
  ASSERT_EQ(0, shell.status) << shell.out;
  ASSERT_TRUE(waitRows(m, 1)) << e.d->Stderr();
  EXPECT_EQ(std::vector<std::string>{"time=1500000000000000000 host=a s=x v=1"}, rows(m));

  const std::string g = measurement("gzip");
  std::string body;
  for (int i = 0; i < 300; ++i) body += Sprintf("%s,k=v n=%di %d\n", g, i, 1500000000 + i);
  const std::string file = e.dir.Write("body.gz", gzip(body));
  ran c = run(e.curl(Sprintf("-H 'Content-Encoding: gzip' --data-binary @%s '%s'", file,
                             e.url("/write?db=metrics&precision=s"))));
  EXPECT_EQ("\n204", c.out);
  ASSERT_TRUE(waitRows(g, 300)) << e.d->Stderr();
  EXPECT_EQ("time=1500000299000000000 k=v n=299", rows(g).back());

  const std::string p = measurement("partial");
  const std::string mixed =
      e.dir.Write("mixed.lp", Sprintf("%s v=1 1\n%s v=\n%s,t=a,t=b v=2 2\n%s v=3 3\n", p, p, p, p));
  c = run(e.curl(Sprintf("--data-binary @%s '%s'", mixed, e.url("/write?db=metrics"))));
  EXPECT_EQ(Sprintf("{\"error\":\"partial write: unable to parse '%s v=': missing field value"
                    "\\nunable to parse '%s,t=a,t=b v=2 2': duplicate tags dropped=0\"}\n\n400",
                    p, p),
            c.out);
  ASSERT_TRUE(waitRows(p, 2)) << e.d->Stderr();
  EXPECT_EQ((std::vector<std::string>{"time=1 v=1", "time=3 v=3"}), rows(p));

  c = run(e.curl("--data-binary 'm v=1' '" + e.url("/write?db=other") + "'"));
  EXPECT_EQ("{\"error\":\"database not found: \\\"other\\\"\"}\n\n404", c.out);
  // The figures at exit count every answer.
  EXPECT_THAT(e.stop(), HasSubstr("\nInfluxDB write API: 2 writes; 303 points; 2 lines refused; "
                                  "answered 400 1, 401 0, 404 1, 405 0, 413 0, 503 0\n"));
}

// With a token file, a write without a token is 401; the token as the Basic password, as p or
// in "Authorization: Token" is accepted; none is ever logged.
TEST(InfluxDBEndpoint, AsksForATokenWhenTheDaemonDoes) {
  daemontest::TempDir tokens;
  const std::string file = tokens.Write("tokens", "# clients\nt0ken-one\n");
  endpoint e({"-auth-token-file", file});
  ASSERT_SERVING(e);
  const std::string m = measurement("auth");
  const std::string write = "--data-binary '" + m + " v=1 1' ";
  struct tc {
    std::string label, args;
    std::string want;
  };
  const tc cases[] = {
      {"none", write + "'" + e.url("/write?db=metrics") + "'",
       "{\"error\":\"authorization failed\"}\n\n401"},
      {"wrong", write + "-u u:wrong '" + e.url("/write?db=metrics") + "'",
       "{\"error\":\"authorization failed\"}\n\n401"},
      {"basic", write + "-u u:t0ken-one '" + e.url("/write?db=metrics") + "'", "\n204"},
      {"p", write + "'" + e.url("/write?db=metrics&u=u&p=t0ken-one") + "'", "\n204"},
      {"token", write + "-H 'Authorization: Token t0ken-one' '" + e.url("/write?db=metrics") + "'",
       "\n204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, run(e.curl(c.args)).out);
  }
  // The Python client sends its password both ways.
  const std::string script = e.dir.Write("auth.py", Sprintf(R"(
from influxdb import InfluxDBClient
c = InfluxDBClient('localhost', %d, 'someone', 't0ken-one', 'metrics', ssl=True, verify_ssl='%s')
assert c.write_points([{'measurement': '%s', 'time': 2, 'fields': {'v': 2.0}}], time_precision='n')
)",
                                                            e.port, e.ca, m));
  const ran py = run("/usr/bin/python3 " + script);
  EXPECT_EQ(0, py.status) << py.out;
  ASSERT_TRUE(waitRows(m, 2)) << e.d->Stderr();
  EXPECT_THAT(e.d->Stderr(), ::testing::Not(HasSubstr("t0ken-one")));
}

// InfluxDB's 2.x client for Node.js (npm), as an application would use it.
const char kInfluxDB2Client[] = R"(
const {InfluxDB, Point, setLogger} = require('@influxdata/influxdb-client');
setLogger({error() {}, warn() {}});
const [url, token, bucket, what, ...rest] = process.argv.slice(2);
const failures = [];
const api = new InfluxDB({url, token}).getWriteApi('any-org', bucket, 'ns', {
  batchSize: 500, flushInterval: 0, maxRetries: 0,
  writeFailed(e) { failures.push(`${e.statusCode} ${e.code}: ${e.json && e.json.message}`); },
});
if (what === 'points') {
  const [m, n] = rest;
  for (let i = 0; i < Number(n); i++) {
    api.writePoint(new Point(m).tag('host', 'h' + (i % 3)).intField('n', i)
        .floatField('x', i / 4).stringField('s', `p "${i}"`).booleanField('ok', i % 2 === 0)
        .timestamp(String(1500000000000000000n + BigInt(i) * 1000n)));
  }
} else {
  api.writeRecord(rest[0]);
}
api.close().then(() => {}, () => {}).then(() => {
  console.log(failures.length ? failures.join('\n') : 'ok');
});
)";

// What the 2.x client says of a write (its failures' status, and the code and message it read from
// the answer; or "ok"): node with the
// client installed, trusting the daemon's authority.
ran runInfluxDB2Client(const endpoint& e, const std::string& dir, const std::string& args) {
  const std::string script = e.dir.Write("write2.js", kInfluxDB2Client);
  return run(Sprintf("NODE_PATH=%s/node_modules NODE_EXTRA_CA_CERTS=%s node %s %s %s", dir, e.ca,
                     script, e.url(""), args));
}

// The InfluxDB 2.x client writes through /api/v2/write with a token, in batches (gzip bodies, as
// it sends them) to a bucket that names the database and its retention policy: every point is
// stored as sent. The refusals it meets reach it in 2.x's form, and what it sent then is not
// stored.
TEST(InfluxDBEndpoint, TakesTheInfluxDB2ClientsWrites) {
  const daemontest::NpmPackages npm =
      daemontest::InstallNpm("influxdb-client", {"@influxdata/influxdb-client@1.35.0"});
  if (npm.dir.empty()) GTEST_SKIP() << npm.unavailable;
  daemontest::TempDir tokens;
  endpoint e({"-auth-token-file", tokens.Write("tokens", "t0ken-two\n")});
  ASSERT_SERVING(e);
  const std::string m = measurement("v2client");
  const ran ok = runInfluxDB2Client(e, npm.dir, "t0ken-two metrics/autogen points " + m + " 1500");
  ASSERT_EQ("ok\n", ok.out) << e.d->Stderr();
  ASSERT_TRUE(waitRows(m, 1500)) << e.d->Stderr();
  const std::vector<std::string> got = rows(m);
  ASSERT_EQ(1500u, got.size());
  for (int i = 0; i < 1500; i += 97) {
    EXPECT_EQ(Sprintf("time=%d host=h%d n=%d ok=%s s=p \"%d\" x=%s", 1500000000000000000 + i * 1000,
                      i % 3, i, i % 2 == 0 ? "true" : "false", i,
                      i % 4 == 0 ? std::to_string(i / 4) : Sprintf("%v", i / 4.0)),
              got[static_cast<size_t>(i)]);
  }

  const std::string refused = measurement("v2refused");
  struct tc {
    std::string label, args, want;
  };
  const tc cases[] = {
      {"token", "wrong metrics points " + refused + " 1", "401 unauthorized: authorization failed"},
      {"bucket", "t0ken-two other points " + refused + " 1",
       "404 not found: bucket \"other\" not found"},
      {"line", "t0ken-two metrics line '" + refused + " v='",
       "400 invalid: unable to parse '" + refused + " v=': missing field value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want + "\n", runInfluxDB2Client(e, npm.dir, c.args).out);
  }
  // A later write of the same measurement is stored alone.
  ASSERT_EQ("ok\n",
            runInfluxDB2Client(e, npm.dir, "t0ken-two metrics line '" + refused + " v=7 7'").out);
  ASSERT_TRUE(waitRows(refused, 1)) << e.d->Stderr();
  EXPECT_EQ(std::vector<std::string>{"time=7 v=7"}, rows(refused));
  EXPECT_THAT(e.d->Stderr(), ::testing::Not(HasSubstr("t0ken-two")));
}

// The 2.x answers of the daemon itself, through curl, and /health, which asks for no token.
TEST(InfluxDBEndpoint, AnswersInInfluxDB2sForms) {
  daemontest::TempDir tokens;
  endpoint e(
      {"-auth-token-file", tokens.Write("tokens", "t0ken\n"), "-influxdb-listen-max-body", "1KiB"});
  ASSERT_SERVING(e);
  const std::string m = measurement("v2curl");
  const std::string token = "-H 'Authorization: Token t0ken' ";
  const std::string big = e.dir.Write("big.lp", std::string(2048, '#'));
  const std::string mixed = e.dir.Write("mixed.lp", Sprintf("%s v=1 1\n%s v=\n", m, m));
  struct tc {
    std::string label, args, want;
  };
  const tc cases[] = {
      {"no token", "--data-binary 'm v=1' '" + e.url("/api/v2/write?bucket=metrics") + "'",
       "{\"code\":\"unauthorized\",\"message\":\"authorization failed\"}\n\n401"},
      {"unknown bucket",
       token + "--data-binary 'm v=1' '" + e.url("/api/v2/write?bucket=telegraf") + "'",
       "{\"code\":\"not found\",\"message\":\"bucket \\\"telegraf\\\" not found\"}\n\n404"},
      {"precision",
       token + "--data-binary 'm v=1' '" + e.url("/api/v2/write?bucket=metrics&precision=h") + "'",
       "{\"code\":\"invalid\",\"message\":\"invalid precision \\\"h\\\": it must be ns, us, ms "
       "or s\"}\n\n400"},
      {"too large",
       token + "--data-binary @" + big + " '" + e.url("/api/v2/write?bucket=metrics") + "'",
       "{\"code\":\"request too large\",\"message\":\"request body too large: over 1024 "
       "bytes\"}\n\n413"},
      {"unparsable line: the others stored",
       token + "--data-binary @" + mixed + " '" + e.url("/api/v2/write?bucket=metrics") + "'",
       "{\"code\":\"invalid\",\"message\":\"partial write: unable to parse '" + m +
           " v=': missing field value dropped=0\"}\n\n400"},
      {"written, s",
       token + "--data-binary '" + m + " v=2 2' '" +
           e.url("/api/v2/write?org=o&bucket=metrics&precision=s") + "'",
       "\n204"},
      {"health", "'" + e.url("/health") + "'",
       "{\"name\":\"influxdb\",\"message\":\"ready for queries and writes\",\"status\":\"pass\","
       "\"checks\":[],\"version\":\"1.6.7\"}\n\n200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, run(e.curl(c.args)).out);
  }
  ASSERT_TRUE(waitRows(m, 2)) << e.d->Stderr();
  EXPECT_EQ((std::vector<std::string>{"time=1 v=1", "time=2000000000 v=2"}), rows(m));
}

// While the daemon is not ready (no InfluxDB answers) /health fails with /readyz's reason.
TEST(InfluxDBEndpoint, HealthFailsWhileTheDaemonIsNotReady) {
  const daemontest::ClosedPort nobody;
  endpoint e({"-metrics-address", "localhost:0"}, nobody.Address());
  ASSERT_SERVING(e);
  const ran health = run(e.curl("'" + e.url("/health") + "'"));
  const ran ready = run(Sprintf("curl -sS http://localhost:%d/readyz", e.metricsPort));
  ASSERT_THAT(ready.out, HasSubstr("InfluxDB"));
  EXPECT_EQ(Sprintf("{\"name\":\"influxdb\",\"message\":\"%s\",\"status\":\"fail\",\"checks\":[],"
                    "\"version\":\"1.6.7\"}\n\n503",
                    ready.out.substr(0, ready.out.find('\n'))),
            health.out);
}

// Plain HTTP is refused at start unless the address is a loopback one.
TEST(InfluxDBEndpoint, PlainHTTPOnlyOnLoopback) {
  {
    daemontest::Process d(QUELT_DAEMON_BINARY, {"-influxdb-listen-address", "0.0.0.0:8086",
                                                "-influxdb-listen-plaintext"});
    EXPECT_EQ(1, d.ExitStatus());
    EXPECT_EQ(
        "quelt-zavazadira: plain HTTP is served on a loopback address only, not on 0.0.0.0:8086: "
        "leave out -influxdb-listen-plaintext to serve HTTPS\n",
        d.Stderr());
  }
  endpoint e({"-influxdb-listen-plaintext"});
  ASSERT_SERVING(e);
  const ran c = run(Sprintf("curl -sS -w '%%{http_code}' -I http://localhost:%d/ping", e.port));
  EXPECT_THAT(c.out, HasSubstr("X-Influxdb-Version: 1.6.7"));
  EXPECT_THAT(c.out, ::testing::EndsWith("204"));
}

// The connection cap applies to the endpoint's own listener: at the cap a new connection closes
// the one idle longest.
TEST(InfluxDBEndpoint, CapsItsConnections) {
  endpoint e({"-influxdb-listen-plaintext", "-max-num-connections", "1"});
  ASSERT_SERVING(e);
  auto ping = [&](net::Conn& c) {
    http::Request req;
    req.target = "/ping";
    req.host = "localhost";
    if (http::WriteRequest(c, req)) return 0;
    return http::ReadResponse(c).value.statusCode;
  };
  auto dial = [&] {
    auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", e.port));
    if (err) Panic(err.Message());
    (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
    return c;
  };
  std::shared_ptr<net::Conn> first;
  ASSERT_TRUE(WaitUntil([&] {
    first = dial();
    return ping(*first) == 204;  // then idle, kept alive
  }));
  // The first connection counts as idle once its server thread waits for the next request,
  // which may be a moment after the answer arrived: until then a new connection is dropped.
  std::shared_ptr<net::Conn> second;
  EXPECT_TRUE(WaitUntil([&] {
    second = dial();
    return ping(*second) == 204;
  }));
  char b[16];
  EXPECT_TRUE(errors::Is(first->Read(b).err, ErrEOF()));
  EXPECT_THAT(e.stop(), HasSubstr("Maximum number of connection reached: Closing idle connection"));
}

// Behind a balancer sending PROXY protocol v2: the client the header names is the one logged
// and counted; a connection without a header is closed unanswered.
TEST(InfluxDBEndpoint, TakesTheClientFromAProxyHeader) {
  endpoint e({"-influxdb-listen-plaintext", "-proxy-protocol", "-max-connections-per-ip", "4",
              "-metrics-address", "127.0.0.1:0"});
  ASSERT_SERVING(e);
  auto dial = [&] {
    auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", e.port));
    if (err) Panic(err.Message());
    (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
    return c;
  };
  // 192.0.2.7:51234 -> 127.0.0.1:8086 over TCP/IPv4.
  const std::string header(
      "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00\x02\x07\x7f\x00\x00\x01"
      "\xc8\x22\x1f\x96",
      28);
  const std::string m = measurement("proxy");
  auto c = dial();
  http::Request req;
  req.method = "POST";
  req.target = "/write?db=metrics";
  req.host = "localhost";
  req.body = m + " value=1\n" + m + " value=\n";
  ASSERT_FALSE(c->Write(header).err);
  ASSERT_FALSE(http::WriteRequest(*c, req));
  EXPECT_EQ(400, http::ReadResponse(*c, "POST").value.statusCode);
  EXPECT_TRUE(waitRows(m, 1));

  // No header: closed before any answer.
  auto bare = dial();
  req.body = m + " value=2\n";
  ASSERT_FALSE(http::WriteRequest(*bare, req));
  char b[16];
  EXPECT_TRUE(errors::Is(bare->Read(b).err, ErrEOF()));
  // Counted with the other doors' refusals (the metrics address takes headers too).
  auto metrics = [&] {
    auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", e.metricsPort));
    if (err) Panic(err.Message());
    (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
    (void)c->Write(header);
    http::Request get;
    get.target = "/metrics";
    get.host = "localhost";
    (void)http::WriteRequest(*c, get);
    return daemontest::MetricSamples(http::ReadResponse(*c).value.body);
  };
  EXPECT_EQ(1, metrics()["quelt_connections_refused_total{reason=\"proxy\"}"]);

  const std::string log = e.stop();
  EXPECT_THAT(log, HasSubstr("Refused 1 line(s) of a write from 192.0.2.7:51234"));
  EXPECT_THAT(log, HasSubstr("Invalid PROXY protocol header from 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("proxy-protocol"));
}

// HTTPS connections are on the I/O threads too: once one write has been answered, 999 more
// connections, each through its handshake and a write and left open, add no thread to the
// daemon; the first still serves.
TEST(InfluxDBEndpoint, IdleHTTPSConnectionsHoldNoThread) {
  constexpr size_t kConns = 1000;
  auto [files, ferr] = event::RaiseFileLimit();
  ASSERT_FALSE(ferr) << ferr;
  if (files < kConns + 256) GTEST_SKIP() << "open file limit " << files;
  endpoint e({"-max-num-connections", "2000", "-io-threads", "2"});
  ASSERT_SERVING(e);
  auto threads = [&] {
    size_t n = 0;
    for (const auto& t : std::filesystem::directory_iterator(
             Sprintf("/proc/%d/task", static_cast<int>(e.d->Pid())))) {
      (void)t;
      ++n;
    }
    return n;
  };
  auto trust = net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem, {});
  const std::string m = measurement("idle_https");
  auto write = [&](net::Conn& c) {
    http::Request req;
    req.method = "POST";
    req.target = "/write?db=metrics";
    req.host = "localhost";
    req.body = m + " value=1";
    if (http::WriteRequest(c, req)) return 0;
    return http::ReadResponse(c, "POST").value.statusCode;
  };
  std::vector<std::shared_ptr<net::Conn>> conns;
  size_t before = 0;
  for (size_t i = 0; i < kConns; ++i) {
    auto [tcp, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", e.port));
    ASSERT_FALSE(err) << err;
    auto c = net::TLSClient(tcp, trust, "localhost");
    (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
    ASSERT_EQ(204, write(*c)) << "connection " << i;
    conns.push_back(c);
    if (i == 0) before = threads();
  }
  EXPECT_LE(threads(), before);
  EXPECT_EQ(204, write(*conns.front()));
}

}  // namespace
}  // namespace quelt::daemon
