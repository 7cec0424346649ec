#pragma once

// Support for the attack tests: the daemon as a process writing to the fixture's InfluxDB, a
// sampler of what the process spends (threads, resident memory, descriptors), and a
// well-behaved client that keeps submitting points through the client library while an attack
// runs, so that a test can check at the end that every point it had acknowledged was stored.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metricsdb/client_options.h"

namespace quelt::attack {

// Whether the attacks run at the full size of bench/attack (QUELT_ATTACK_FULL_SIZE is set)
// rather than at the few seconds' worth the test suite can afford under the sanitizer.
bool FullSize();

// The fixture's plain InfluxDB (started for this process when run outside CTest).
const influxdbtest::Instance& Influx();

// A measurement name of this process alone (the database is shared with other tests).
std::string Measurement(const std::string& what);

// How many points the measurement holds now (-1 when the query fails).
int64_t Stored(const std::string& measurement);

// What the process spends, from /proc: kernel threads, resident memory and its peak, address
// space (KiB), open descriptors. Zero when the process is gone.
struct Usage {
  int64_t threads = 0;
  int64_t rssKiB = 0;
  int64_t hwmKiB = 0;
  int64_t vmKiB = 0;
  int64_t fds = 0;
};
Usage Measure(pid_t pid);

// Samples Measure(pid) and the process's thread ids on a thread of its own every few
// milliseconds until destroyed or Stop, keeping the peaks. Peak and ThreadsSeen may be called
// from any thread.
class Sampler {
 public:
  explicit Sampler(pid_t pid);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Usage Peak() const;
  // How many distinct threads the samples have seen: at least those started since, however
  // short their lives (a thread that lives for more than a sampling period is never missed).
  int64_t ThreadsSeen() const;
  void Stop();

 private:
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Usage peak_;                 // guarded by mu_
  std::set<int64_t> threads_;  // guarded by mu_
  std::thread thread_;
};

// The daemon of this build listening on a port of 127.0.0.1 the system picks (read back from its
// listen address file), writing to Influx(), with -log-to-stderr and a short flush interval,
// plus the flags given. A websocketPath makes it listen on ws://127.0.0.1:PORT<path>. A prefix is a
// command that ends by executing the daemon in its own process, so that what it sets holds from the
// daemon's start: prlimit capping the address space, env giving a key pair of the test's own. Under
// the sanitizer the daemon keeps only a small quarantine of freed memory, so that its resident size
// shows what it holds.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> flags, std::string websocketPath = "",
                  std::vector<std::string> prefix = {});

  int Port() const { return port_; }
  pid_t Pid() const { return process_->Pid(); }
  // The address its clients dial: "127.0.0.1:PORT" or the WebSocket URI.
  const std::string& Address() const { return address_; }
  bool Listening() const { return listening_; }
  daemontest::Process& Process() { return *process_; }
  bool Alive() { return !process_->Exited(); }
  // How it ended, for a failure message: "running", "exit status N" or "signal N".
  std::string End();

  // Standard error so far, and its number of lines.
  std::string Stderr() const { return process_->Stderr(); }
  size_t LogLines() const;

  // sig (SIGINT or SIGTERM: either starts the graceful stop), then the exit status (-1 when
  // killed by a signal or still running at the limit).
  int Interrupt(int sig);

 private:
  daemontest::TempDir dir_;  // the listen address file
  int port_ = 0;
  std::string address_;
  std::unique_ptr<daemontest::Process> process_;
  bool listening_ = false;
};

// Changes the configuration a client of the daemon is made with: by default it trusts the
// localhost test authority (SSLCert) and nothing else is set.
using Configure = std::function<void(metricsdb::ClientConfig&)>;

// A well-behaved client: the client library connected to the daemon, one call of
// pointsPerCall points after another (with a short pause) on a thread of its own, each point a
// row of its own in measurement. Acknowledged counts the points of the calls that ended OK;
// Failures lists the errors of those that did not.
class Steady {
 public:
  Steady(const std::string& address, std::string measurement, Configure configure = {},
         int pointsPerCall = 10);
  ~Steady();
  Steady(const Steady&) = delete;
  Steady& operator=(const Steady&) = delete;

  // Ends the loop after the call in progress (at most one more call).
  void Stop();
  int64_t Acknowledged() const { return acknowledged_; }
  int64_t Calls() const { return calls_; }
  // The points of every call that ended, accepted or not.
  int64_t Sent() const { return calls_ * perCall_; }
  std::vector<std::string> Failures() const;
  // Waits until at least n more calls have ended (OK or not) than when called; false at the
  // limit.
  bool WaitCalls(int64_t n) const;

 private:
  void run();

  const std::string address_;
  const std::string measurement_;
  const Configure configure_;
  const int perCall_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> acknowledged_{0};
  std::atomic<int64_t> calls_{0};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_
  std::thread thread_;
};

// One call of the client library to address with n points of measurement numbered from first;
// the call's error text, empty when it was accepted. connectTimeoutMs bounds the wait for a
// connection.
std::string SubmitOnce(const std::string& address, const std::string& measurement, int64_t first,
                       int64_t n, int64_t connectTimeoutMs = 30000,
                       const Configure& configure = {});

// A program of the machine (openssl) run to its end: its exit status (-1 for a signal) and
// standard error.
struct Outcome {
  int status;
  std::string err;
};
Outcome RunTool(const std::string& binary, std::vector<std::string> args);

// The contents of the file at path (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// The value of a sample ("name{labels}") on the metrics page at 127.0.0.1:port; -1 when the page
// cannot be read or lacks it.
double Scrape(int port, const std::string& sample);

// The end of every attack test: stops good, interrupts the daemon with sig and checks that it exits
// 0 and that InfluxDB holds every point good had acknowledged (and none it never sent). The
// daemon's standard error is shown when a check fails.
void ExpectStoredAfterInterrupt(Daemon& d, Steady& good, const std::string& measurement,
                                int sig = SIGINT);

// The summary a test prints of what held: "threads 12, rss 40 MiB (peak 52 MiB), address
// space 900 MiB, fds 20".
std::string Describe(const Usage& u);

}  // namespace quelt::attack
