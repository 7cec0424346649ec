#pragma once

// Support for tests that run a program of this tree as a child process: the daemon (or any
// other binary) started with chosen arguments and environment, its standard error collected, and
// helpers for free ports and for waiting on a condition.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/closed_port.h"

namespace quelt::daemontest {

// How long a helper waits for a condition: generous for a loaded machine under the sanitizers,
// so that only a fault runs into it.
inline constexpr std::chrono::seconds kLimit{90};

// Calls pred, with growing pauses, until it returns true (true) or limit has passed (false).
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit = kLimit);

// Ports for servers of other programs (Prometheus, HAProxy, vmagent), which cannot tell the port
// they bound: ports of 127.0.0.1 from kFirstLeasedPort on, below the kernel's ephemeral range
// (32768 up), so that no port-0 bind of this machine takes one, each held by one test process
// through an flock of /tmp/quelt-test-ports/<port>. A leased port was free to bind when leased;
// a program of another origin may still take it, so a server that fails to bind it is started
// again on the next (StartOnLeasedPort).
inline constexpr int kFirstLeasedPort = 20000;
inline constexpr int kLeasedPorts = 10000;

// One leased port, held until the destructor. Movable, not copyable.
class LeasedPort {
 public:
  LeasedPort();  // panics when no port of the range can be leased
  // A lease of the given port (such as a program's default port), when it is free and no other
  // test process holds it.
  static std::optional<LeasedPort> Of(int port);
  ~LeasedPort();
  LeasedPort(LeasedPort&& other) noexcept;
  LeasedPort& operator=(LeasedPort&& other) noexcept;
  LeasedPort(const LeasedPort&) = delete;
  LeasedPort& operator=(const LeasedPort&) = delete;

  int Port() const { return port_; }

 private:
  explicit LeasedPort(std::nullptr_t) {}  // holds nothing yet
  bool tryLease(int port);

  int port_ = 0;
  int lock_ = -1;
};

// Calls start with leased ports until it returns true (its server listens on the port), at most
// attempts times; the lease that worked, or nullopt.
std::optional<LeasedPort> StartOnLeasedPort(const std::function<bool(int port)>& start,
                                            int attempts = 5);

// A leased port held until this process ends. Prefer port 0 and -listen-address-file for the
// daemon, ClosedPort for an address nobody listens on, and LeasedPort with a retry for others.
int FreePort();

// A port that refuses connections while the object lives (see platform/testing/closed_port.h).
using ClosedPort = testnet::ClosedPort;

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool Accepting(int port);

// Whether port can be bound on 127.0.0.1 now (nobody listens there).
bool PortFree(int port);

// The environment of this process as NAME=value entries, less the variables named in drop, plus
// the entries of add.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add);

// Starts binary with args (argv[0] is binary), the environment env and the file actions (which
// the caller still owns; null for none), with SIGINT and SIGPIPE at their default actions and no
// signal blocked, as a program started from a shell has them. Panics when it cannot start.
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions);

// A fresh folder under the temporary directory, removed with what it holds by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes text to the file name of the folder (replacing it) with the given mode; its path.
  std::string Write(const std::string& name, const std::string& text, int mode = 0600) const;

 private:
  std::string path_;
};

// npm packages a test drives the daemon with ("@influxdata/influxdb-client@1.35.0"), installed
// by tools/npm-fixture.sh at the first call into <build tree>/npm/<name> and kept there for later
// runs (calls from several tests at once wait for each other).
struct NpmPackages {
  std::string dir;          // the folder holding node_modules: NODE_PATH=<dir>/node_modules
  std::string unavailable;  // when npm cannot reach its registry: the reason (dir is empty)
};
// Panics when the install fails for another reason than an unreachable registry.
NpmPackages InstallNpm(const std::string& name, const std::vector<std::string>& packages);

// A shell command's exit status (-1: it did not exit) and its output, standard error with it.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunShell(const std::string& command);

// The port of the daemon's metrics address as its log announces it ("Serving metrics and
// health checks on http://127.0.0.1:PORT/"), or 0 when the log does not say.
int MetricsPort(const std::string& log);

// What a daemon started with "-listen-address-file PATH" writes to PATH once all its front doors
// listen: each door's flag ("address", "influxdb-listen-address", "metrics-address") and the
// address bound ("127.0.0.1:40123"; for a WebSocket "ws://127.0.0.1:40123/path").
using Doors = std::map<std::string, std::string>;

// The port of "host:port" or "ws://host:port/path"; 0 when it has none.
int PortOf(const std::string& address);

// The samples of a Prometheus text page by their text before the value ("name{labels}").
std::map<std::string, double> MetricSamples(const std::string& page);

// The variables that change what the daemon does; a Process is given them only as its Env says.
const std::vector<std::string>& DaemonVariables();

// The key pair of the daemon's environment: by default the localhost test certificate chain
// (QUELT_SSL_KEY_CERT) and its key (QUELT_SSL_KEY).
struct Env {
  bool keyCert = true;                 // set QUELT_SSL_KEY_CERT
  bool key = true;                     // set QUELT_SSL_KEY
  std::string keyText;                 // the key to give instead of the test certificate's
  std::vector<std::string> more = {};  // further NAME=value entries
};

// A program running as a child process with the environment of this process less
// DaemonVariables(), plus the key pair Env chooses; standard input and output are /dev/null and
// standard error is collected as it comes. The destructor kills the process if it still runs
// and reaps it.
//
// Stderr, Signal and Pid may be called from any thread; the other methods from one thread at a
// time.
class Process {
 public:
  Process(std::string binary, std::vector<std::string> args, Env env = {});
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;

  // Whether the process has ended (reaping it when it has).
  bool Exited();

  // The wait status once the process has ended and its standard error is complete; nullopt
  // after the limit.
  std::optional<int> Wait();

  // The exit status, or -1 for a process ended by a signal or still running at the limit.
  int ExitStatus();

  // What the process has written to standard error so far.
  std::string Stderr() const;

  // Waits until port accepts connections; false when the process ended first or at the limit.
  bool WaitListening(int port);

  // Waits until the daemon has written its listen address file path; the doors it lists, or
  // none when the process ended first or at the limit. With -log-to-stderr among the arguments
  // it also waits until Stderr() holds the "Listening on" line of the "address" door, which the
  // daemon logs before it writes the file: the start-up lines are then all in Stderr().
  Doors WaitDoors(const std::string& path);

 private:
  void readStderr(int fd);

  pid_t pid_ = -1;
  bool logsToStderr_ = false;  // -log-to-stderr is among the arguments
  std::optional<int> status_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
};

}  // namespace quelt::daemontest
