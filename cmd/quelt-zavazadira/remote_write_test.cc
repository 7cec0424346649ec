// Prometheus remote write into the daemon as a process, in front of a real InfluxDB: Debian's
// Prometheus scrapes itself and remote-writes what it scraped to the daemon's write API, and
// InfluxDB stores each sample under its metric's name with the one field "value". A series the
// daemon refuses is answered 400, which Prometheus does not retry, and the rest of its batch is
// stored. Debian's vmagent does the same with the daemon's own metrics page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "platform/base/fmt.h"
#include "platform/base/time.h"

namespace quelt::daemon {
namespace {

using daemontest::WaitUntil;

influxdbtest::Reply get(int port, const std::string& target) {
  influxdbtest::Instance at;
  at.port = port;
  auto [r, err] = influxdbtest::Request(at, "GET", target);
  if (err) return {0, err.Message()};
  return r;
}

// The value of a PromQL query's first sample, or NaN.
double promQuery(int port, const std::string& q) {
  auto r = get(port, "/api/v1/query?query=" + q);
  if (r.status != 200) return std::nan("");
  auto [json, err] = influxdbtest::ParseJson(r.body);
  if (err) return std::nan("");
  const auto& v = json["data"]["result"][size_t{0}]["value"][size_t{1}];
  return v.type == influxdbtest::Json::Type::kString ? std::stod(v.text) : std::nan("");
}

TEST(RemoteWrite, PrometheusSamplesReachInfluxDB) {
  auto [server, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  const influxdbtest::Instance influx = server;  // a copy, which lambdas can capture
  daemontest::TempDir dir;
  daemontest::Process d(
      QUELT_DAEMON_BINARY,
      {"-address", "localhost:0", "-influxdb-address", Sprintf("127.0.0.1:%d", influx.port),
       "-influxdb-listen-address", "127.0.0.1:0", "-influxdb-listen-plaintext", "-metrics-address",
       "127.0.0.1:0", "-flush-interval", "100ms", "-log-to-stderr", "-listen-address-file",
       dir.Path() + "/doors"});
  daemontest::Doors doors = d.WaitDoors(dir.Path() + "/doors");
  const int api = daemontest::PortOf(doors["influxdb-listen-address"]);
  const int metrics = daemontest::PortOf(doors["metrics-address"]);
  ASSERT_TRUE(api && metrics) << d.Stderr();

  // Every series carries the run's label, so that rows of other runs are not read. One series
  // gets a label value with a line feed, which no InfluxDB tag can carry: it is refused. A
  // recording rule's series has a name with colons, which InfluxDB stores as it is.
  const std::string run = Sprintf("r%d_%d", static_cast<int>(::getpid()),
                                  static_cast<int>(Time::Now().UnixNano() % 1000000));
  const std::string rules =
      dir.Write("rules.yml",
                "groups:\n  - name: quelt\n    interval: 1s\n    rules:\n"
                "      - record: job:up:sum\n        expr: sum by (job) (up)\n");
  std::unique_ptr<daemontest::Process> started;
  const auto lease = daemontest::StartOnLeasedPort([&](int port) {
    const std::string config =
        dir.Write("prometheus.yml",
                  Sprintf("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "  external_labels:\n    run: %s\n"
                          "rule_files: ['%s']\n"
                          "scrape_configs:\n  - job_name: self\n    static_configs:\n"
                          "      - targets: ['127.0.0.1:%d']\n"
                          "remote_write:\n  - url: http://127.0.0.1:%d/api/v1/write\n"
                          "    queue_config:\n      batch_send_deadline: 1s\n"
                          "    write_relabel_configs:\n"
                          "      - source_labels: [__name__]\n        regex: scrape_series_added\n"
                          "        target_label: broken\n        replacement: \"a\\nb\"\n",
                          run, rules, port, api));
    started = std::make_unique<daemontest::Process>(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + config,
                                 Sprintf("--storage.tsdb.path=%s/data%d", dir.Path(), port),
                                 Sprintf("--web.listen-address=127.0.0.1:%d", port)},
        daemontest::Env{false, false, ""});
    return started->WaitListening(port);
  });
  ASSERT_TRUE(lease) << started->Stderr();
  const int prom = lease->Port();

  // up{job="self"} is 1 in InfluxDB as in Prometheus, its labels as tags, at a millisecond time.
  influxdbtest::Series up;
  ASSERT_TRUE(WaitUntil([&] {
    auto [s, err] = influxdbtest::QuerySeries(
        influx, "metrics", Sprintf("SELECT value, instance, job FROM up WHERE run = '%s'", run));
    up = s;
    return !err && !s.values.empty();
  })) << started->Stderr()
      << d.Stderr();
  ASSERT_EQ((std::vector<std::string>{"time", "value", "instance", "job"}), up.columns);
  EXPECT_THAT(up.values[0][0].text, ::testing::EndsWith("000000"));  // milliseconds
  EXPECT_GT(Time::Now().UnixNano(), std::stoll(up.values[0][0].text));
  EXPECT_EQ("1", up.values[0][1].text);
  EXPECT_EQ(Sprintf("127.0.0.1:%d", prom), up.values[0][2].text);
  EXPECT_EQ("self", up.values[0][3].text);

  // A series with many labels of Prometheus's own: a counter by handler and code.
  EXPECT_TRUE(WaitUntil([&] {
    auto [s, err] = influxdbtest::QuerySeries(
        influx, "metrics",
        Sprintf("SELECT value FROM prometheus_http_requests_total WHERE run = '%s' AND "
                "handler = '/metrics' AND code = '200'",
                run));
    return !err && !s.values.empty();
  }));

  // The recording rule's series, under its own name.
  EXPECT_TRUE(WaitUntil([&] {
    auto [s, err] = influxdbtest::QuerySeries(
        influx, "metrics", Sprintf("SELECT value, job FROM \"job:up:sum\" WHERE run = '%s'", run));
    return !err && !s.values.empty() && s.values[0][1].text == "1" && s.values[0][2].text == "self";
  })) << d.Stderr();

  // The refused series: answered 400 (Prometheus counts its samples failed and does not retry
  // them), counted by the daemon, never stored; the series beside it were.
  std::map<std::string, double> got;
  EXPECT_TRUE(WaitUntil([&] {
    got = daemontest::MetricSamples(get(metrics, "/metrics").body);
    return got["quelt_remote_write_series_refused_total"] > 0 &&
           promQuery(prom, "prometheus_remote_storage_samples_failed_total") > 0;
  })) << get(metrics, "/metrics").body;
  auto [broken, berr] = influxdbtest::QuerySeries(
      influx, "metrics", Sprintf("SELECT value FROM scrape_series_added WHERE run = '%s'", run));
  ASSERT_FALSE(berr) << berr;
  EXPECT_TRUE(broken.values.empty());
  EXPECT_LT(0, got["quelt_remote_write_samples_total{outcome=\"accepted\"}"]);
  EXPECT_LT(0, got["quelt_remote_write_samples_total{outcome=\"refused\"}"]);
  EXPECT_LT(0, got["quelt_write_api_requests_total{api=\"prom\",code=\"400\"}"]);
  EXPECT_EQ(0, promQuery(prom, "prometheus_remote_storage_samples_retried_total"));

  started->Signal(SIGTERM);
  EXPECT_EQ(0, started->ExitStatus()) << started->Stderr();
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
}

// vmagent (Debian's victoria-metrics) scrapes the daemon's own metrics page and remote-writes
// what it scraped back through the daemon, its token as the Basic password (as the README shows
// it): quelt_build_info is 1 in InfluxDB, with its labels.
TEST(RemoteWrite, VmagentSamplesReachInfluxDB) {
  auto [server, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  const influxdbtest::Instance influx = server;
  daemontest::TempDir dir;
  const std::string token = dir.Write("token", "vm-t0ken");
  daemontest::Process d(
      QUELT_DAEMON_BINARY,
      {"-address", "localhost:0", "-influxdb-address", Sprintf("127.0.0.1:%d", influx.port),
       "-influxdb-listen-address", "127.0.0.1:0", "-influxdb-listen-plaintext", "-metrics-address",
       "127.0.0.1:0", "-flush-interval", "100ms", "-log-to-stderr", "-auth-token-file", token,
       "-listen-address-file", dir.Path() + "/doors"});
  daemontest::Doors doors = d.WaitDoors(dir.Path() + "/doors");
  const int api = daemontest::PortOf(doors["influxdb-listen-address"]);
  const int metrics = daemontest::PortOf(doors["metrics-address"]);
  ASSERT_TRUE(api && metrics) << d.Stderr();

  const std::string run = Sprintf("v%d_%d", static_cast<int>(::getpid()),
                                  static_cast<int>(Time::Now().UnixNano() % 1000000));
  const std::string config =
      dir.Write("scrape.yml", Sprintf("global:\n  scrape_interval: 1s\n"
                                      "scrape_configs:\n  - job_name: quelt\n"
                                      "    static_configs:\n      - targets: ['127.0.0.1:%d']\n",
                                      metrics));
  std::unique_ptr<daemontest::Process> started;
  const auto lease = daemontest::StartOnLeasedPort([&](int port) {
    started = std::make_unique<daemontest::Process>(
        "/usr/bin/vmagent",
        std::vector<std::string>{
            "-promscrape.config=" + config,
            Sprintf("-remoteWrite.url=http://127.0.0.1:%d/api/v1/write", api),
            Sprintf("-remoteWrite.tmpDataPath=%s/vmagent%d", dir.Path(), port),
            "-remoteWrite.label=run=" + run, "-remoteWrite.basicAuth.username=vmagent",
            "-remoteWrite.basicAuth.passwordFile=" + token, "-remoteWrite.flushInterval=100ms",
            Sprintf("-httpListenAddr=127.0.0.1:%d", port)},
        daemontest::Env{false, false, ""});
    return started->WaitListening(port);
  });
  ASSERT_TRUE(lease) << started->Stderr();

  influxdbtest::Series info;
  ASSERT_TRUE(WaitUntil([&] {
    auto [s, err] = influxdbtest::QuerySeries(
        influx, "metrics",
        Sprintf("SELECT value, job, version FROM quelt_build_info WHERE run = '%s'", run));
    info = s;
    return !err && !s.values.empty();
  })) << started->Stderr()
      << d.Stderr();
  ASSERT_EQ((std::vector<std::string>{"time", "value", "job", "version"}), info.columns);
  EXPECT_EQ("1", info.values[0][1].text);
  EXPECT_EQ("quelt", info.values[0][2].text);
  EXPECT_FALSE(info.values[0][3].text.empty());
  const auto got = daemontest::MetricSamples(get(metrics, "/metrics").body);
  EXPECT_LT(0, got.at("quelt_remote_write_samples_total{outcome=\"accepted\"}"));
  EXPECT_EQ(0, got.at("quelt_remote_write_series_refused_total"));
  EXPECT_EQ(0, got.at("quelt_write_api_requests_total{api=\"prom\",code=\"401\"}"));

  started->Signal(SIGTERM);
  EXPECT_EQ(0, started->ExitStatus()) << started->Stderr();
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
}

}  // namespace
}  // namespace quelt::daemon
