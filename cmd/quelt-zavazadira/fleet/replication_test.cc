// One daemon writing to two real InfluxDB servers of its own: every point reaches both; while
// one is killed for 10 s the other receives everything and calls keep ending OK, and after its
// restart (same data, same port) the first catches up.
//
// The restarted server binds the port it had; another program could take that port in the
// moment between, which would fail the restart (and the test) with influxd's own error.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/client.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::daemon {
namespace {

using daemontest::Env;
using daemontest::Process;
using daemontest::TempDir;
using daemontest::WaitUntil;

constexpr char kFixture[] = QUELT_SOURCE_DIR "/tools/influxdb-fixture.sh";
constexpr int kBatch = 100;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An InfluxDB of this test in its own folder, started by the project's fixture script.
class influx {
 public:
  explicit influx(std::string dir) : dir_(std::move(dir)) {
    if (std::system(("bash " + std::string(kFixture) + " start " + dir_ + " >/dev/null").c_str()) !=
        0) {
      Panic("influxdb-fixture.sh start failed");
    }
    const std::string addr = readFile(dir_ + "/address");
    inst_.port = static_cast<int>(
        strconv::Atoi(addr.substr(addr.find(':') + 1, addr.find('\n') - addr.find(':') - 1)).value);
  }
  ~influx() {
    restarted_.reset();
    (void)std::system(("bash " + std::string(kFixture) + " stop " + dir_ + " >/dev/null").c_str());
  }

  std::string Address() const { return Sprintf("127.0.0.1:%d", inst_.port); }
  const influxdbtest::Instance& Instance() const { return inst_; }

  void Kill() {
    const pid_t pid = static_cast<pid_t>(
        strconv::Atoi(readFile(dir_ + "/pid").substr(0, readFile(dir_ + "/pid").find('\n'))).value);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !daemontest::Accepting(inst_.port); }));
  }

  // influxd again on the same data, its HTTP listener on the same port.
  void Restart() {
    std::string cfg = readFile(dir_ + "/influxdb.conf");
    const std::string http = "[http]\n  bind-address = \"127.0.0.1:0\"";
    cfg.replace(cfg.find(http), http.size(),
                Sprintf("[http]\n  bind-address = \"127.0.0.1:%d\"", inst_.port));
    std::ofstream(dir_ + "/influxdb-again.conf") << cfg;
    restarted_ = std::make_unique<Process>(
        "/usr/bin/influxd",
        std::vector<std::string>{"run", "-config", dir_ + "/influxdb-again.conf"},
        Env{false, false, ""});
    EXPECT_TRUE(WaitUntil([&] {
      auto [reply, err] = influxdbtest::Request(inst_, "GET", "/ping");
      return !err && reply.status == 204;
    })) << restarted_->Stderr();
  }

  // The stored values of field seq of measurement m.
  std::set<int64_t> Seqs(const std::string& m) const {
    std::set<int64_t> out;
    auto [series, err] =
        influxdbtest::QuerySeries(inst_, "metrics", Sprintf("SELECT seq FROM \"%s\"", m));
    if (err) return out;
    for (const auto& row : series.values) {
      if (row.size() > 1) out.insert(strconv::ParseInt(row[1].text, 64).value);
    }
    return out;
  }

 private:
  const std::string dir_;
  influxdbtest::Instance inst_;
  std::unique_ptr<Process> restarted_;
};

bool holdsAll(const std::set<int64_t>& stored, const std::set<int64_t>& want) {
  for (int64_t v : want) {
    if (!stored.count(v)) return false;
  }
  return true;
}

