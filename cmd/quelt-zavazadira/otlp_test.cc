// OpenTelemetry metrics into the daemon as a process in front of a real InfluxDB, sent by the
// OpenTelemetry SDK for Node.js and its OTLP exporters (gRPC over TLS, HTTP with JSON, HTTP with
// protobuf), installed from npm at set-up, and by curl for the answers of a full queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::daemon {
namespace {

using daemontest::WaitUntil;
using ::testing::HasSubstr;

constexpr char kToken[] = "otlp-test-token";

influxdbtest::Instance influx() {
  auto [inst, err] = influxdbtest::Server();
  if (err) Panic(err.Message());
  return inst;
}

std::string prefix(const std::string& what) {
  static int n = 0;
  return Sprintf("otlp_%s_%d_%d_%d_", what, static_cast<int>(::getpid()),
                 static_cast<int>(Time::Now().UnixNano() % 1000000), n++);
}

// The stored rows of a measurement, each as its columns' values (time and nulls left out).
using row = std::map<std::string, std::string>;
std::vector<row> rows(const std::string& m) {
  auto [series, err] =
      influxdbtest::QuerySeries(influx(), "metrics", Sprintf("SELECT * FROM \"%s\"", m));
  if (err) return {};
  std::vector<row> out;
  for (const auto& values : series.values) {
    row r;
    for (size_t i = 0; i < series.columns.size() && i < values.size(); ++i) {
      if (series.columns[i] == "time" || values[i].type == influxdbtest::Json::Type::kNull) {
        continue;
      }
      r[series.columns[i]] = values[i].text;
    }
    out.push_back(r);
  }
  return out;
}

// The value of a column, "(none)" when the row has none.
std::string col(const row& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "(none)" : it->second;
}

// A sample of a metrics page, -1 when it has none.
double sample(const std::map<std::string, double>& page, const std::string& key) {
  auto it = page.find(key);
  return it == page.end() ? -1 : it->second;
}

std::vector<row> waitRows(const std::string& m, size_t n) {
  std::vector<row> got;
  WaitUntil([&] { return (got = rows(m)).size() >= n; });
  return got;
}

using ran = daemontest::Ran;
ran run(const std::string& command) { return daemontest::RunShell(command); }

// The SDK and its exporters, installed once per build tree.
class OTLP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    npm_ = new daemontest::NpmPackages(daemontest::InstallNpm(
        "otlp",
        {"@opentelemetry/api@1.9.1", "@opentelemetry/sdk-metrics@2.12.2",
         "@opentelemetry/resources@2.12.2", "@opentelemetry/exporter-metrics-otlp-grpc@0.223.3",
         "@opentelemetry/exporter-metrics-otlp-http@0.223.3",
         "@opentelemetry/exporter-metrics-otlp-proto@0.223.3"}));
  }
  void SetUp() override {
    if (npm_->dir.empty()) GTEST_SKIP() << npm_->unavailable;
  }

  // The export script with these settings (OTLP_* variables); its output line.
  ran exportOnce(const std::map<std::string, std::string>& env, const std::string& ca) {
    std::string command = Sprintf("NODE_PATH='%s' NODE_EXTRA_CA_CERTS='%s' OTLP_CA='%s'",
                                  npm_->dir + "/node_modules", ca, ca);
    for (const auto& [k, v] : env) command += Sprintf(" %s='%s'", k, v);
    return run(command + " node " QUELT_OTLP_SCRIPT);
  }

  static daemontest::NpmPackages* npm_;
};
daemontest::NpmPackages* OTLP::npm_ = nullptr;

