/*
 * Runs real programs as child processes for tests and gives them loopback ports, temporary folders
 * and environments. A lease reserves a port number across test processes through a file lock, and
 * the lease has to stay alive as long as the port is in use. A started process has its standard
 * error drained by a reader thread into a buffer shared under a mutex, while the test's side polls
 * for exit, listening ports or log lines. Nearly all waiting goes through one polling helper, so a
 * condition that never comes true ends in a failed result and not in a hang.
 */
#include "cmd/quelt-zavazadira/testing/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"

extern char** environ;

namespace quelt::daemontest {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

// Tests pred first, so it runs at least once even with a zero limit. The pause doubles from 5 ms
// (5, 10, 20, 40, 80, 160) and then stays at 200 ms. As the deadline is looked at only after a
// failed test, the call can overrun the limit by a pause and one run of pred.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, decltype(pause)(200))) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
}

namespace {
constexpr char kLeaseDir[] = "/tmp/quelt-test-ports";
}  // namespace

bool LeasedPort::tryLease(int port) {
  // mkdir's mode is cut by the umask, so the process that created the folder sets it again; test
  // processes of other users can then add their lock files.
  if (::mkdir(kLeaseDir, 01777) == 0) (void)::chmod(kLeaseDir, 01777);
  const std::string path = Sprintf("%s/%d", kLeaseDir, port);
  // O_CLOEXEC keeps the descriptor out of spawned programs, which would otherwise hold the lock on
  // after the lease ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // An flock belongs to the open file: a second lease of this process conflicts as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortFree(port)) {
    ::close(fd);
    return false;
  }
  // Set only once the lock is held and the port was seen free, so a failed try leaves the lease as
  // it was and can be repeated with another port.
  port_ = port;
  lock_ = fd;
  return true;
}

LeasedPort::LeasedPort() {
  // Each process starts somewhere else in the range, so that leases rarely meet.
  static std::atomic<unsigned> next{
      static_cast<unsigned>(::getpid()) * 7919u +
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int i = 0; i < kLeasedPorts; ++i) {
    // The counter is shared by the threads of the process and moves on with each try, so a port
    // that was just refused or given back is not the next one tried.
    if (tryLease(kFirstLeasedPort + static_cast<int>(next++ % kLeasedPorts))) return;
  }
  Panic("no port of 127.0.0.1 could be leased");
}

std::optional<LeasedPort> LeasedPort::Of(int port) {
  std::optional<LeasedPort> lease;
  lease.emplace(LeasedPort(nullptr));
  if (!lease->tryLease(port)) lease.reset();
  return lease;
}

LeasedPort::~LeasedPort() {
  // Closing the descriptor drops the flock. The lock file itself stays for the next lease of that
  // port; a lease that was moved from holds -1 and closes nothing.
  if (lock_ >= 0) ::close(lock_);
}

LeasedPort::LeasedPort(LeasedPort&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_(std::exchange(other.lock_, -1)) {}

LeasedPort& LeasedPort::operator=(LeasedPort&& other) noexcept {
  if (this != &other) {
    if (lock_ >= 0) ::close(lock_);
    port_ = std::exchange(other.port_, 0);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

std::optional<LeasedPort> StartOnLeasedPort(const std::function<bool(int port)>& start,
                                            int attempts) {
  for (int i = 0; i < attempts; ++i) {
    // Constructed anew in each round: a failed start releases its port at the end of the round,
    // and the next round leases another. On success the lease moves to the caller, who must keep
    // it while the program runs.
    LeasedPort lease;
    if (start(lease.Port())) return lease;
  }
  return std::nullopt;
}

int FreePort() {
  static std::mutex mu;
  // Never deleted, so these leases last until the process exits, when the kernel drops their
  // locks. The port is therefore not leased again during the run.
  static auto* held = new std::vector<LeasedPort>;
  std::lock_guard<std::mutex> lock(mu);
  held->emplace_back();
  return held->back().Port();
}

bool Accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Panic(std::strerror(errno));
  const sockaddr_in a = loopback(port);
  // The kernel completes a connection as soon as the socket listens, so true does not mean that
  // the program has called accept yet.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Panic(std::strerror(errno));
  // With SO_REUSEADDR, connections of an earlier server left in TIME_WAIT do not make the port
  // look taken, while a socket still listening on it makes bind fail.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int MetricsPort(const std::string& log) {
  const std::string served = "Serving metrics and health checks on http://127.0.0.1:";
  const size_t at = log.find(served);
  // atoi stops at the first character that is not a digit, so the rest of the log after the port
  // does no harm. 0 means the line has not been logged.
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + served.size());
}

int PortOf(const std::string& address) {
  std::string_view rest(address);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return std::atoi(std::string(rest.substr(colon + 1)).c_str());
}

std::map<std::string, double> MetricSamples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A label value may hold spaces, so the value starts after the last one: the line a{b="c d"} 3
    // gives the key a{b="c d"} and 3. Keys keep their labels exactly as the page prints them.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    bool dropped = false;
    // The "=" makes the whole name match: dropping QUELT_SSL_KEY leaves QUELT_SSL_KEY_CERT in
    // place.
    for (const auto& name : drop) dropped = dropped || kv.starts_with(name + "=");
    if (!dropped) env.emplace_back(kv);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions) {
  // argv and envp point into the caller's strings, which outlive the call to posix_spawn. Both
  // arrays must end in a null pointer.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals across exec. Starting with an empty mask and the
  // default SIGINT and SIGPIPE lets a test stop the program with SIGINT even when the test itself
  // runs with that signal ignored.
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is what gets printed and not errno.
  if (rc != 0) Panic(Sprintf("posix_spawn %s: %s", binary, std::strerror(rc)));
  return pid;
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path() / "quelt-daemon-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so path_ can be taken from it only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) Panic(std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

NpmPackages InstallNpm(const std::string& name, const std::vector<std::string>& packages) {
  const std::string dir = std::string(QUELT_NPM_DIR) + "/" + name;
  std::vector<std::string> args = {QUELT_NPM_FIXTURE_SCRIPT, dir};
  args.insert(args.end(), packages.begin(), packages.end());
  const pid_t pid = Spawn("/bin/bash", args, Environment({}, {}), nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Panic(Sprintf("npm-fixture.sh %s: the install failed (see its standard error)", dir));
  }
  // The script can succeed and still leave a file named "unavailable": its text is then returned
  // as the reason, with an empty folder, so the caller can tell this from a failed install, which
  // panics.
  std::ifstream unavailable(dir + "/unavailable");
  if (unavailable) {
    std::stringstream reason;
    reason << unavailable.rdbuf();
    return {"", reason.str()};
  }
  return {dir, ""};
}

Ran RunShell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // -1 stands for a shell that did not exit by itself, such as one ended by a signal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string TempDir::Write(const std::string& name, const std::string& text, int mode) const {
  const std::string path = path_ + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // makes it exact in both cases.
  if (fd < 0 || ::fchmod(fd, static_cast<mode_t>(mode)) != 0 ||
      ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Panic(Sprintf("writing %s: %s", path, std::strerror(errno)));
  }
  ::close(fd);
  return path;
}

