#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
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
constexpr char kTestName[] = "CancelOnSignal.FirstInterruptCancelsSecondEndsProcess";

void writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

// The child: subscribes, says "ready", waits for its context, says "cancelled: <cause>", then
// waits for the interrupt that ends it.
[[noreturn]] void runChild(bool withLogger) {
  auto [ctx, cancel] = WithCancel(Background());
  CancelOnSignal(cancel, withLogger ? log::Stderr() : nullptr);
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
    // The child must not inherit an ignored or blocked SIGINT from whoever runs the tests.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, intr;
    sigemptyset(&none);
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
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
  void interrupt() { ::kill(pid_, SIGINT); }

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

TEST(CancelOnSignal, FirstInterruptCancelsSecondEndsProcess) {
  if (const char* role = std::getenv(kChildRole)) runChild(std::string(role) == "stderr");

  for (bool withLogger : {true, false}) {
    SCOPED_TRACE(withLogger ? "with logger" : "without logger");
    child c(withLogger ? "stderr" : "none");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.readUntil("ready\n")) << c.output();

    c.interrupt();
    ASSERT_TRUE(c.readUntil("cancelled: context canceled\n")) << c.output();
    size_t logged = c.output().find("Received interrupt signal\n");
    if (withLogger) {
      EXPECT_LT(logged, c.output().find("cancelled")) << c.output();
    } else {
      EXPECT_EQ(std::string::npos, logged) << c.output();
    }

    c.interrupt();
    int status = 0;
    ASSERT_TRUE(c.wait(status)) << c.output();
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGINT, WTERMSIG(status));
  }
}

}  // namespace
}  // namespace quelt::cleanup