// The daemon with a token file, its gRPC address, write API and metrics address on ports the
// system picks, flushing often.
class daemonProcess {
 public:
  explicit daemonProcess(std::vector<std::string> more = {}) {
    ca = dir.Write("ca.pem", grpctest::LocalhostCerts().caPem);
    const std::string tokens = dir.Write("tokens", std::string(kToken) + "\n");
    std::vector<std::string> args = {
        "-address",           "localhost:0", "-influxdb-listen-address", "localhost:0",
        "-metrics-address",   "127.0.0.1:0", "-auth-token-file",         tokens,
        "-flush-interval",    "50ms",        "-log-to-stderr",           "-listen-address-file",
        dir.Path() + "/doors"};
    args.insert(args.end(), more.begin(), more.end());
    d = std::make_unique<daemontest::Process>(QUELT_DAEMON_BINARY, args);
    doors = d->WaitDoors(dir.Path() + "/doors");
  }
  ~daemonProcess() { (void)stop(); }

  // Stops the daemon (once); its standard error.
  std::string stop() {
    if (!stopped) {
      stopped = true;
      d->Signal(SIGINT);
      EXPECT_EQ(0, d->ExitStatus()) << d->Stderr();
    }
    return d->Stderr();
  }

  std::string grpcURL() const {
    return Sprintf("https://localhost:%d", daemontest::PortOf(doors.at("address")));
  }
  std::string httpURL() const {
    return Sprintf("https://localhost:%d/v1/metrics",
                   daemontest::PortOf(doors.at("influxdb-listen-address")));
  }
  std::map<std::string, double> page() const {
    const ran r = run(Sprintf("curl -sS http://127.0.0.1:%d/metrics",
                              daemontest::PortOf(doors.at("metrics-address"))));
    return daemontest::MetricSamples(r.out);
  }

  daemontest::TempDir dir;
  std::string ca;
  daemontest::Doors doors;
  std::unique_ptr<daemontest::Process> d;
  bool stopped = false;
};

// A counter, a gauge and a histogram through each exporter arrive in InfluxDB as the mapping
// says: the resource's, the scope's and the points' attributes as tags, counter, gauge, and
// count, sum, min, max and cumulative buckets.
TEST_F(OTLP, TheSDKsExportersDeliverCounterGaugeAndHistogram) {
  daemonProcess daemon({"-influxdb-address", Sprintf("127.0.0.1:%d", influx().port)});
  ASSERT_EQ(3u, daemon.doors.size()) << daemon.d->Stderr();
  struct tc {
    const char* protocol;
    const char* compression;
    std::string url;
  };
  const tc cases[] = {{"grpc", "none", daemon.grpcURL()},
                      {"grpc", "gzip", daemon.grpcURL()},
                      {"http", "none", daemon.httpURL()},
                      {"proto", "gzip", daemon.httpURL()}};
  for (const tc& c : cases) {
    SCOPED_TRACE(Sprintf("%s %s", c.protocol, c.compression));
    const std::string p = prefix(c.protocol);
    const ran r = exportOnce({{"OTLP_PROTOCOL", c.protocol},
                              {"OTLP_URL", c.url},
                              {"OTLP_TOKEN", kToken},
                              {"OTLP_PREFIX", p},
                              {"OTLP_COMPRESSION", c.compression}},
                             daemon.ca);
    ASSERT_EQ("{\"code\":0}\n", r.out) << daemon.d->Stderr();

    std::vector<row> requests = waitRows(p + "requests", 2);
    std::sort(requests.begin(), requests.end(),
              [](const row& a, const row& b) { return col(a, "route") < col(b, "route"); });
    ASSERT_EQ(2u, requests.size()) << daemon.d->Stderr();
    for (const row& got : requests) {
      EXPECT_EQ("e2e", col(got, "service.name"));
      EXPECT_EQ("node-1", col(got, "host.name"));
      EXPECT_EQ("e2e-meter", col(got, "otel.scope.name"));
      EXPECT_EQ("1.2.3", col(got, "otel.scope.version"));
    }
    EXPECT_EQ("/a", col(requests[0], "route"));
    EXPECT_EQ("7", col(requests[0], "counter"));
    EXPECT_EQ("/b", col(requests[1], "route"));
    EXPECT_EQ("1", col(requests[1], "counter"));

    const std::vector<row> temperature = waitRows(p + "temperature", 1);
    ASSERT_EQ(1u, temperature.size());
    EXPECT_EQ("21.5", col(temperature[0], "gauge"));
    EXPECT_EQ("lab", col(temperature[0], "room"));

    const std::vector<row> latency = waitRows(p + "latency", 1);
    ASSERT_EQ(1u, latency.size());
    row fields;
    for (const char* k : {"count", "sum", "min", "max", "1", "10", "+Inf"}) {
      fields[k] = col(latency[0], k);
    }
    EXPECT_EQ((row{{"count", "3"},
                   {"sum", "33.25"},
                   {"min", "0.25"},
                   {"max", "30"},
                   {"1", "1"},
                   {"10", "2"},
                   {"+Inf", "3"}}),
              fields);
  }
  const std::map<std::string, double> page = daemon.page();
  EXPECT_EQ(4 * 4, sample(page, "quelt_otlp_points_total"));
  EXPECT_EQ(2, sample(page, "quelt_otlp_requests_total{transport=\"grpc\",code=\"OK\"}"));
  EXPECT_EQ(2, sample(page, "quelt_otlp_requests_total{transport=\"http\",code=\"200\"}"));
}

