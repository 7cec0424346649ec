/*
 * Rereads a thread's current system call number from /proc until it is a poll call or time runs
 * out.
 */
#include "platform/testing/polling.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace quelt::testnet {

pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitUntilPolling(pid_t tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // "<number> <arguments...>" while the thread is in a system call, "running" otherwise.
    std::ifstream in(path);
    long nr = -1;
    // Extraction fails on "running" or an unreadable file, which just means another try.
    if (in >> nr) {
#if defined(SYS_poll)
      if (nr == SYS_poll) return true;
#endif
      if (nr == SYS_ppoll) return true;
    }
    // Tested after the look, so a zero limit still gets one.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

}  // namespace quelt::testnet
