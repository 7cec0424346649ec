// The daemon's operations side as a process: a real Prometheus scraping its metrics address,
// the gRPC health service called through gRPC C++'s stub of health.proto, /readyz following an
// InfluxDB of the test's own, and the InfluxDB check's log lines.

#include "cmd/quelt-zavazadira/ops.h"

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "grpcutil/health/health.grpc.pb.h"
#include "metrics/influxdb/testing/fake_server.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/fmt.h"
#include "platform/base/time.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"

namespace quelt::daemon {
namespace {

using daemontest::kLimit;
using daemontest::WaitUntil;
using ::grpc::health::v1::Health;
using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SummaryLine, OnlyWhenSomethingHappened) {
  const summaryTotals before{100, 90, 3, 2, 1};
  EXPECT_EQ("", summaryLine(before, before, 7, 1024));
  const summaryTotals now{160, 140, 4, 12, 3};
  EXPECT_EQ(
      "Last minute: received 60 points, written 50, refused 1, discarded 10; 2 batches failed; "
      "queue 7 points (1KiB)",
      summaryLine(now, before, 7, 1024));
  EXPECT_EQ(10 * kSecond, readinessWindow(kSecond));
  EXPECT_EQ(16 * kSecond, readinessWindow(8 * kSecond));

  // The queue's bytes: the memory queue's and its list's, or with a spool the spool's.
  delivery::Stats st;
  st.acceptedPoints = 10;
  st.writtenPoints = 3;
  st.queuedBytes = 100;
  st.listBytes = 20;
  st.spoolBytes = 4096;
  EXPECT_EQ((waitingFigures{7, 120}), waiting(st, false));
  EXPECT_EQ((waitingFigures{7, 4096}), waiting(st, true));
}

// An InfluxDB of this test alone, which it may freeze.
class ownInfluxDB {
 public:
  // The script leaves the server's address and process id in files, which are read back once it
  // has returned. Its output goes to standard error, apart from the test's own.
  ownInfluxDB() {
    const std::string cmd =
        Sprintf("bash %s start %s/influxd >&2", QUELT_INFLUXDB_FIXTURE_SCRIPT, dir_.Path());
    if (std::system(cmd.c_str()) != 0) Panic("could not start influxd");
    std::ifstream in(dir_.Path() + "/influxd/address");
    std::getline(in, address);
    std::ifstream pidIn(dir_.Path() + "/influxd/pid");
    pidIn >> pid;
  }
  // A process stopped by SIGSTOP does not act on a termination request until it is continued, so
  // SIGCONT comes first in case the test ended while the server was frozen.
  ~ownInfluxDB() {
    ::kill(pid, SIGCONT);
    const std::string cmd =
        Sprintf("bash %s stop %s/influxd >&2", QUELT_INFLUXDB_FIXTURE_SCRIPT, dir_.Path());
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not stop influxd\n");
  }
  std::string address;  // 127.0.0.1:port
  pid_t pid = 0;

 private:
  // As a member it exists before the constructor's body runs and outlives the destructor's, both
  // of which use its path.
  daemontest::TempDir dir_;
};

// A failed connection becomes status 0 with the error as the body, so polling loops simply see an
// answer that is not the one they wait for.
influxdbtest::Reply get(int port, const std::string& target) {
  influxdbtest::Instance at;
  at.port = port;
  auto [r, err] = influxdbtest::Request(at, "GET", target);
  if (err) return {0, err.Message()};
  return r;
}

// The daemon with a metrics address, logging to standard error, on ports the system picks
// (the write API's too, when more has "-influxdb-listen-address" "127.0.0.1:0").
struct opsDaemon {
  explicit opsDaemon(const std::string& influx, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "-address",       "localhost:0",          "-influxdb-address",
        influx,           "-metrics-address",     "127.0.0.1:0",
        "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"};
    args.insert(args.end(), more.begin(), more.end());
    d = std::make_unique<daemontest::Process>(QUELT_DAEMON_BINARY, args);
    daemontest::Doors doors = d->WaitDoors(dir.Path() + "/doors");
    port = daemontest::PortOf(doors["address"]);
    metricsPort = daemontest::PortOf(doors["metrics-address"]);
    apiPort = daemontest::PortOf(doors["influxdb-listen-address"]);
    listening = port != 0;
  }
  bool logged(const std::string& text) const {
    return WaitUntil([&] { return d->Stderr().find(text) != std::string::npos; });
  }

  daemontest::TempDir dir;
  int port = 0;
  int metricsPort = 0;
  int apiPort = 0;  // the write API's
  std::unique_ptr<daemontest::Process> d;
  bool listening = false;
};

// A macro, so that a failure returns from the test itself. A metrics port of 0 counts as not
// serving, and the daemon's log is printed to explain it.
#define ASSERT_SERVING(s) ASSERT_TRUE((s).listening && (s).metricsPort) << (s).d->Stderr()

::metricsdb::Point wirePoint(const std::string& name, int64_t seq) {
  ::metricsdb::Point p;
  // The sequence number goes into the field and the timestamp alike: seq 5 is stamped 1700000005.
  // Distinct numbers matter because InfluxDB overwrites a point that has the same series and
  // timestamp.
  p.set_name(name);
  auto& v = (*p.mutable_fields())["seq"];
  v.set_type(::metricsdb::Value::INT64);
  v.set_int64_value(seq);
  p.mutable_timestamp()->set_seconds(1700000000 + seq);
  return p;
}