// Without the token each exporter fails with the status it reports (UNAUTHENTICATED, 401);
// delta temporality is a partial success: the gauge is stored, the counter's and the
// histogram's points are rejected and counted. -otlp-tag-attributes keeps the tags it lists.
TEST_F(OTLP, RefusalsAndRejections) {
  daemonProcess daemon({"-influxdb-address", Sprintf("127.0.0.1:%d", influx().port),
                        "-otlp-tag-attributes", "room, service.name"});
  ASSERT_EQ(3u, daemon.doors.size()) << daemon.d->Stderr();
  ran r = exportOnce(
      {{"OTLP_PROTOCOL", "grpc"}, {"OTLP_URL", daemon.grpcURL()}, {"OTLP_PREFIX", prefix("x")}},
      daemon.ca);
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.out, HasSubstr("UNAUTHENTICATED"));
  r = exportOnce(
      {{"OTLP_PROTOCOL", "proto"}, {"OTLP_URL", daemon.httpURL()}, {"OTLP_PREFIX", prefix("x")}},
      daemon.ca);
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.out, HasSubstr("Unauthorized"));

  const std::string p = prefix("delta");
  r = exportOnce({{"OTLP_PROTOCOL", "grpc"},
                  {"OTLP_URL", daemon.grpcURL()},
                  {"OTLP_TOKEN", kToken},
                  {"OTLP_PREFIX", p},
                  {"OTLP_TEMPORALITY", "delta"}},
                 daemon.ca);
  EXPECT_EQ("{\"code\":0}\n", r.out);
  const std::vector<row> temperature = waitRows(p + "temperature", 1);
  ASSERT_EQ(1u, temperature.size()) << daemon.d->Stderr();
  EXPECT_EQ((row{{"gauge", "21.5"}, {"room", "lab"}, {"service.name", "e2e"}}), temperature[0]);
  EXPECT_EQ(0u, rows(p + "requests").size());
  EXPECT_EQ(0u, rows(p + "latency").size());
  const std::map<std::string, double> page = daemon.page();
  EXPECT_EQ(3, sample(page, "quelt_otlp_points_rejected_total{reason=\"temporality\"}"));
  EXPECT_EQ(1, sample(page, "quelt_otlp_points_total"));
  // The unauthenticated calls never reached the receiver.
  EXPECT_THAT(daemon.stop(),
              HasSubstr("\nOpenTelemetry metrics: 1 gRPC and 0 HTTP requests; 1 points; 3 data "
                        "points rejected; answered partial 1, invalid 0, unavailable 0 (0 for the "
                        "budget)\n"));
}