const std::vector<std::string>& DaemonVariables() {
  static const std::vector<std::string>* const names =
      new std::vector<std::string>{"QUELT_SSL_KEY_CERT",
                                   "QUELT_SSL_KEY",
                                   "QUELT_SSL_CERT",
                                   "QUELT_LOG_ADDRESS",
                                   "QUELT_SSL_KEY_CERT_FILE",
                                   "QUELT_SSL_KEY_FILE",
                                   "CREDENTIALS_DIRECTORY",
                                   "QUELT_INFLUXDB_CA_FILE",
                                   "QUELT_INFLUXDB_CLIENT_CERT_FILE",
                                   "QUELT_INFLUXDB_CLIENT_KEY_FILE"};
  return *names;
}

Process::Process(std::string binary, std::vector<std::string> args, Env env)
    : logsToStderr_(std::find(args.begin(), args.end(), "-log-to-stderr") != args.end()) {
  const auto& certs = grpctest::LocalhostCerts();
  std::vector<std::string> add;
  if (env.keyCert) add.push_back("QUELT_SSL_KEY_CERT=" + certs.chainPem);
  if (env.key) add.push_back("QUELT_SSL_KEY=" + (env.keyText.empty() ? certs.keyPem : env.keyText));
  add.insert(add.end(), env.more.begin(), env.more.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Panic(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  try {
    // The daemon's own variables are removed from the inherited environment before add is
    // appended, so the settings of whoever runs the tests do not reach the child.
    pid_ = Spawn(binary, args, Environment(DaemonVariables(), add), &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  // The parent's copy of the write end must go as well: while it is open, the reader would never
  // see the end of the child's output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Reading starts at once and goes on until the end, so a child that logs a lot does not block on
  // a full pipe.
  reader_ = std::thread([this, fd = fds[0]] { readStderr(fd); });
}

void Process::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after read has returned, so Stderr() is not held up while the child is silent.
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

Process::~Process() {
  // Without a status the child has not been reaped, so pid_ still belongs to it. It must be dead
  // before the join below, since the reader ends only when the pipe's write end is closed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  reader_.join();
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

bool Process::Exited() {
  if (status_) return true;
  int st = 0;
  // A successful waitpid reaps the child and can't be repeated, so the status is kept for later
  // calls.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return status_.has_value();
}

std::optional<int> Process::Wait() {
  if (!WaitUntil([&] { return Exited(); })) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  // The last output may still be in the pipe when the child is reaped. Waiting for the reader's
  // end makes Stderr() complete; the limit covers a descendant that keeps the pipe open.
  cv_.wait_for(lock, kLimit, [&] { return eof_; });
  return status_;
}

int Process::ExitStatus() {
  const auto st = Wait();
  // -1 covers both a child that did not exit in time and one ended by a signal.
  return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

bool Process::WaitListening(int port) {
  // An exit ends the wait early. The second check refuses a port that answers although this child
  // is gone, as when another program holds it.
  return WaitUntil([&] { return Exited() || Accepting(port); }) && !Exited();
}

Doors Process::WaitDoors(const std::string& path) {
  Doors doors;
  // The daemon renames the file into place whole: once it exists it is complete.
  std::error_code ignored;
  (void)WaitUntil([&] { return std::filesystem::exists(path, ignored) || Exited(); });
  std::ifstream in(path);
  for (std::string flagName, address; in >> flagName >> address;) doors[flagName] = address;
  if (logsToStderr_ && doors.count("address") != 0) {
    std::string at = doors["address"];
    if (at.starts_with("ws://")) at = at.substr(5, at.find('/', 5) - 5);
    const std::string line = "Listening on " + at;
    (void)WaitUntil([&] {
      // The address must be followed by a line end or " (", so that port 400 is not found in a
      // line about port 4000.
      const std::string err = Stderr();
      return err.find(line + "\n") != std::string::npos ||
             err.find(line + " (") != std::string::npos || Exited();
    });
  }
  return doors;
}

}  // namespace quelt::daemontest