::grpc::Status submit(int port, const std::vector<::metricsdb::Point>& points) {
  auto stub = ::metricsdb::Metricsdb::NewStub(
      grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", port), grpctest::LocalhostCerts().caPem));
  ::grpc::ClientContext ctx;
  // Bounds the whole call, so a daemon that hangs fails the test instead of blocking it.
  ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
  google::protobuf::Empty reply;
  auto w = stub->Submit(&ctx, &reply);
  for (const auto& p : points) {
    // A false Write means the stream is already broken, as after a refused point; the reason comes
    // from Finish.
    if (!w->Write(p)) break;
  }
  w->WritesDone();
  return w->Finish();
}

// The value of a PromQL query's first sample, or NaN.
double promQuery(int port, const std::string& q) {
  // The query goes into the URL unescaped, so it has to be a plain metric name or otherwise need
  // no escaping.
  auto r = get(port, "/api/v1/query?query=" + q);
  if (r.status != 200) return std::nan("");
  auto [json, err] = influxdbtest::ParseJson(r.body);
  if (err) return std::nan("");
  // An instant query's sample is a pair of time and value, with the value as a string. NaN stands
  // for any failure because it equals no expected figure, which keeps WaitUntil polling.
  const auto& v = json["data"]["result"][size_t{0}]["value"][size_t{1}];
  return v.type == influxdbtest::Json::Type::kString ? std::stod(v.text) : std::nan("");
}

// Within this unnamed namespace the fixture's name hides the daemon's own Ops class; these tests
// reach that class only through the running process.
class Ops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { grpctest::PrepareGrpcpp(); }
};

