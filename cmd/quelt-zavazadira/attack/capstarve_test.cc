// Connections that do nothing, as many as each door's connection cap, re-opened as soon as the
// daemon closes them, held against the gRPC port, the InfluxDB write API and the metrics
// address at once: a series of new well-behaved connections (TLS where the door has it, and
// one request each) is still served on every door, each within a few seconds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::attack {
namespace {

using Clock = std::chrono::steady_clock;

// A socket connected (or connecting) to 127.0.0.1:port that never sends; -1 when none could be
// made.
int silentSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// n silent sockets to a port on a thread of their own; each one the daemon closes (or that
// fails) is closed and opened again at once, until Stop or destruction.
class SilentHolder {
 public:
  SilentHolder(int port, int n) : port_(port) {
    for (int i = 0; i < n; ++i) fds_.push_back(silentSocket(port));
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHolder() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    fds_.clear();
  }
  int64_t Reopened() const { return reopened_; }

 private:
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = silentSocket(port_);
        p[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
      }
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = silentSocket(port_);
        ++reopened_;
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> reopened_{0};
  std::thread thread_;
};

// One door: how a new well-behaved connection makes its one request (true when answered as
// it should be, within timeoutMs).
struct Door {
  std::string name;
  int port;
  std::function<bool(int i, int64_t timeoutMs)> probe;
};

// How a series of probes of one door went.
struct Series {
  int ok = 0;
  int total = 0;
  double slowest = 0;  // seconds, of the successful ones
};

// n probes of door, started at 2 a second (a probe that takes longer delays the next).
Series probeSeries(const Door& door, int n, int64_t timeoutMs) {
  Series s;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::milliseconds(500));
    const auto t0 = Clock::now();
    const bool ok = door.probe(i, timeoutMs);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ++s.total;
    if (ok && took * 1000 <= static_cast<double>(timeoutMs)) {
      ++s.ok;
      s.slowest = std::max(s.slowest, took);
    }
  }
  return s;
}

TEST(CapStarvation, SilentSocketsAtTheCapLockOutNoDoor) {
  // CI: a cap of 64 on every door; full size: the default caps (1024 for the gRPC port and the
  // write API, 64 for the metrics address) against 1,024 sockets each.
  const bool full = FullSize();
  const int sockets = full ? 1024 : 64;
  const int probes = full ? 56 : 12;
  // The bar is 2 s a connection; a loaded CI machine under the sanitizer gets more.
  const int64_t timeoutMs = full ? 2000 : 6000;
  const int apiPort = daemontest::FreePort();
  const int metricsPort = daemontest::FreePort();
  std::vector<std::string> flags = {
      "-influxdb-listen-address", Sprintf("127.0.0.1:%d", apiPort),
      "-metrics-address",         Sprintf("127.0.0.1:%d", metricsPort),
      "-handshake-timeout",       "3s"};
  if (!full) {
    for (const char* f : {"-max-num-connections", "64", "-metrics-max-connections", "64"}) {
      flags.push_back(f);
    }
  }
  Daemon d(flags);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  ASSERT_TRUE(daemontest::WaitUntil([&] {
    return daemontest::Accepting(apiPort) && daemontest::Accepting(metricsPort);
  })) << d.Stderr();
  const std::string m = Measurement("capstarve");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));

  daemontest::TempDir dir;
  const std::string ca = dir.Write("ca.pem", grpctest::LocalhostCerts().caPem, 0644);
  auto curl = [](std::vector<std::string> args, int64_t timeoutMs) {
    args.insert(args.begin(), {"-sS", "-o", "/dev/null", "--max-time",
                               Sprintf("%.1f", static_cast<double>(timeoutMs) / 1000)});
    return RunTool("/usr/bin/curl", args).status == 0;
  };
  const std::vector<Door> doors = {
      {"gRPC port", d.Port(),
       [&](int i, int64_t t) { return SubmitOnce(d.Address(), m + "_probe", i, 1, t).empty(); }},
      {"write API", apiPort,
       [&](int i, int64_t t) {
         return curl(
             {"--fail", "--cacert", ca, "--resolve", Sprintf("localhost:%d:127.0.0.1", apiPort),
              "--data-binary", Sprintf("%s_api seq=%di %d", m, i, 1700000000 + i),
              Sprintf("https://localhost:%d/write?db=metrics&precision=s", apiPort)},
             t);
       }},
      {"metrics address", metricsPort,
       [&](int, int64_t t) {
         // Answered at all: /readyz may say 503 while InfluxDB is slow.
         return curl({Sprintf("http://127.0.0.1:%d/readyz", metricsPort)}, t);
       }},
  };

  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());
  std::vector<std::unique_ptr<SilentHolder>> holders;
  for (const Door& door : doors)
    holders.push_back(std::make_unique<SilentHolder>(door.port, sockets));
  std::vector<Series> results(doors.size());
  {
    std::vector<std::thread> probing;
    for (size_t i = 0; i < doors.size(); ++i) {
      probing.emplace_back([&, i] { results[i] = probeSeries(doors[i], probes, timeoutMs); });
    }
    for (auto& t : probing) t.join();
  }
  for (auto& h : holders) h->Stop();
  const Usage peak = sampler.Peak();

  for (size_t i = 0; i < doors.size(); ++i) {
    std::cout << doors[i].name << ": " << results[i].ok << " of " << results[i].total
              << " new connections served within " << timeoutMs << " ms (slowest "
              << results[i].slowest << " s) beside " << sockets << " silent sockets re-opened "
              << holders[i]->Reopened() << " times\n";
    // Nearly all: the bar at full size is 51 of 56.
    EXPECT_GE(results[i].ok, probes - probes / 10) << doors[i].name;
  }
  std::cout << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
  EXPECT_TRUE(d.Alive()) << d.Stderr();

  // The silent ones were closed for newcomers, and counted so.
  std::string page;
  ASSERT_TRUE(daemontest::WaitUntil([&] {
    Outcome o = RunTool("/usr/bin/curl", {"-sS", "-o", dir.Path() + "/metrics", "--max-time", "10",
                                          Sprintf("http://127.0.0.1:%d/metrics", metricsPort)});
    return o.status == 0;
  }));
  page = ReadFile(dir.Path() + "/metrics");
  EXPECT_NE(std::string::npos, page.find("quelt_connections_refused_total{reason=\"evicted\"}"))
      << page;
  EXPECT_EQ(std::string::npos, page.find("quelt_connections_refused_total{reason=\"evicted\"} 0\n"))
      << page;
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
