#pragma once

// Support for tests that run a program of this tree as a child process: the daemon (or any
// other binary) started with chosen arguments and environment, its standard error collected, and
// helpers for free ports and for waiting on a condition.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt::daemontest {

// How long a helper waits for a condition: generous for a loaded machine under the sanitizers,
// so that only a fault runs into it.
inline constexpr std::chrono::seconds kLimit{90};

// Calls pred, with growing pauses, until it returns true (true) or limit has passed (false).
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit = kLimit);

// A TCP port of 127.0.0.1 that was free a moment ago (another program may take it before the
// caller binds it).
int FreePort();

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

// The port of the daemon's metrics address as its log announces it ("Serving metrics and
// health checks on http://127.0.0.1:PORT/"), or 0 when the log does not say.
int MetricsPort(const std::string& log);

// The samples of a Prometheus text page by their text before the value ("name{labels}").
std::map<std::string, double> MetricSamples(const std::string& page);

// The variables that change what the daemon does; a Process is given them only as its Env says.
const std::vector<std::string>& DaemonVariables();

// The key pair of the daemon's environment: by default the localhost test certificate chain
// (QUELT_SSL_KEY_CERT) and its key (QUELT_SSL_KEY).
struct Env {
  bool keyCert = true;  // set QUELT_SSL_KEY_CERT
  bool key = true;      // set QUELT_SSL_KEY
  std::string keyText;  // the key to give instead of the test certificate's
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

 private:
  void readStderr(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
};

}  // namespace quelt::daemontest