TEST_F(Ops, PrometheusScrapesCountersThatAgreeWithTheAccounting) {
  auto [influx, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  opsDaemon s(Sprintf("127.0.0.1:%d", influx.port),
              {"-flush-interval", "100ms", "-influxdb-listen-address", "127.0.0.1:0",
               "-influxdb-listen-plaintext"});
  ASSERT_SERVING(s);
  // The log names the ports bound, as the file does.
  EXPECT_THAT(s.d->Stderr(), HasSubstr(Sprintf("\nListening on 127.0.0.1:%d (", s.port)));
  EXPECT_THAT(s.d->Stderr(),
              HasSubstr(Sprintf("[influxdb-listen] Listening on 127.0.0.1:%d (", s.apiPort)));
  EXPECT_EQ(s.metricsPort, daemontest::MetricsPort(s.d->Stderr()));
  const std::string m = Sprintf("ops_%d_%d", static_cast<int>(::getpid()),
                                static_cast<int>(Time::Now().UnixNano() % 1000000));
  std::vector<::metricsdb::Point> good;
  for (int i = 0; i < 300; ++i) good.push_back(wirePoint(m, i));
  ASSERT_TRUE(submit(s.port, good).ok());
  // Through InfluxDB's write API: 20 good lines and one that does not parse (a partial write).
  std::string body;
  for (int i = 0; i < 20; ++i) body += Sprintf("%s seq=%di %d\n", m, 2000 + i, 1800000000 + i);
  body += m + " seq=\n";
  influxdbtest::Instance api;
  api.port = s.apiPort;
  auto [wrote, werr] = influxdbtest::Request(api, "POST", "/write?db=metrics&precision=s", body);
  ASSERT_FALSE(werr) << werr;
  EXPECT_EQ(400, wrote.status) << wrote.body;
  // Refused: a bad name (validation), an undefined value type (conversion), a float InfluxDB
  // cannot store (unwritable); each after a good point of its own call.
  auto invalid = wirePoint("", 1000);
  auto undefined = wirePoint(m, 1001);
  (*undefined.mutable_fields())["seq"].set_type(::metricsdb::Value::UNDEFINED);
  auto inf = wirePoint(m, 1002);
  (*inf.mutable_fields())["inf"].set_type(::metricsdb::Value::FLOAT64);
  (*inf.mutable_fields())["inf"].set_double_value(std::numeric_limits<double>::infinity());
  for (const auto& bad : {invalid, undefined, inf}) {
    EXPECT_FALSE(
        submit(s.port, {wirePoint(m, 500 + bad.fields().at("seq").int64_value()), bad}).ok());
  }
  const double accepted = 303 + 20;

  std::map<std::string, double> got;
  ASSERT_TRUE(WaitUntil([&] {
    got = daemontest::MetricSamples(get(s.metricsPort, "/metrics").body);
    return got["quelt_points_written_total"] == accepted;
  })) << get(s.metricsPort, "/metrics").body;
  EXPECT_EQ(306, got["quelt_points_received_total"]);
  EXPECT_EQ(1, got["quelt_points_refused_total{reason=\"validation\"}"]);
  EXPECT_EQ(1, got["quelt_points_refused_total{reason=\"conversion\"}"]);
  EXPECT_EQ(1, got["quelt_points_refused_total{reason=\"unwritable\"}"]);
  const double refused = got["quelt_points_refused_total{reason=\"validation\"}"] +
                         got["quelt_points_refused_total{reason=\"conversion\"}"] +
                         got["quelt_points_refused_total{reason=\"unwritable\"}"];
  EXPECT_EQ(20, got["quelt_write_api_points_total{api=\"v1\"}"]);
  EXPECT_EQ(1, got["quelt_write_api_lines_refused_total{api=\"v1\"}"]);
  EXPECT_EQ(1, got["quelt_write_api_requests_total{api=\"v1\",code=\"400\"}"]);
  EXPECT_EQ(got["quelt_points_received_total"] - refused +
                got["quelt_write_api_points_total{api=\"v1\"}"],
            got["quelt_points_written_total"] + got["quelt_points_discarded_total"] +
                got["quelt_points_failed_total"] + got["quelt_queue_points"]);
  EXPECT_EQ(1, got["quelt_calls_total{code=\"OK\"}"]);
  EXPECT_EQ(3, got["quelt_calls_total{code=\"Unknown\"}"]);
  EXPECT_EQ(64 << 20, got["quelt_queue_limit_bytes"]);
  EXPECT_LE(1, got["quelt_write_duration_seconds_count"]);
  EXPECT_EQ(got["quelt_write_duration_seconds_count"],
            got["quelt_write_duration_seconds_bucket{le=\"+Inf\"}"]);
  EXPECT_LT(0, got["process_resident_memory_bytes"]);
  EXPECT_LT(0, got["process_open_fds"]);
  EXPECT_EQ(1, got.count("quelt_connections_refused_total{reason=\"cap\"}"));

  // promtool accepts the page as it is served.
  daemontest::TempDir dir;
  const std::string page = dir.Write("page.txt", get(s.metricsPort, "/metrics").body);
  EXPECT_EQ(0, std::system(("promtool check metrics < " + page + " >&2").c_str()));

  // A real Prometheus scrapes it and answers the same figure.
  const std::string config = dir.Write(
      "prometheus.yml", Sprintf("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                "scrape_configs:\n  - job_name: quelt\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:%d']\n",
                                s.metricsPort));
  std::unique_ptr<daemontest::Process> started;
  const auto lease = daemontest::StartOnLeasedPort([&](int port) {
    started = std::make_unique<daemontest::Process>(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + config,
                                 Sprintf("--storage.tsdb.path=%s/data%d", dir.Path(), port),
                                 Sprintf("--web.listen-address=127.0.0.1:%d", port)},
        daemontest::Env{false, false, ""});
    return started->WaitListening(port);
  });
  ASSERT_TRUE(lease) << started->Stderr();
  const int promPort = lease->Port();
  daemontest::Process& prom = *started;
  double scraped = 0;
  EXPECT_TRUE(WaitUntil([&] {
    scraped = promQuery(promPort, "quelt_points_written_total");
    return scraped == accepted;
  })) << scraped
      << "\n"
      << prom.Stderr();
  EXPECT_EQ(1, promQuery(promPort, "quelt_build_info"));
  prom.Signal(SIGTERM);
  EXPECT_EQ(0, prom.ExitStatus()) << prom.Stderr();

  EXPECT_EQ(200, get(s.metricsPort, "/healthz").status);
  EXPECT_EQ(404, get(s.metricsPort, "/other").status);
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

TEST_F(Ops, InfluxDBCheckAtStart) {
  auto [plain, perr] = influxdbtest::Server();
  ASSERT_FALSE(perr) << perr;
  auto [auth, aerr] = influxdbtest::Server(true);
  ASSERT_FALSE(aerr) << aerr;
  const std::string plainAt = Sprintf("127.0.0.1:%d", plain.port);
  const std::string authAt = Sprintf("127.0.0.1:%d", auth.port);
  const daemontest::ClosedPort closed;
  const int nobody = closed.Port();
  struct Case {
    std::string name;
    std::string influx;
    std::vector<std::string> flags;
    std::string line;
    std::string ready;  // /readyz's answer once the doors listen: "ready" or the 503's reason
  };
  const std::vector<Case> cases = {
      {"found", plainAt, {}, "InfluxDB at http://" + plainAt + " answers, version 1.", "ready"},
      {"found", plainAt, {}, ", database metrics exists\n", "ready"},
      {"missing database",
       plainAt,
       {"-influxdb-database", "nosuchdb"},
       ", but database nosuchdb does not exist\n",
       "database nosuchdb does not exist"},
      {"refused credentials",
       authAt,
       {"-influxdb-username", auth.username, "-influxdb-password", "wrong"},
       ", but refuses the credentials: authorization failed\n",
       "InfluxDB refuses the credentials of user " + auth.username + ": authorization failed"},
      {"not answering",
       Sprintf("127.0.0.1:%d", nobody),
       {},
       Sprintf("Warning: InfluxDB at http://127.0.0.1:%d does not answer: Get", nobody),
       "no write or ping to InfluxDB succeeded in the last 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opsDaemon s(c.influx, c.flags);
    ASSERT_SERVING(s);
    // The check runs before the doors listen: readiness knows its finding from the first.
    const influxdbtest::Reply ready = get(s.metricsPort, "/readyz");
    EXPECT_EQ(c.ready == "ready" ? 200 : 503, ready.status);
    EXPECT_EQ(c.ready + "\n", ready.body);
    EXPECT_TRUE(s.logged(c.line)) << s.d->Stderr();
    if (c.name != "found") {
      EXPECT_THAT(s.d->Stderr(), Not(HasSubstr("exists\n")));
    }
    s.d->Signal(SIGINT);
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  }
}

TEST_F(Ops, AMetricsAddressInUseStopsTheStart) {
  auto [influx, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  opsDaemon first(Sprintf("127.0.0.1:%d", influx.port));
  ASSERT_SERVING(first);
  daemontest::Process second(
      QUELT_DAEMON_BINARY,
      {"-address", "localhost:0", "-influxdb-address", Sprintf("127.0.0.1:%d", influx.port),
       "-metrics-address", Sprintf("127.0.0.1:%d", first.metricsPort)});
  EXPECT_EQ(1, second.ExitStatus());
  EXPECT_THAT(second.Stderr(), HasSubstr("quelt-zavazadira: metrics address: "));
  // A request with a body, or another method, is refused; the address keeps serving.
  influxdbtest::Instance at;
  at.port = first.metricsPort;
  auto [posted, perr] = influxdbtest::Request(at, "POST", "/metrics", "x=1");
  EXPECT_FALSE(perr) << perr;
  EXPECT_EQ(400, posted.status);
  auto [deleted, derr] = influxdbtest::Request(at, "DELETE", "/metrics");
  EXPECT_FALSE(derr) << derr;
  EXPECT_EQ(405, deleted.status);
  EXPECT_EQ(200, get(first.metricsPort, "/healthz").status);
  first.d->Signal(SIGINT);
  EXPECT_EQ(0, first.d->ExitStatus()) << first.d->Stderr();
}

TEST_F(Ops, TheSpoolIsOnThePage) {
  // Nobody answers at the InfluxDB address: what clients send stays in the spool.
  daemontest::TempDir dir;
  const daemontest::ClosedPort nobody;
  opsDaemon s(nobody.Address(), {"-flush-interval", "100ms", "-spool-dir", dir.Path() + "/spool",
                                 "-spool-max-size", "64MiB", "-shutdown-timeout", "1s"});
  ASSERT_SERVING(s);
  std::vector<::metricsdb::Point> points;
  for (int i = 0; i < 300; ++i) points.push_back(wirePoint("spooled", i));
  ASSERT_TRUE(submit(s.port, points).ok());
  std::map<std::string, double> got =
      daemontest::MetricSamples(get(s.metricsPort, "/metrics").body);
  EXPECT_EQ(300, got["quelt_spool_points"]);
  EXPECT_LT(300 * 20, got["quelt_spool_bytes"]);
  EXPECT_EQ(64 << 20, got["quelt_spool_limit_bytes"]);
  // The spool is what an outage fills: far from its bound, the daemon stays ready.
  EXPECT_EQ(200, get(s.metricsPort, "/readyz").status);
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// Behind a WebSocket address the cap is that of the TCP listener under the upgrades: its
// counters are on the page all the same.
TEST_F(Ops, TheCapIsCountedBehindAWebSocketAddress) {
  daemontest::ClosedPort influx;
  daemontest::TempDir dir;
  daemontest::Process d(QUELT_DAEMON_BINARY,
                        {"-address", "ws://127.0.0.1:0/w", "-influxdb-address",
                         Sprintf("127.0.0.1:%d", influx.Port()), "-metrics-address", "127.0.0.1:0",
                         "-max-num-connections", "2", "-max-connections-per-ip", "5",
                         "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
  daemontest::Doors doors = d.WaitDoors(dir.Path() + "/doors");
  const int port = daemontest::PortOf(doors["address"]);
  const int metricsPort = daemontest::PortOf(doors["metrics-address"]);
  ASSERT_NE(0, port) << d.Stderr();
  ASSERT_NE(0, metricsPort) << d.Stderr();
  EXPECT_THAT(d.Stderr(),
              testing::HasSubstr(Sprintf("Listening on 127.0.0.1:%d (max-num-connections=2, "
                                         "max-connections-per-ip=5)",
                                         port)));
  // Three connections that send nothing: the first gives way to the third.
  std::vector<std::shared_ptr<net::Conn>> held;
  for (int i = 0; i < 3; ++i) {
    auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", port));
    ASSERT_FALSE(err) << err;
    held.push_back(c);
  }
  std::map<std::string, double> got;
  EXPECT_TRUE(WaitUntil([&] {
    got = daemontest::MetricSamples(get(metricsPort, "/metrics").body);
    return got["quelt_connections_refused_total{reason=\"evicted\"}"] >= 1;
  })) << get(metricsPort, "/metrics").body;
  EXPECT_EQ(0, got["quelt_connections_refused_total{reason=\"cap\"}"]);
  EXPECT_EQ(0, got["quelt_connections_refused_total{reason=\"per_ip\"}"]);
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
}

TEST_F(Ops, HealthAndReadinessFollowInfluxDBAndTheStop) {
  using R = HealthCheckResponse;
  ownInfluxDB influx;
  opsDaemon s(influx.address,
              {"-flush-interval", "100ms", "-influxdb-timeout", "1s", "-shutdown-timeout", "60s"});
  ASSERT_SERVING(s);
  EXPECT_EQ(200, get(s.metricsPort, "/healthz").status);
  EXPECT_TRUE(WaitUntil([&] { return get(s.metricsPort, "/readyz").status == 200; }))
      << s.d->Stderr();

  auto health = Health::NewStub(grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", s.port),
                                                           grpctest::LocalhostCerts().caPem));
  auto check = [&](const std::string& service) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    const ::grpc::Status st = health->Check(&ctx, req, &resp);
    return std::make_pair(st.error_code(), resp.status());
  };
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING), check(""));
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING), check("metricsdb.Metricsdb"));
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING),
            check("opentelemetry.proto.collector.metrics.v1.MetricsService"));
  EXPECT_EQ(::grpc::StatusCode::NOT_FOUND, check("no.Such").first);

  // InfluxDB frozen: a write fails, the check runs again, and readiness lapses, in the health
  // service too (which follows it within a second).
  ASSERT_EQ(0, ::kill(influx.pid, SIGSTOP));
  ASSERT_TRUE(submit(s.port, {wirePoint("ops_frozen", 1)}).ok());
  EXPECT_TRUE(s.logged("Writes to InfluxDB are failing; checking it\n"));
  EXPECT_TRUE(s.logged("Warning: InfluxDB at http://" + influx.address + " does not answer"));
  influxdbtest::Reply ready;
  EXPECT_TRUE(WaitUntil([&] {
    ready = get(s.metricsPort, "/readyz");
    return ready.status == 503;
  }));
  EXPECT_EQ("no write or ping to InfluxDB succeeded in the last 10s\n", ready.body);
  EXPECT_TRUE(WaitUntil([&] { return check("").second == R::NOT_SERVING; }));
  ASSERT_EQ(0, ::kill(influx.pid, SIGCONT));
  EXPECT_TRUE(WaitUntil([&] { return get(s.metricsPort, "/readyz").status == 200; }));
  EXPECT_TRUE(WaitUntil([&] { return check("").second == R::SERVING; }));

  // The stop: a watch sees NOT_SERVING and /readyz says so while a held call keeps the graceful
  // stop going.
  ::grpc::ClientContext watchCtx;
  watchCtx.set_deadline(std::chrono::system_clock::now() + kLimit);
  auto watch = health->Watch(&watchCtx, HealthCheckRequest());
  HealthCheckResponse resp;
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(R::SERVING, resp.status());
  auto stub = ::metricsdb::Metricsdb::NewStub(grpctest::NewGrpcppChannel(
      Sprintf("127.0.0.1:%d", s.port), grpctest::LocalhostCerts().caPem));
  ::grpc::ClientContext held;
  held.set_deadline(std::chrono::system_clock::now() + kLimit);
  google::protobuf::Empty reply;
  auto w = stub->Submit(&held, &reply);
  ASSERT_TRUE(w->Write(wirePoint("ops_held", 1)));
  s.d->Signal(SIGINT);
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(R::NOT_SERVING, resp.status());
  EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, watch->Finish().error_code());
  ready = get(s.metricsPort, "/readyz");
  EXPECT_EQ(503, ready.status);
  EXPECT_EQ("stopping\n", ready.body);
  EXPECT_EQ(200, get(s.metricsPort, "/healthz").status);
  w->WritesDone();
  EXPECT_TRUE(w->Finish().ok());
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// The count of measurement m's points stored in database metrics of server, -1 on an error.
int64_t stored(const influxdbtest::Instance& server, const std::string& m) {
  auto [series, err] = influxdbtest::QuerySeries(server, "metrics", "SELECT COUNT(v) FROM " + m);
  if (err) return -1;
  if (series.values.empty()) return 0;
  return std::stoll(series.values[0][1].text);
}

