// Three daemons behind a real HAProxy in TCP mode, writing to one real InfluxDB: sixteen clients
// of our library and a quelt-submit run send through the balancer while one daemon is stopped
// with SIGTERM. Every call that ended OK is stored, and quelt-submit finishes its input.
//
// Ports: the daemons' and the balancer's ports are picked by binding port 0 and releasing it;
// another program can take such a port before the daemon or HAProxy binds it, so each start
// that ends without listening is tried again on fresh ports (three times).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
using daemontest::kLimit;
using daemontest::Process;
using daemontest::TempDir;
using daemontest::WaitUntil;

constexpr int kDaemons = 3;
constexpr int kClients = 16;
constexpr int kBatch = 200;  // points per call of a client

const influxdbtest::Instance& influx() {
  static const influxdbtest::Instance* const instance = [] {
    auto [inst, err] = influxdbtest::Server();
    if (err) Panic(err.Message());
    return new influxdbtest::Instance(inst);
  }();
  return *instance;
}

// The stored values of field seq of the measurement, by the value of tag "client".
std::map<std::string, std::set<int64_t>> storedSeqs(const std::string& m) {
  std::map<std::string, std::set<int64_t>> out;
  auto [body, err] = influxdbtest::Query(influx(), "metrics",
                                         Sprintf("SELECT seq FROM \"%s\" GROUP BY client", m));
  if (err) {
    ADD_FAILURE() << err.Message();
    return out;
  }
  auto [json, jerr] = influxdbtest::ParseJson(body);
  if (jerr) {
    ADD_FAILURE() << jerr.Message();
    return out;
  }
  for (const auto& series : json["results"][0]["series"].items) {
    auto& seqs = out[series["tags"]["client"].text];
    for (const auto& row : series["values"].items) {
      seqs.insert(strconv::ParseInt(row[1].text, 64).value);
    }
  }
  return out;
}

size_t storedCount(const std::string& m) {
  size_t n = 0;
  for (const auto& [client, seqs] : storedSeqs(m)) n += seqs.size();
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One request to HAProxy's stats socket; its answer.
std::string haproxyCommand(const std::string& socketPath, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    }
  }
  ::close(fd);
  return out;
}

// The sessions HAProxy has opened to each daemon so far (column stot of "show stat"), by name.
std::map<std::string, int64_t> sessionsPerServer(const std::string& socketPath) {
  std::map<std::string, int64_t> out;
  std::istringstream csv(haproxyCommand(socketPath, "show stat"));
  std::vector<std::string> header;
  for (std::string line; std::getline(csv, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line.starts_with("# ") ? line.substr(2) : line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    if (line.starts_with("# ")) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    if (row["pxname"] == "daemons" && row["svname"].starts_with("d")) {
      out[row["svname"]] = strconv::ParseInt(row["stot"], 64).value;
    }
  }
  return out;
}

// A daemon of the fleet on ports of 127.0.0.1 the system picks.
struct daemonOnPort {
  int port = 0;
  int metricsPort = 0;           // /readyz, which the balancer checks
  std::unique_ptr<TempDir> dir;  // its listen address file
  std::unique_ptr<Process> p;
};

daemonOnPort startDaemon() {
  daemonOnPort d;
  d.dir = std::make_unique<TempDir>();
  const std::string file = d.dir->Path() + "/doors";
  d.p = std::make_unique<Process>(
      QUELT_DAEMON_BINARY,
      std::vector<std::string>{"-address", "127.0.0.1:0", "-influxdb-address",
                               Sprintf("%s:%d", influx().host, influx().port), "-flush-interval",
                               "100ms", "-shutdown-timeout", "2s", "-metrics-address",
                               "127.0.0.1:0", "-log-to-stderr", "-listen-address-file", file});
  daemontest::Doors doors = d.p->WaitDoors(file);
  d.port = daemontest::PortOf(doors["address"]);
  d.metricsPort = daemontest::PortOf(doors["metrics-address"]);
  if (d.port == 0 || d.metricsPort == 0) {
    ADD_FAILURE() << "the daemon did not start: " << d.p->Stderr();
  }
  return d;
}

// HAProxy in front of the daemons, with its configuration and stats socket in dir, on a leased
// port.
struct balancer {
  int port = 0;
  std::string socket;
  std::optional<daemontest::LeasedPort> lease;
  std::unique_ptr<Process> p;
};

balancer startBalancer(const TempDir& dir, const std::vector<daemonOnPort>& daemons) {
  std::string servers;
  for (size_t i = 0; i < daemons.size(); ++i) {
    servers += Sprintf("    server d%d 127.0.0.1:%d check port %d\n", i + 1, daemons[i].port,
                       daemons[i].metricsPort);
  }
  const std::string tmpl = readFile(QUELT_HAPROXY_TEMPLATE);
  balancer b;
  b.socket = dir.Path() + "/haproxy.sock";
  b.lease = daemontest::StartOnLeasedPort([&](int port) {
    std::string cfg = tmpl;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"@DIR@", dir.Path()}, {"@PORT@", Sprintf("%d", port)}, {"@SERVERS@\n", servers}}) {
      cfg.replace(cfg.find(key), key.size(), value);
    }
    const std::string path = dir.Write("haproxy.cfg", cfg);
    b.p = std::make_unique<Process>(
        "/usr/sbin/haproxy", std::vector<std::string>{"-db", "-f", path}, Env{false, false, ""});
    return b.p->WaitListening(port);
  });
  if (!b.lease) {
    ADD_FAILURE() << "haproxy did not start: " << b.p->Stderr();
    return b;
  }
  b.port = b.lease->Port();
  return b;
}