// A queue with no room answers OTLP/HTTP 503 with Retry-After and a google.rpc.Status, and gRPC
// UNAVAILABLE: what OTLP's exporters retry. A body that does not decode is 400, for good.
TEST_F(OTLP, AFullQueueIsRetryableAndABadBodyIsNot) {
  daemontest::ClosedPort down;
  daemonProcess daemon({"-influxdb-address", Sprintf("127.0.0.1:%d", down.Port()), "-buffer-memory",
                        "64KiB", "-max-batch-bytes", "16KiB"});
  ASSERT_EQ(3u, daemon.doors.size()) << daemon.d->Stderr();
  ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* m = req.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name(prefix("full") + "filler");
  for (int i = 0; i < 500; ++i) {
    auto* dp = m->mutable_gauge()->add_data_points();
    dp->set_as_double(i);
    dp->set_time_unix_nano(1700000000000000000 + static_cast<uint64_t>(i));
    auto* kv = dp->add_attributes();
    kv->set_key("series");
    kv->mutable_value()->set_string_value(std::string(40, 'x') + std::to_string(i));
  }
  const std::string body = daemon.dir.Write("body.pb", req.SerializeAsString());
  const std::string curl = Sprintf(
      "curl -sS -D - -o %s/answer --cacert %s -H 'Authorization: Bearer %s' "
      "-H 'Content-Type: application/x-protobuf' --data-binary @%s '%s'",
      daemon.dir.Path(), daemon.ca, kToken, body, daemon.httpURL());
  ran r;
  ASSERT_TRUE(WaitUntil([&] {
    r = run(curl);
    return r.out.find(" 200") == std::string::npos;
  })) << r.out;
  EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 503"));
  EXPECT_THAT(r.out, HasSubstr("Retry-After: 1"));
  EXPECT_THAT(run("cat " + daemon.dir.Path() + "/answer").out,
              HasSubstr("queue full: try again later"));
  // The exporter's four points fit in what room is left for a while: fill it, a point at a
  // time, until the exporter is refused too (it retries UNAVAILABLE until its time-out).
  m->mutable_gauge()->mutable_data_points()->DeleteSubrange(1, 499);
  const std::string one = daemon.dir.Write("one.pb", req.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] {
    while (run(Sprintf("curl -sS -o /dev/null -w '%%{http_code}' --cacert %s -H 'Authorization: "
                       "Bearer %s' -H 'Content-Type: application/x-protobuf' --data-binary @%s "
                       "'%s'",
                       daemon.ca, kToken, one, daemon.httpURL()))
               .out == "200") {
    }
    r = exportOnce({{"OTLP_PROTOCOL", "grpc"},
                    {"OTLP_URL", daemon.grpcURL()},
                    {"OTLP_TOKEN", kToken},
                    {"OTLP_PREFIX", prefix("full")},
                    {"OTLP_TIMEOUT_MS", "2000"}},
                   daemon.ca);
    return r.status != 0;
  })) << r.out;
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.out, HasSubstr("UNAVAILABLE"));

  const std::string bad = daemon.dir.Write("bad.json", "{\"resourceMetrics\": 7}");
  r =
      run(Sprintf("curl -sS -w '\\n%%{http_code}' --cacert %s -H 'Authorization: Bearer %s' "
                  "-H 'Content-Type: application/json' --data-binary @%s '%s'",
                  daemon.ca, kToken, bad, daemon.httpURL()));
  EXPECT_THAT(r.out, HasSubstr("\"code\":3"));
  EXPECT_THAT(r.out, HasSubstr("\n400"));
  r =
      run(Sprintf("curl -sS -o /dev/null -w '%%{http_code}' --cacert %s -H 'Authorization: Bearer "
                  "%s' -H 'Content-Type: text/plain' --data-binary @%s '%s'",
                  daemon.ca, kToken, bad, daemon.httpURL()));
  EXPECT_EQ("415", r.out);
  r = run(Sprintf("curl -sS -o /dev/null -w '%%{http_code}' --cacert %s '%s'", daemon.ca,
                  daemon.httpURL()));
  EXPECT_EQ("405", r.out);
  EXPECT_GE(
      sample(daemon.page(), "quelt_otlp_requests_total{transport=\"grpc\",code=\"Unavailable\"}"),
      1);
}

}  // namespace
}  // namespace quelt::daemon