influxdbtest::Instance instanceAt(const std::string& address) {
  influxdbtest::Instance in;
  in.port = std::stoi(address.substr(address.rfind(':') + 1));
  return in;
}

// Batches mix clients, and InfluxDB refuses a whole request for one field given two types: one
// client's conflict must cost no other client's point. Through gRPC and the write API, inside
// one batch and against stored data, every innocent point is stored and the conflicting ones
// are refused before they are acknowledged or counted as failed, exactly.
TEST_F(Ops, OneClientsTypeConflictCostsNoOtherClientsPoint) {
  ownInfluxDB influx;
  const influxdbtest::Instance db = instanceAt(influx.address);
  opsDaemon s(influx.address, {"-flush-interval", "500ms", "-influxdb-listen-address",
                               "127.0.0.1:0", "-influxdb-listen-plaintext"});
  ASSERT_SERVING(s);
  influxdbtest::Instance api;
  api.port = s.apiPort;
  auto write = [&](const std::string& body) {
    auto [r, err] = influxdbtest::Request(api, "POST", "/write?db=metrics&precision=s", body);
    return err ? 0 : r.status;
  };
  auto point = [](const std::string& m, double v, int64_t t) {
    ::metricsdb::Point p;
    p.set_name(m);
    auto& f = (*p.mutable_fields())["v"];
    f.set_type(::metricsdb::Value::FLOAT64);
    f.set_double_value(v);
    p.mutable_timestamp()->set_seconds(t);
    return p;
  };

  // Inside one batch: the innocent client's points beside another's two calls that give v two
  // types; and a call and a body that do so within themselves, refused before they are taken.
  EXPECT_EQ(204, write("innocent v=1 1700000001"));
  ASSERT_TRUE(submit(s.port, {point("innocent", 2, 1700000002)}).ok());
  EXPECT_EQ(204, write("m v=1 1700000001"));
  EXPECT_EQ(204, write("m v=2i 1700000002"));
  auto [both, berr] =
      influxdbtest::Request(api, "POST", "/write?db=metrics&precision=s", "c v=1 1\nc v=2i 2");
  ASSERT_FALSE(berr) << berr;
  EXPECT_EQ(400, both.status);
  EXPECT_THAT(both.body, HasSubstr("field type conflict"));
  EXPECT_THAT(both.body, HasSubstr("dropped=1"));
  ::metricsdb::Point integer = point("g", 0, 2);
  (*integer.mutable_fields())["v"].set_type(::metricsdb::Value::INT64);
  (*integer.mutable_fields())["v"].set_int64_value(2);
  const ::grpc::Status conflict = submit(s.port, {point("g", 1, 1), integer});
  EXPECT_FALSE(conflict.ok());
  EXPECT_THAT(conflict.error_message(), HasSubstr("field type conflict"));

  std::map<std::string, double> got;
  auto settled = [&](double n) {
    return WaitUntil([&] {
      got = daemontest::MetricSamples(get(s.metricsPort, "/metrics").body);
      return got["quelt_points_written_total"] + got["quelt_points_failed_total"] == n;
    });
  };
  ASSERT_TRUE(settled(6)) << s.d->Stderr();
  EXPECT_EQ(5, got["quelt_points_written_total"]);
  EXPECT_EQ(1, got["quelt_points_failed_total"]);
  EXPECT_EQ(2, stored(db, "innocent"));
  EXPECT_EQ(1, stored(db, "m"));
  EXPECT_EQ(1, stored(db, "c"));
  EXPECT_EQ(1, stored(db, "g"));

  // Against stored data: InfluxDB keeps the good lines of the request and names the one it
  // dropped.
  EXPECT_EQ(204, write("m v=3i 1700000003"));
  EXPECT_EQ(204, write("innocent v=3 1700000003"));
  ASSERT_TRUE(submit(s.port, {point("innocent", 4, 1700000004)}).ok());
  ASSERT_TRUE(settled(9)) << s.d->Stderr();
  EXPECT_EQ(7, got["quelt_points_written_total"]);
  EXPECT_EQ(2, got["quelt_points_failed_total"]);
  EXPECT_EQ(4, stored(db, "innocent"));
  EXPECT_EQ(1, stored(db, "m"));
  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// InfluxDB frozen and a small queue: once it is full, writers are refused with a status they
// retry on (503 with Retry-After, RESOURCE_EXHAUSTED "queue full") and nothing acknowledged is
// discarded; after InfluxDB resumes, every acknowledged point is stored. With -queue-full
// discard the calls go on succeeding and whole batches are dropped, counted.
TEST_F(Ops, AFullQueueRefusesAndLosesNothingItAcknowledged) {
  for (const std::string mode : {"refuse", "discard"}) {
    SCOPED_TRACE(mode);
    ownInfluxDB influx;
    const influxdbtest::Instance db = instanceAt(influx.address);
    opsDaemon s(influx.address,
                {"-flush-interval", "100ms", "-buffer-memory", "64KiB", "-max-batch-bytes", "16KiB",
                 "-queue-full", mode, "-influxdb-timeout", "60s", "-influxdb-listen-address",
                 "127.0.0.1:0", "-influxdb-listen-plaintext"});
    ASSERT_SERVING(s);
    influxdbtest::Instance api;
    api.port = s.apiPort;
    ASSERT_EQ(0, ::kill(influx.pid, SIGSTOP));
    int64_t acked = 0, seq = 0;
    std::vector<int64_t> ackedValues;
    int refusedWrites = 0, refusedCalls = 0;
    std::string retryAfter;
    // Bodies of 100 lines (about 3 KiB) and calls of 100 points, alternately, until each door
    // was refused a few times (or, discarding, for as many rounds).
    for (int round = 0; round < 200 && (refusedWrites < 3 || refusedCalls < 3); ++round) {
      std::string body;
      for (int i = 0; i < 100; ++i) body += Sprintf("q v=%di %d\n", seq + i, 1700000000 + seq + i);
      auto [r, err] = influxdbtest::Request(api, "POST", "/write?db=metrics&precision=s", body);
      ASSERT_FALSE(err) << err;
      if (r.status == 204) {
        acked += 100;
        for (int i = 0; i < 100; ++i) ackedValues.push_back(seq + i);
      } else {
        ASSERT_EQ(503, r.status) << r.body;
        EXPECT_THAT(r.body, HasSubstr("queue full"));
        ++refusedWrites;
      }
      seq += 100;
      std::vector<::metricsdb::Point> ps;
      for (int i = 0; i < 100; ++i) {
        ::metricsdb::Point p = wirePoint("q", 0);
        p.set_name("q");
        p.mutable_fields()->clear();
        auto& v = (*p.mutable_fields())["v"];
        v.set_type(::metricsdb::Value::INT64);
        v.set_int64_value(seq + i);
        p.mutable_timestamp()->set_seconds(1700000000 + seq + i);
        ps.push_back(p);
      }
      const ::grpc::Status st = submit(s.port, ps);
      if (st.ok()) {
        acked += 100;
        for (int i = 0; i < 100; ++i) ackedValues.push_back(seq + i);
      } else {
        ASSERT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code()) << st.error_message();
        EXPECT_EQ("queue full", st.error_message());
        ++refusedCalls;
      }
      seq += 100;
      if (mode == "discard" && round == 40) break;
    }
    ASSERT_EQ(0, ::kill(influx.pid, SIGCONT));
    // Settled: nothing left in the queue; every point accepted is written or discarded.
    std::map<std::string, double> got;
    ASSERT_TRUE(WaitUntil([&] {
      got = daemontest::MetricSamples(get(s.metricsPort, "/metrics").body);
      return got["quelt_queue_points"] == 0 && got["quelt_points_written_total"] > 0;
    })) << s.d->Stderr();
    auto [series, qerr] = influxdbtest::QuerySeries(db, "metrics", "SELECT v FROM q");
    ASSERT_FALSE(qerr) << qerr;
    std::set<int64_t> values;
    for (const auto& row : series.values) values.insert(std::stoll(row[1].text));
    EXPECT_EQ(got["quelt_points_written_total"], static_cast<double>(values.size()));
    if (mode == "refuse") {
      EXPECT_GE(refusedWrites, 3);
      EXPECT_GE(refusedCalls, 3);
      EXPECT_EQ(0, got["quelt_points_discarded_total"]);
      // A refused call may have had its first points taken before the queue filled: more may
      // be stored than was acknowledged, never less.
      int64_t missing = 0;
      for (int64_t v : ackedValues) missing += values.count(v) ? 0 : 1;
      EXPECT_EQ(0, missing) << "of " << ackedValues.size() << " acknowledged points";
      EXPECT_LT(0, got["quelt_points_refused_total{reason=\"queue\"}"]);
    } else {
      EXPECT_EQ(0, refusedWrites + refusedCalls);
      EXPECT_LT(0, got["quelt_points_discarded_total"]);
      EXPECT_EQ(acked, got["quelt_points_written_total"] + got["quelt_points_discarded_total"]);
      EXPECT_EQ(0, got["quelt_points_refused_total{reason=\"queue\"}"]);
    }
    s.d->Signal(SIGTERM);
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  }
}

