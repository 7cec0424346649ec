#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "cleanup/cleanup.h"
#include "platform/base/process.h"

namespace quelt::cleanup {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);  // for use in a signal handler

// The write ends of the subscribers' pipes, stored as fd + 1 so that zero (the value before any
// initialisation) means a free slot. The handler only reads them.
constexpr size_t kMaxSubscriptions = 32;
std::array<std::atomic<int>, kMaxSubscriptions> subscriptions;
// Handlers running right now; a subscriber closes its pipe only when none is.
std::atomic<int> handlersRunning;

void onInterrupt(int) {
  handlersRunning.fetch_add(1);
  int saved = errno;
  for (auto& slot : subscriptions) {
    if (int fd = slot.load() - 1; fd >= 0) {
      char b = 0;
      (void)!::write(fd, &b, 1);
    }
  }
  errno = saved;
  handlersRunning.fetch_sub(1);
}

// Serialises changes to the slots with the changes to SIGINT's action.
std::mutex& subscriptionMutex() {
  static auto* m = new std::mutex;  // never destroyed: watchers outlive main
  return *m;
}

size_t subscribe(int writeFd) {
  std::lock_guard lock(subscriptionMutex());
  for (size_t i = 0; i < subscriptions.size(); i++) {
    if (subscriptions[i].load() != 0) continue;
    subscriptions[i].store(writeFd + 1);
    // SA_RESETHAND gives SIGINT its default action back as the first one arrives, before any
    // thread has run, so a second interrupt ends the process however busy the watchers are.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    return i;
  }
  Panic("too many interrupt subscriptions");
}

void unsubscribe(size_t slot) {
  std::lock_guard lock(subscriptionMutex());
  subscriptions[slot].store(0);
  for (const auto& s : subscriptions) {
    if (s.load() != 0) return;
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

void CancelOnSignal(CancelFunc cancel, std::shared_ptr<log::Interface> lg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Panic(std::string("unable to create the interrupt pipe: ") + std::strerror(errno));
  }
  // The handler must never block; the pipe holds far more than the one byte the watcher needs.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t slot = subscribe(fds[1]);
  Go([readFd = fds[0], writeFd = fds[1], slot, cancel = std::move(cancel), lg = std::move(lg)] {
    char b;
    while (::read(readFd, &b, 1) < 0 && errno == EINTR) {
    }
    if (lg) lg->Printf("Received interrupt signal");
    unsubscribe(slot);
    // A handler that read this slot before it was freed may still be about to write to it.
    while (handlersRunning.load() != 0) std::this_thread::yield();
    ::close(readFd);
    ::close(writeFd);
    if (cancel) cancel();
  });
}

}  // namespace quelt::cleanup