// quelt-submit reading its standard input from a pipe the test writes.
class submitProcess {
 public:
  submitProcess(const std::vector<std::string>& args, const std::string& stderrPath) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Panic("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = daemontest::Spawn(QUELT_SUBMIT_BINARY, args,
                             daemontest::Environment(daemontest::DaemonVariables(), {}), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~submitProcess() {
    CloseInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  bool Write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit status once it ended (-1 when killed by a signal or still running at the limit).
  int Wait() {
    if (!status_) {
      const bool ended = WaitUntil([&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = st;
        return true;
      });
      if (!ended) return -1;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
};

// Line protocol for points first..last of quelt-submit's own measurement, a second apart.
std::string lines(const std::string& m, int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    out += Sprintf("%s,client=submit seq=%di %d000000000\n", m, i, 1700000000 + i);
  }
  return out;
}

// What one client sends and what of it ended OK.
struct sender {
  std::shared_ptr<metricsdb::Client> client;
  std::string name;
  std::atomic<int64_t> okCalls{0};
  std::atomic<int64_t> failedCalls{0};
  std::string firstError;    // written by the sender thread only, read after it is joined
  std::set<int64_t> okSeqs;  // likewise
};

std::vector<metrics::Point> batchOf(const sender& s, const std::string& m, int64_t first) {
  std::vector<metrics::Point> ps;
  for (int64_t seq = first; seq < first + kBatch; ++seq) {
    auto [p, err] = metrics::RawPoint(m, {{"seq", Any(seq)}}, {{"client", s.name}},
                                      Time::Unix(1700000000 + seq, 0));
    if (err) Panic(err.Message());
    ps.push_back(std::move(p));
  }
  return ps;
}

// Set once, by the test: a held call may go on.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

// Yields the first half of its points, waits at the gate, then yields the rest: a call that is
// still running when its daemon stops.
class heldIterator final : public metrics::PointIterator {
 public:
  heldIterator(std::vector<metrics::Point> ps, gate& g) : ps_(std::move(ps)), gate_(g) {}
  bool Next() override {
    if (next_ == ps_.size() / 2) gate_.Wait();
    return next_ < ps_.size() && (current_ = ps_[next_++], true);
  }
  metrics::Point Value() override { return current_; }
  Error Err() override { return {}; }
  Error Close() override { return {}; }

 private:
  const std::vector<metrics::Point> ps_;
  gate& gate_;
  size_t next_ = 0;
  metrics::Point current_;
};

void record(sender& s, const Error& err, int64_t first) {
  if (err) {
    if (s.firstError.empty()) s.firstError = err.Message();
    ++s.failedCalls;
    return;
  }
  for (int64_t seq = first; seq < first + kBatch; ++seq) s.okSeqs.insert(seq);
  ++s.okCalls;
}

// One held call first, then calls of kBatch points until stop.
void sendUntil(sender& s, const std::string& m, gate& held, const std::atomic<bool>& stop) {
  heldIterator it(batchOf(s, m, 0), held);
  record(s, s.client->SubmitPoints(Context(), it), 0);
  for (int64_t next = kBatch; !stop; next += kBatch) {
    record(s, s.client->SubmitSlice(Context(), batchOf(s, m, next)), next);
  }
}

TEST(Fleet, ADaemonStoppedBehindHAProxyLosesNoAcceptedPointAndNoCallFails) {
  ASSERT_EQ(0, ::access("/usr/sbin/haproxy", X_OK)) << "haproxy is not installed (tools/setup.sh)";
  const std::string m = Sprintf("fleet_%d_%d", static_cast<int>(::getpid()),
                                static_cast<int>(Time::Now().UnixNano() % 1000000));
  TempDir dir;
  std::vector<daemonOnPort> daemons;
  for (int i = 0; i < kDaemons; ++i) daemons.push_back(startDaemon());
  for (const auto& d : daemons) ASSERT_TRUE(d.p && d.p->Exited() == false);
  balancer lb = startBalancer(dir, daemons);
  ASSERT_TRUE(lb.p && !lb.p->Exited());

  const std::string ca = dir.Write("ca.pem", grpctest::LocalhostCerts().caPem);
  auto config = std::make_shared<metricsdb::ClientConfig>();
  config->Address = address::New(Sprintf("localhost:%d", lb.port)).value;
  config->SSLCert = grpctest::LocalhostCerts().caPem;

  // The clients' connections open one after the other, so that the balancer's turn spreads
  // them over the daemons.
  std::vector<std::unique_ptr<sender>> senders;
  for (int i = 0; i < kClients; ++i) {
    auto s = std::make_unique<sender>();
    auto [c, err] = metricsdb::NewClient(Context(), config);
    ASSERT_FALSE(err) << err.Message();
    s->client = c;
    s->name = Sprintf("c%d", i);
    auto [p, perr] = metrics::RawPoint(m + "_warm", {{"v", Any(int64_t{1})}}, {}, Time::Now());
    ASSERT_FALSE(perr);
    ASSERT_EQ(Error(), c->Submit(Context(), p)) << "client " << i;
    senders.push_back(std::move(s));
  }
  const auto spread = sessionsPerServer(lb.socket);
  ASSERT_EQ(static_cast<size_t>(kDaemons), spread.size()) << haproxyCommand(lb.socket, "show stat");
  for (const auto& [name, sessions] : spread) {
    EXPECT_GE(sessions, kClients / kDaemons) << name;
  }

  // quelt-submit's three connections open next, one on each daemon.
  submitProcess submit({"-address", Sprintf("localhost:%d", lb.port), "-ssl-cert-file", ca,
                        "-batch", "100", "-conns", "3"},
                       dir.Path() + "/submit.err");
  const std::string sm = m + "_submit";
  ASSERT_TRUE(submit.Write(lines(sm, 1, 3000))) << readFile(dir.Path() + "/submit.err");

  std::atomic<bool> stop{false};
  gate held;
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, s = s.get()] { sendUntil(*s, m, held, stop); });
  }
  auto okCalls = [&] {
    int64_t n = 0;
    for (const auto& s : senders) n += s->okCalls;
    return n;
  };
  // Every client's held call open on its daemon (its first half stored), and quelt-submit's
  // first part stored.
  EXPECT_TRUE(WaitUntil([&] { return storedCount(m) >= kClients * kBatch / 2; }));
  EXPECT_TRUE(WaitUntil([&] { return storedCount(sm) >= 3000; }))
      << readFile(dir.Path() + "/submit.err");