// A database that does not exist: clients' calls succeed (the points wait, then fail), but
// /readyz and the health service say why the daemon is not ready until the database exists;
// then the next points are stored.
TEST_F(Ops, NotReadyWhileTheDatabaseIsMissing) {
  using R = HealthCheckResponse;
  auto [influx, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  const std::string db = Sprintf("ready%d", static_cast<int>(::getpid()));
  opsDaemon s(Sprintf("127.0.0.1:%d", influx.port),
              {"-influxdb-database", db, "-flush-interval", "100ms"});
  ASSERT_SERVING(s);
  auto health = Health::NewStub(grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", s.port),
                                                           grpctest::LocalhostCerts().caPem));
  auto serving = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
    HealthCheckResponse resp;
    return health->Check(&ctx, HealthCheckRequest(), &resp).ok() ? resp.status() : R::UNKNOWN;
  };
  influxdbtest::Reply ready = get(s.metricsPort, "/readyz");
  EXPECT_EQ(503, ready.status);
  EXPECT_EQ("database " + db + " does not exist\n", ready.body);
  EXPECT_TRUE(WaitUntil([&] { return serving() == R::NOT_SERVING; }));

  // A write refused for the database: the reason stays.
  ASSERT_TRUE(submit(s.port, {wirePoint("ready_missing", 1)}).ok());
  EXPECT_TRUE(s.logged("database not found"));
  EXPECT_TRUE(s.logged("Writes to InfluxDB are failing; checking it\n"));
  EXPECT_EQ(503, get(s.metricsPort, "/readyz").status);

  ASSERT_FALSE(influxdbtest::CreateDatabase(influx, db));
  EXPECT_TRUE(WaitUntil([&] {
    ready = get(s.metricsPort, "/readyz");
    return ready.status == 200;
  })) << ready.body;
  EXPECT_EQ("ready\n", ready.body);
  EXPECT_TRUE(WaitUntil([&] { return serving() == R::SERVING; }));
  EXPECT_TRUE(s.logged("database " + db + " exists\n"));
  ASSERT_TRUE(submit(s.port, {wirePoint("ready_found", 2)}).ok());
  const influxdbtest::Instance server = influx;  // a structured binding is not captured
  EXPECT_TRUE(WaitUntil([&] {
    auto [series, err] =
        influxdbtest::QuerySeries(server, db, "SELECT COUNT(seq) FROM ready_found");
    return !err && !series.values.empty();
  }));
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// A user who may read but not write: the first write is refused (403), and the daemon is not
// ready until the user may write, which the check's empty write finds out.
TEST_F(Ops, NotReadyWhileTheUserMayNotWrite) {
  auto [auth, aerr] = influxdbtest::Server(true);
  ASSERT_FALSE(aerr) << aerr;
  const std::string user = Sprintf("reader%d", static_cast<int>(::getpid()));
  for (const std::string& q :
       {"CREATE USER " + user + " WITH PASSWORD 'secret'", "GRANT READ ON metrics TO " + user}) {
    auto [out, err] = influxdbtest::Query(auth, "metrics", q);
    ASSERT_FALSE(err) << err;
  }
  opsDaemon s(Sprintf("127.0.0.1:%d", auth.port), {"-influxdb-username", user, "-influxdb-password",
                                                   "secret", "-flush-interval", "100ms"});
  ASSERT_SERVING(s);
  EXPECT_EQ(200, get(s.metricsPort, "/readyz").status) << "the user sees the database";
  ASSERT_TRUE(submit(s.port, {wirePoint("ready_reader", 1)}).ok());
  const std::string refused =
      "\"" + user + "\" user is not authorized to write to database \"metrics\"";
  influxdbtest::Reply ready;
  EXPECT_TRUE(WaitUntil([&] {
    ready = get(s.metricsPort, "/readyz");
    return ready.status == 503;
  }));
  EXPECT_EQ("InfluxDB refuses writes (403): " + refused + "\n", ready.body);
  EXPECT_TRUE(s.logged(", database metrics exists, but refuses writes: " + refused + "\n"))
      << s.d->Stderr();

  auto [out, err] = influxdbtest::Query(auth, "metrics", "GRANT WRITE ON metrics TO " + user);
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(WaitUntil([&] {
    ready = get(s.metricsPort, "/readyz");
    return ready.status == 200;
  })) << ready.body;
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// An InfluxDB that answers /ping but fails every write (a disk full: 500): without a spool the
// daemon is not ready once points have waited the window with nothing written; beside it, a
// daemon with a spool stays ready, its points held. The answer is logged without its line feed.
TEST_F(Ops, WritesThatFailWhileInfluxDBAnswers) {
  influxdbtest::FakeServer fake([](const influxdbtest::FakeServer::Request& r) {
    influxdbtest::FakeServer::Response answer;
    if (r.head.rfind("POST /write", 0) == 0) {
      answer = {500, "Internal Server Error", "{\"error\":\"engine: disk full\"}\n", {}};
    } else if (r.head.find("SHOW+DATABASES") != std::string::npos) {
      answer = {200,
                "OK",
                "{\"results\":[{\"series\":[{\"name\":\"databases\",\"columns\":[\"name\"],"
                "\"values\":[[\"metrics\"]]}]}]}",
                {"Content-Type: application/json"}};
    }
    return answer;
  });
  const std::string at = Sprintf("127.0.0.1:%d", fake.port());
  daemontest::TempDir dir;
  opsDaemon memory(at, {"-flush-interval", "100ms", "-shutdown-timeout", "1s"});
  opsDaemon spooled(at, {"-flush-interval", "100ms", "-shutdown-timeout", "1s", "-spool-dir",
                         dir.Path() + "/spool"});
  ASSERT_SERVING(memory);
  ASSERT_SERVING(spooled);
  EXPECT_EQ(200, get(memory.metricsPort, "/readyz").status);
  EXPECT_EQ(200, get(spooled.metricsPort, "/readyz").status);
  ASSERT_TRUE(submit(memory.port, {wirePoint("failing", 1)}).ok());
  ASSERT_TRUE(submit(spooled.port, {wirePoint("failing", 1)}).ok());
  influxdbtest::Reply ready;
  EXPECT_TRUE(WaitUntil([&] {
    ready = get(memory.metricsPort, "/readyz");
    return ready.status == 503;
  }));
  EXPECT_EQ("nothing written to InfluxDB in the last 10s while 1 points wait\n", ready.body);
  ready = get(spooled.metricsPort, "/readyz");
  EXPECT_EQ(200, ready.status) << ready.body;
  for (opsDaemon* d : {&memory, &spooled}) {
    EXPECT_THAT(d->d->Stderr(),
                HasSubstr("Error submitting buffer (size 1), retrying: {\"error\":\"engine: disk "
                          "full\"}\nWrites to InfluxDB are failing; checking it\n"));
    d->d->Signal(SIGINT);
  }
  EXPECT_EQ(0, memory.d->ExitStatus()) << memory.d->Stderr();
  EXPECT_EQ(0, spooled.d->ExitStatus()) << spooled.d->Stderr();
}

// Calls of 20 points, one after another, until one is refused (at most 1000); readiness is read
// before each. What readiness said before the refused call, and that call's status. A call is
// far smaller than the tenth of the bound readiness keeps in hand, so that a call the server
// takes in several runs cannot pass from "ready" to refused on its own.
struct filled {
  int firstStatus = 0;  // readiness before the first call
  influxdbtest::Reply before;
  ::grpc::Status refused;
  int calls = 0;
};
filled fillUntilRefused(const opsDaemon& s) {
  filled f;
  for (int64_t seq = 0; f.calls < 1000; ++f.calls) {
    f.before = get(s.metricsPort, "/readyz");
    if (f.calls == 0) f.firstStatus = f.before.status;
    std::vector<::metricsdb::Point> ps;
    for (int i = 0; i < 20; ++i) ps.push_back(wirePoint("full", seq++));
    f.refused = submit(s.port, ps);
    if (!f.refused.ok()) break;
  }
  return f;
}

// With InfluxDB frozen the queue fills, and with InfluxDB gone the spool: readiness turns 503,
// naming what is full, while the calls still succeed, before the first call refused for room.
TEST_F(Ops, NotReadyBeforeTheQueueOrTheSpoolRefuses) {
  {
    SCOPED_TRACE("queue");
    ownInfluxDB influx;
    opsDaemon s(influx.address, {"-flush-interval", "100ms", "-buffer-memory", "64KiB",
                                 "-max-batch-bytes", "16KiB", "-influxdb-timeout", "60s"});
    ASSERT_SERVING(s);
    ASSERT_TRUE(WaitUntil([&] { return get(s.metricsPort, "/readyz").status == 200; }));
    ASSERT_EQ(0, ::kill(influx.pid, SIGSTOP));
    const filled f = fillUntilRefused(s);
    ASSERT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, f.refused.error_code())
        << f.refused.error_message();
    EXPECT_EQ("queue full", f.refused.error_message());
    EXPECT_EQ(200, f.firstStatus);
    EXPECT_LT(1, f.calls);
    EXPECT_EQ(503, f.before.status);
    EXPECT_THAT(f.before.body, ::testing::MatchesRegex("the queue holds [0-9]+(KiB)? of 64KiB\n"));
    ASSERT_EQ(0, ::kill(influx.pid, SIGCONT));
    EXPECT_TRUE(WaitUntil([&] { return get(s.metricsPort, "/readyz").status == 200; }));
    s.d->Signal(SIGTERM);
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  }
  {
    SCOPED_TRACE("spool");
    const daemontest::ClosedPort nobody;
    daemontest::TempDir dir;
    opsDaemon s(nobody.Address(),
                {"-flush-interval", "100ms", "-spool-dir", dir.Path() + "/spool", "-spool-max-size",
                 "512KiB", "-max-batch-bytes", "64KiB", "-shutdown-timeout", "1s"});
    ASSERT_SERVING(s);
    const filled f = fillUntilRefused(s);
    ASSERT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, f.refused.error_code())
        << f.refused.error_message();
    EXPECT_EQ("spool full", f.refused.error_message());
    EXPECT_EQ(200, f.firstStatus);
    EXPECT_LT(1, f.calls);
    EXPECT_EQ(503, f.before.status);
    EXPECT_THAT(f.before.body, ::testing::MatchesRegex("the spool holds [0-9]+(KiB)? of 512KiB\n"));
    s.d->Signal(SIGTERM);
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  }
}

