#include "cmd/quelt-zavazadira/attack/harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "address/address.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/base/time.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::attack {

bool FullSize() { return std::getenv("QUELT_ATTACK_FULL_SIZE") != nullptr; }

const influxdbtest::Instance& Influx() {
  // Initialised once, even with concurrent first callers, and never deleted, so the returned
  // reference stays valid until the process ends.
  static const influxdbtest::Instance* const instance = [] {
    auto [inst, err] = influxdbtest::Server();
    if (err) Panic(err.Message());
    return new influxdbtest::Instance(inst);
  }();
  return *instance;
}

std::string Measurement(const std::string& what) {
  // The counter separates names made within one process; the pid and the clock remainder separate
  // those of different processes.
  static std::atomic<int> n{0};
  return Sprintf("attack_%s_%d_%d_%d", what, static_cast<int>(::getpid()),
                 static_cast<int>(Time::Now().UnixNano() % 1000000), n++);
}

// Counts the field seq, which points writes into every row.
int64_t Stored(const std::string& measurement) {
  auto [series, err] = influxdbtest::QuerySeries(
      Influx(), "metrics", Sprintf("SELECT count(seq) FROM \"%s\"", measurement));
  if (err) return -1;
  if (series.values.empty()) return 0;  // no such measurement yet
  // Column 0 of an InfluxQL result is the time, so the count is in column 1.
  const auto& row = series.values[0];
  return row.size() < 2 ? -1 : std::stoll(row[1].text);
}

Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream status(Sprintf("/proc/%d/status", static_cast<int>(pid)));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    // For a line such as "VmRSS: 40960 kB", the extraction takes the key with its colon, then
    // 40960, and leaves the unit unread. Text that is not a number yields 0, which does no harm
    // because only the numeric keys below are used.
    int64_t value = 0;
    in >> key >> value;
    if (key == "Threads:") u.threads = value;
    if (key == "VmRSS:") u.rssKiB = value;
    if (key == "VmHWM:") u.hwmKiB = value;
    if (key == "VmSize:") u.vmKiB = value;
  }
  // Entries starting with a dot are "." and "..", not descriptors. If the directory cannot be
  // opened, fds stays 0.
  if (DIR* d = ::opendir(Sprintf("/proc/%d/fd", static_cast<int>(pid)).c_str())) {
    while (const dirent* e = ::readdir(d)) u.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return u;
}

