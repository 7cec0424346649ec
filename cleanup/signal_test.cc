#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cleanup/cleanup.h"
#include "log/log.h"
#include "platform/base/context.h"

extern char** environ;

namespace quelt::cleanup {
namespace {

// Set in the copy of this test program that plays the child: "stderr" or "none" (the logger).
constexpr char kChildRole[] = "QUELT_CLEANUP_SIGNAL_CHILD";
constexpr char kTestName[] = "Signals.FirstInterruptCancelsSecondEndsProcessHangUpReloads";

void writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

// The child: subscribes, says "ready", waits for its context, says "cancelled: <cause>", then
// waits for the interrupt that ends it. Every hang-up makes it say "reloaded".
[[noreturn]] void runChild(bool withLogger) {
  auto [ctx, cancel] = WithCancel(Background());
  CancelOnSignal(cancel, withLogger ? log::Stderr() : nullptr);
  OnHangup([] { writeAll(1, "reloaded\n"); }, withLogger ? log::Stderr() : nullptr);
  writeAll(1, "ready\n");
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  Error err = WaitFor(ctx, lock, cv, [] { return false; });
  writeAll(1, "cancelled: " + err.Message() + "\n");
  for (;;) ::pause();
}

// A copy of this program running runChild, its standard output and error on one pipe.
class child {
 public:
  explicit child(const std::string& role) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p[1], 2);
    // The child must not inherit ignored or blocked signals from whoever runs the tests.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, intr;
    sigemptyset(&none);
    sigemptyset(&intr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&intr, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &intr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env{std::string(kChildRole) + "=" + role};
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + kTestName;
    char* argv[] = {exe.data(), filter.data(), nullptr};

    int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(p[1]);
    out_ = p[0];
    if (rc != 0) pid_ = -1;
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads until the output holds want (or, with an empty want, to its end); false at an
  // unexpected end of output or after a generous deadline, which only a broken child reaches.
  bool readUntil(const std::string& want) {
    while (want.empty() || output_.find(want) == std::string::npos) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return want.empty() && n == 0;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

  // The wait status once the process has ended (its output closed); false when it goes on.
  bool wait(int& status) {
    if (!readUntil("")) return false;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(Signals, FirstInterruptCancelsSecondEndsProcessHangUpReloads) {
  if (const char* role = std::getenv(kChildRole)) runChild(std::string(role) == "stderr");

  struct Case {
    int first, second;
    bool withLogger;
  };
  for (const Case& c :
       {Case{SIGINT, SIGINT, true}, Case{SIGTERM, SIGTERM, false}, Case{SIGTERM, SIGINT, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second) +
                 (c.withLogger ? ", with logger" : ", without logger"));
    child ch(c.withLogger ? "stderr" : "none");
    ASSERT_TRUE(ch.started());
    ASSERT_TRUE(ch.readUntil("ready\n")) << ch.output();

    // A hang-up reloads and, before or after the interrupt, never ends the process.
    const std::string hangup = c.withLogger ? "Received hangup signal\nreloaded\n" : "reloaded\n";
    const std::string interrupt = c.withLogger ? "Received interrupt signal\n" : "";
    ch.signal(SIGHUP);
    ASSERT_TRUE(ch.readUntil("ready\n" + hangup)) << ch.output();
    ch.signal(c.first);
    ASSERT_TRUE(ch.readUntil("cancelled: context canceled\n")) << ch.output();
    ch.signal(SIGHUP);
    const std::string want =
        "ready\n" + hangup + interrupt + "cancelled: context canceled\n" + hangup;
    ASSERT_TRUE(ch.readUntil(want)) << ch.output();
    // Nothing else, in that order, after the test framework's own lines.
    EXPECT_EQ(want, ch.output().substr(ch.output().find("ready\n")));

    ch.signal(c.second);
    int status = 0;
    ASSERT_TRUE(ch.wait(status)) << ch.output();
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.second, WTERMSIG(status));
  }
}

}  // namespace
}  // namespace quelt::cleanup