  // The stopped daemon cuts the held calls at half its shutdown timeout; they are made again,
  // whole, through the balancer once they go on.
  daemons[0].p->Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return daemons[0].p->Exited(); })) << daemons[0].p->Stderr();
  EXPECT_EQ(0, daemons[0].p->ExitStatus()) << daemons[0].p->Stderr();
  held.Open();
  const int64_t atStop = okCalls();

  // The rest of quelt-submit's input goes after the stop, over connections made again.
  ASSERT_TRUE(submit.Write(lines(sm, 3001, 6000)));
  submit.CloseInput();
  // Every client carries on through the two daemons left.
  std::vector<int64_t> before;
  for (const auto& s : senders) before.push_back(s->okCalls);
  EXPECT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < senders.size(); ++i) {
      if (senders[i]->okCalls < before[i] + 3) return false;
    }
    return true;
  }));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, submit.Wait()) << readFile(dir.Path() + "/submit.err");
  for (auto& s : senders) (void)s->client->Close();

  // The daemons left write what they hold as they stop.
  for (size_t i = 1; i < daemons.size(); ++i) {
    daemons[i].p->Signal(SIGTERM);
    EXPECT_EQ(0, daemons[i].p->ExitStatus()) << daemons[i].p->Stderr();
  }
  lb.p->Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return lb.p->Exited(); }));

  const auto stored = storedSeqs(m);
  int64_t okPoints = 0;
  for (const auto& s : senders) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(0, s->failedCalls.load()) << s->firstError;
    okPoints += static_cast<int64_t>(s->okSeqs.size());
    const auto it = stored.find(s->name);
    ASSERT_NE(stored.end(), it);
    size_t missing = 0;
    for (int64_t seq : s->okSeqs) missing += it->second.count(seq) == 0;
    EXPECT_EQ(0u, missing) << "of " << s->okSeqs.size() << " points of calls that ended OK";
  }
  std::set<int64_t> want;
  for (int i = 1; i <= 6000; ++i) want.insert(i);
  EXPECT_EQ(want, storedSeqs(sm)["submit"]);
  std::printf("%lld calls (%lld points) ended OK, %lld of them after the stop\n",
              static_cast<long long>(okCalls()), static_cast<long long>(okPoints),
              static_cast<long long>(okCalls() - atStop));
}

}  // namespace
}  // namespace quelt::daemon