Sampler::Sampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    const std::string tasks = Sprintf("/proc/%d/task", static_cast<int>(pid_));
    while (!stop_) {
      const Usage u = Measure(pid_);
      std::vector<int64_t> tids;
      if (DIR* d = ::opendir(tasks.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          if (e->d_name[0] != '.') tids.push_back(std::atoll(e->d_name));
        }
        ::closedir(d);
      }
      {
        // The /proc reads are finished before the lock is taken, so Peak and ThreadsSeen wait only
        // for this short merge.
        std::lock_guard<std::mutex> lock(mu_);
        // Ids stay in the set after their threads exit; an id the kernel hands out again is
        // counted once.
        threads_.insert(tids.begin(), tids.end());
        // Each field peaks on its own: samples of 12 threads with 40 descriptors and 10 with 60
        // give 12 and 60, a pair that never occurred together.
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.rssKiB = std::max(peak_.rssKiB, u.rssKiB);
        peak_.hwmKiB = std::max(peak_.hwmKiB, u.hwmKiB);
        peak_.vmKiB = std::max(peak_.vmKiB, u.vmKiB);
        peak_.fds = std::max(peak_.fds, u.fds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

Sampler::~Sampler() { Stop(); }

void Sampler::Stop() {
  // The flag has to be set before the join, or the loop would never end. The joinable check lets
  // the destructor call this again after an explicit Stop.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int64_t Sampler::ThreadsSeen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(threads_.size());
}

Usage Sampler::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

Daemon::Daemon(std::vector<std::string> flags, std::string websocketPath,
               std::vector<std::string> prefix) {
  const std::string doors = dir_.Path() + "/doors";
  std::vector<std::string> args = {
      "-address",
      websocketPath.empty() ? "127.0.0.1:0" : "ws://127.0.0.1:0" + websocketPath,
      "-influxdb-address",
      Sprintf("127.0.0.1:%d", Influx().port),
      "-log-to-stderr",
      "-flush-interval",
      "100ms",
      "-listen-address-file",
      doors};
  args.insert(args.end(), flags.begin(), flags.end());
  // A small quarantine under the sanitizer, so that what the daemon frees is seen as freed.
  static const bool quarantine = [] {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string opts = Sprintf(
        "%s:quarantine_size_mb=8:allocator_release_to_os_interval_ms=100", asan ? asan : "");
    return ::setenv("ASAN_OPTIONS", opts.c_str(), 1) == 0;
  }();
  (void)quarantine;
  std::string binary = QUELT_DAEMON_BINARY;
  if (!prefix.empty()) {
    args.insert(args.begin(), binary);
    args.insert(args.begin(), prefix.begin() + 1, prefix.end());
    binary = prefix[0];
  }
  process_ = std::make_unique<daemontest::Process>(binary, args);
  address_ = process_->WaitDoors(doors)["address"];
  port_ = daemontest::PortOf(address_);
  listening_ = port_ != 0;
}

std::string Daemon::End() {
  if (!process_->Exited()) return "running";
  // Reached only once the process has exited. The value is a raw wait status: 256 decodes to "exit
  // status 1", 9 to "signal 9".
  const int st = *process_->Wait();
  return WIFEXITED(st) ? Sprintf("exit status %d", WEXITSTATUS(st))
                       : Sprintf("signal %d", WTERMSIG(st));
}

size_t Daemon::LogLines() const {
  const std::string err = Stderr();
  return static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
}

int Daemon::Interrupt(int sig) {
  process_->Signal(sig);
  return process_->ExitStatus();
}

namespace {

std::shared_ptr<metricsdb::Client> newClient(const std::string& address, int64_t connectTimeoutMs,
                                             const Configure& configure) {
  auto [a, err] = address::New(address);
  if (err) Panic(err.Message());
  auto c = std::make_shared<metricsdb::ClientConfig>();
  c->Address = a;
  c->SSLCert = grpctest::LocalhostCerts().caPem;
  // Applied after the defaults, so a caller can replace the certificate, as the TLS test does with
  // its own.
  if (configure) configure(*c);
  grpc::BackoffConfig backoff;
  // Redial soon: a refused or closed connection must not hide a slot freed a moment later.
  backoff.baseDelay = 50 * kMillisecond;
  backoff.maxDelay = 250 * kMillisecond;
  auto [client, cerr] = metricsdb::NewClient(
      Context(), c,
      {metricsdb::Backoff(backoff), metricsdb::ConnectTimeout(connectTimeoutMs * kMillisecond)});
  if (cerr) Panic(cerr.Message());
  return client;
}

// A call that hangs fails the test instead of holding it up.
const Duration kCallLimit = 60 * kSecond;

// Numbers run from first to first + n - 1, and the timestamp follows the number. Submitting the
// same range twice to one measurement therefore overwrites rows instead of adding to the count.
std::vector<metrics::Point> points(const std::string& measurement, int64_t first, int64_t n) {
  std::vector<metrics::Point> ps;
  for (int64_t i = first; i < first + n; ++i) {
    // Distinct timestamps keep every point a row of its own.
    auto [p, err] =
        metrics::RawPoint(measurement, {{"seq", Any(i)}}, {}, Time::Unix(1700000000 + i, 0));
    if (err) Panic(err.Message());
    ps.push_back(std::move(p));
  }
  return ps;
}

}  // namespace

std::string SubmitOnce(const std::string& address, const std::string& measurement, int64_t first,
                       int64_t n, int64_t connectTimeoutMs, const Configure& configure) {
  auto client = newClient(address, connectTimeoutMs, configure);
  auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
  const Error err = client->SubmitSlice(ctx, points(measurement, first, n));
  // Releases the context once the call is over; the error returned is that of the submission
  // alone, as the result of Close is dropped.
  cancel();
  (void)client->Close();
  return err ? err.Message() : "";
}

Steady::Steady(const std::string& address, std::string measurement, Configure configure,
               int pointsPerCall)
    : address_(address),
      measurement_(std::move(measurement)),
      configure_(std::move(configure)),
      perCall_(pointsPerCall) {
  thread_ = std::thread([this] { run(); });
}

Steady::~Steady() { Stop(); }

void Steady::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Steady::run() {
  auto client = newClient(address_, 30000, configure_);
  // The range advances after a failed call too, so no number is sent twice by this loop. With 10
  // points per call and the second of three calls failing, 20 points are acknowledged and 30 sent.
  for (int64_t first = 0; !stop_; first += perCall_) {
    auto [ctx, cancel] = WithTimeout(Background(), kCallLimit);
    const Error err = client->SubmitSlice(ctx, points(measurement_, first, perCall_));
    cancel();
    if (err) {
      std::lock_guard<std::mutex> lock(mu_);
      failures_.push_back(err.Message());
    } else {
      acknowledged_ += perCall_;
    }
    // Incremented after the outcome is recorded, so whoever sees the new count in WaitCalls also
    // sees that call's result. Until then Acknowledged can briefly exceed Sent, so the two are
    // compared only after Stop.
    ++calls_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)client->Close();
}

std::vector<std::string> Steady::Failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

bool Steady::WaitCalls(int64_t n) const {
  // The target is fixed on entry: with 7 calls ended and n of 3, it waits for 10. A call already
  // in progress counts as one of the three.
  const int64_t want = calls_ + n;
  return daemontest::WaitUntil([&] { return calls_ >= want; });
}

Outcome RunTool(const std::string& binary, std::vector<std::string> args) {
  daemontest::Process p(binary, std::move(args), daemontest::Env{false, false, ""});
  // Waits for the end first, so that the standard error read next is the whole of it.
  const int status = p.ExitStatus();
  return {status, p.Stderr()};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Scrape(int port, const std::string& sample) {
  influxdbtest::Instance at;
  at.port = port;
  auto [page, err] = influxdbtest::Request(at, "GET", "/metrics");
  if (err || page.status != 200) return -1;
  const std::map<std::string, double> samples = daemontest::MetricSamples(page.body);
  const auto it = samples.find(sample);
  return it == samples.end() ? -1 : it->second;
}

void ExpectStoredAfterInterrupt(Daemon& d, Steady& good, const std::string& measurement, int sig) {
  // Stopping the client first makes its counters final, and ending the daemon before the query
  // lets points written during its shutdown count. With 20 acknowledged and 30 sent, 20 to 30 rows
  // pass, since a failed call may still have stored its points. A failed query gives -1 and fails
  // the lower bound.
  good.Stop();
  EXPECT_GT(good.Acknowledged(), 0) << "the well-behaved client was never served";
  EXPECT_EQ(0, d.Interrupt(sig)) << d.Stderr();
  const int64_t stored = Stored(measurement);
  EXPECT_GE(stored, good.Acknowledged()) << "acknowledged points were lost";
  EXPECT_LE(stored, good.Sent()) << "more points stored than were sent";
}

std::string Describe(const Usage& u) {
  // Integer division rounds down, so 1535 KiB prints as 1 MiB.
  return Sprintf("threads %d, rss %d MiB (peak %d MiB), address space %d MiB, fds %d",
                 static_cast<long long>(u.threads), static_cast<long long>(u.rssKiB / 1024),
                 static_cast<long long>(u.hwmKiB / 1024), static_cast<long long>(u.vmKiB / 1024),
                 static_cast<long long>(u.fds));
}

}  // namespace quelt::attack