TEST(Replication, BothServersGetEveryPointAndOneBackFromAnOutageCatchesUp) {
  TempDir dir;
  influx a(dir.Path() + "/a"), b(dir.Path() + "/b");
  const std::string m = Sprintf("replicated_%d", static_cast<int>(::getpid()));

  auto d = std::make_unique<Process>(
      QUELT_DAEMON_BINARY,
      std::vector<std::string>{"-address", "127.0.0.1:0", "-influxdb-address",
                               a.Address() + "," + b.Address(), "-flush-interval", "100ms",
                               "-influxdb-timeout", "2s", "-metrics-address", "127.0.0.1:0",
                               "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
  daemontest::Doors doors = d->WaitDoors(dir.Path() + "/doors");
  const int port = daemontest::PortOf(doors["address"]);
  ASSERT_NE(0, port) << d->Stderr();
  influxdbtest::Instance ops;
  ops.port = daemontest::PortOf(doors["metrics-address"]);
  ASSERT_NE(0, ops.port) << d->Stderr();
  auto get = [&](const std::string& target) {
    auto [reply, err] = influxdbtest::Request(ops, "GET", target);
    return err ? influxdbtest::Reply{0, err.Message()} : reply;
  };
  for (const auto& server : {a.Address(), b.Address()}) {
    EXPECT_NE(std::string::npos,
              d->Stderr().find("Connecting to InfluxDB via http://" + server + "/\n"))
        << d->Stderr();
  }

  auto config = std::make_shared<metricsdb::ClientConfig>();
  config->Address = address::New(Sprintf("localhost:%d", port)).value;
  config->SSLCert = grpctest::LocalhostCerts().caPem;
  auto [client, cerr] = metricsdb::NewClient(Context(), config);
  ASSERT_FALSE(cerr) << cerr.Message();

  // One call of kBatch points every 20 ms (about 5000 points/s), so that 10 s of one server's
  // outage stays well inside its queue.
  std::mutex mu;
  std::set<int64_t> ok;  // guarded by mu
  std::atomic<int64_t> okCalls{0}, failedCalls{0};
  std::atomic<bool> stop{false};
  std::thread sender([&, &client = client] {
    for (int64_t next = 0; !stop; next += kBatch) {
      std::vector<metrics::Point> ps;
      for (int64_t seq = next; seq < next + kBatch; ++seq) {
        ps.push_back(
            metrics::RawPoint(m, {{"seq", Any(seq)}}, {}, Time::Unix(1700000000 + seq, 0)).value);
      }
      if (client->SubmitSlice(Context(), ps)) {
        ++failedCalls;
      } else {
        std::lock_guard lock(mu);
        for (int64_t seq = next; seq < next + kBatch; ++seq) ok.insert(seq);
        ++okCalls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto acknowledged = [&] {
    std::lock_guard lock(mu);
    return ok;
  };

  EXPECT_TRUE(WaitUntil([&] { return okCalls >= 10; }));
  auto before = acknowledged();
  EXPECT_TRUE(
      WaitUntil([&] { return holdsAll(a.Seqs(m), before) && holdsAll(b.Seqs(m), before); }));

  a.Kill();
  const auto killedAt = std::chrono::steady_clock::now();
  const int64_t callsAtKill = okCalls;
  // While a is down, calls go on ending OK and b receives each of their points.
  EXPECT_TRUE(WaitUntil([&] { return okCalls >= callsAtKill + 50; }));
  std::this_thread::sleep_until(killedAt + std::chrono::seconds(10));
  const auto duringOutage = acknowledged();
  EXPECT_TRUE(WaitUntil([&] { return holdsAll(b.Seqs(m), duringOutage); }));
  EXPECT_GT(okCalls.load(), callsAtKill + 50);
  // The daemon stays ready through b and names a; the page shows each server's delivery.
  const auto ready = get("/readyz");
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("ready; " + a.Address() + ": no write or ping to InfluxDB succeeded in the last 10s\n",
            ready.body);
  const std::string page = get("/metrics").body;
  EXPECT_NE(std::string::npos,
            page.find("quelt_batches_retried_total{destination=\"" + a.Address() + "\"} "))
      << page;
  EXPECT_EQ(std::string::npos,
            page.find("quelt_points_written_total{destination=\"" + b.Address() + "\"} 0\n"))
      << page;
  EXPECT_NE(std::string::npos,
            page.find("quelt_write_duration_seconds_count{destination=\"" + b.Address() + "\"}"))
      << page;

  a.Restart();
  EXPECT_TRUE(WaitUntil([&] { return holdsAll(a.Seqs(m), duringOutage); }))
      << duringOutage.size() << " acknowledged, " << a.Seqs(m).size() << " in a";

  stop = true;
  sender.join();
  // A point InfluxDB cannot store fails its call; the points before it reach both servers.
  {
    std::vector<metrics::Point> ps;
    for (int64_t seq = -3; seq < 0; ++seq) {
      ps.push_back(
          metrics::RawPoint(m, {{"seq", Any(seq)}}, {}, Time::Unix(1600000000 + seq, 0)).value);
    }
    ps.push_back(metrics::RawPoint(m, {{"seq", Any(std::numeric_limits<double>::infinity())}}, {},
                                   Time::Unix(1600000000, 0))
                     .value);
    const Error err = client->SubmitSlice(Context(), ps);
    EXPECT_NE(std::string::npos, err.Message().find("error converting point format")) << err;
    std::lock_guard lock(mu);
    for (int64_t seq = -3; seq < 0; ++seq) ok.insert(seq);
  }
  (void)client->Close();
  d->Signal(SIGTERM);
  EXPECT_EQ(0, d->ExitStatus()) << d->Stderr();
  const auto all = acknowledged();
  EXPECT_EQ(all, a.Seqs(m));
  EXPECT_EQ(all, b.Seqs(m));
  EXPECT_EQ(0, failedCalls.load());

  const std::string log = d->Stderr();
  EXPECT_NE(std::string::npos,
            log.find("[buffer " + a.Address() + "] Error submitting buffer (size"))
      << log;
  for (const auto& server : {a.Address(), b.Address()}) {
    // "Delivery to <server>: accepted N points; written N points ..."
    const std::string head = "Delivery to " + server + ": accepted ";
    const size_t at = log.find(head);
    ASSERT_NE(std::string::npos, at) << log;
    const size_t from = at + head.size();
    const std::string n = log.substr(from, log.find(' ', from) - from);
    EXPECT_EQ(at, log.find(head + n + " points; written " + n + " points", at)) << log;
  }
}

// Spools of 256 KiB (about 4000 points each): one server absent from the start fills its own.
// While the other takes every point, calls end OK and the absent one counts what its spool
// refused as discarded; with both absent, the call that finds both spools full fails.
TEST(Replication, AFullSpoolDiscardsForItselfWhileAnotherServerTakesThePoints) {
  auto [present, ierr] = influxdbtest::Server();
  ASSERT_FALSE(ierr) << ierr;
  struct Case {
    std::string name;
    bool onePresent;
  };
  for (const Case& c : {Case{"one server present", true}, Case{"both absent", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const daemontest::ClosedPort nobody, nobodyElse;
    const std::string absent = nobody.Address();
    const std::string other =
        c.onePresent ? Sprintf("127.0.0.1:%d", present.port) : nobodyElse.Address();
    Process d(
        QUELT_DAEMON_BINARY,
        {"-address", "127.0.0.1:0", "-influxdb-address", absent + "," + other, "-flush-interval",
         "100ms", "-max-batch-bytes", "64KiB", "-spool-dir", dir.Path() + "/spool",
         "-spool-max-size", "256KiB", "-shutdown-timeout", "1s", "-metrics-address", "127.0.0.1:0",
         "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
    daemontest::Doors doors = d.WaitDoors(dir.Path() + "/doors");
    const int port = daemontest::PortOf(doors["address"]);
    ASSERT_NE(0, port) << d.Stderr();
    influxdbtest::Instance ops;
    ops.port = daemontest::PortOf(doors["metrics-address"]);
    ASSERT_NE(0, ops.port) << d.Stderr();

    auto config = std::make_shared<metricsdb::ClientConfig>();
    config->Address = address::New(Sprintf("localhost:%d", port)).value;
    config->SSLCert = grpctest::LocalhostCerts().caPem;
    auto [client, cerr] = metricsdb::NewClient(Context(), config, {metricsdb::Retry(0, kSecond)});
    ASSERT_FALSE(cerr) << cerr.Message();
    const std::string m =
        Sprintf("spoolfull_%d_%d", static_cast<int>(::getpid()), static_cast<int>(c.onePresent));
    int64_t ok = 0;
    Error failed;
    for (int64_t next = 0; next < 10000 && !failed; next += 200) {
      std::vector<metrics::Point> ps;
      for (int64_t seq = next; seq < next + 200; ++seq) {
        auto [p, perr] =
            metrics::RawPoint(m, {{"seq", Any(seq)}}, {}, Time::Unix(1700000000 + seq, 0));
        ASSERT_FALSE(perr) << perr;
        ps.push_back(p);
      }
      failed = client->SubmitSlice(Context(), ps);
      if (!failed) ok += 200;
    }
    (void)client->Close();
    auto [page, perr] = influxdbtest::Request(ops, "GET", "/metrics");
    ASSERT_FALSE(perr) << perr;
    std::map<std::string, double> got = daemontest::MetricSamples(page.body);
    const std::string a = "{destination=\"" + absent + "\"}";
    if (c.onePresent) {
      EXPECT_FALSE(failed) << failed;
      EXPECT_EQ(10000, ok);
      EXPECT_LT(0, got["quelt_points_discarded_total" + a]) << page.body;
      EXPECT_EQ(ok, got["quelt_points_discarded_total" + a] + got["quelt_spool_points" + a]);
    } else {
      EXPECT_NE(std::string::npos, failed.Message().find("spool full")) << failed;
      EXPECT_LT(0, ok);
      EXPECT_EQ(0, got["quelt_points_discarded_total" + a]);
      // The failed call's points that its records synced before the spool filled stay too.
      EXPECT_LE(ok, got["quelt_spool_points" + a]);
      EXPECT_GT(ok + 200, got["quelt_spool_points" + a]);
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
    if (c.onePresent) {
      EXPECT_TRUE(WaitUntil([&, &present = present] {
        auto [body, qerr] =
            influxdbtest::Query(present, "metrics", Sprintf("SELECT count(seq) FROM \"%s\"", m));
        return !qerr && body.find(Sprintf(",%d]", ok)) != std::string::npos;
      }));
    }
  }
}

}  // namespace
}  // namespace quelt::daemon