// The lines of an outage, InfluxDB frozen and then resumed: the slow write once, the failure,
// the failing line and the check once each, in this order, and the recovery last.
TEST_F(Ops, AnOutageIsLoggedOnceInOrder) {
  ownInfluxDB influx;
  opsDaemon s(influx.address,
              {"-flush-interval", "100ms", "-influxdb-timeout", "8s", "-shutdown-timeout", "30s"});
  ASSERT_SERVING(s);
  ASSERT_TRUE(WaitUntil([&] { return get(s.metricsPort, "/readyz").status == 200; }));
  ASSERT_EQ(0, ::kill(influx.pid, SIGSTOP));
  ASSERT_TRUE(submit(s.port, {wirePoint("outage", 1)}).ok());
  const std::string at = "InfluxDB at http://" + influx.address;
  ASSERT_TRUE(s.logged("Warning: " + at + " does not answer")) << s.d->Stderr();
  ASSERT_EQ(0, ::kill(influx.pid, SIGCONT));
  ASSERT_TRUE(s.logged("written after")) << s.d->Stderr();
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();

  std::vector<std::string> lines;
  std::istringstream in(s.d->Stderr());
  for (std::string l; std::getline(in, l);) {
    for (const char* key :
         {"has taken", "Error submitting", "are failing", "does not answer", "written after"}) {
      if (l.find(key) != std::string::npos) {
        lines.push_back(l);
        break;
      }
    }
  }
  ASSERT_EQ(5u, lines.size()) << s.d->Stderr();
  EXPECT_EQ("Write to " + at + " has taken 2s so far", lines[0]);
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex(".*Error submitting buffer \\(size 1\\), retrying: Post .*"));
  EXPECT_EQ("Writes to InfluxDB are failing; checking it", lines[2]);
  EXPECT_THAT(lines[3], ::testing::StartsWith("Warning: " + at + " does not answer: "));
  EXPECT_THAT(lines[4], ::testing::MatchesRegex(".*Buffer \\(size 1\\) written after 1 retries"));
}

}  // namespace
}  // namespace quelt::daemon
