#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cleanup/cleanup.h"
#include "platform/base/process.h"

namespace quelt::cleanup {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);  // for use in a signal handler
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kInterrupts[] = {SIGINT, SIGTERM};

// The write ends of the subscribers' pipes, stored as fd + 1 so that zero (the value before any
// initialisation) means a free slot. The handler only reads them.
constexpr size_t kMaxSubscriptions = 32;
std::array<std::atomic<int>, kMaxSubscriptions> subscriptions;
// Handlers running right now; a subscriber closes its pipe only when none is.
std::atomic<int> handlersRunning;
// Set by the first interrupt after the handler was installed.
std::atomic<bool> interrupted;

void setAction(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void onInterrupt(int sig) {
  handlersRunning.fetch_add(1);
  int saved = errno;
  if (interrupted.exchange(true)) {
    // The other interrupt arrived before this one had its action reset: this is the second.
    // SA_RESETHAND has made this signal's action the default already, and the signal is blocked
    // while its handler runs, so raising it ends the process as soon as the handler returns.
    ::raise(sig);
  } else {
    // The first: from now on both interrupts have their default action.
    for (int other : kInterrupts) {
      if (other != sig) setAction(other, SIG_DFL, 0);
    }
    for (auto& slot : subscriptions) {
      if (int fd = slot.load() - 1; fd >= 0) {
        char b = 0;
        (void)!::write(fd, &b, 1);
      }
    }
  }
  errno = saved;
  handlersRunning.fetch_sub(1);
}

// Serialises changes to the slots with the changes to the interrupts' actions.
std::mutex& subscriptionMutex() {
  static auto* m = new std::mutex;  // never destroyed: watchers outlive main
  return *m;
}

size_t subscribe(int writeFd) {
  std::lock_guard lock(subscriptionMutex());
  for (size_t i = 0; i < subscriptions.size(); i++) {
    if (subscriptions[i].load() != 0) continue;
    subscriptions[i].store(writeFd + 1);
    interrupted.store(false);
    // SA_RESETHAND gives the signal its default action back as the first one arrives, before
    // any thread has run, so a second interrupt ends the process however busy the watchers are.
    for (int sig : kInterrupts) setAction(sig, onInterrupt, SA_RESETHAND | SA_RESTART);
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
  for (int sig : kInterrupts) setAction(sig, SIG_DFL, 0);
}

// A pipe as {read end, write end}.
std::pair<int, int> newPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Panic(std::string("unable to create the signal pipe: ") + std::strerror(errno));
  }
  // The handler must never block; the pipe holds far more than the bytes the watcher needs.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return {fds[0], fds[1]};
}

// Reads one byte; false when the pipe is broken (which cannot happen while the process lives).
bool awaitByte(int fd) {
  char b;
  ssize_t n;
  while ((n = ::read(fd, &b, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The hang-up side: one pipe and one watcher for the process, and the registrations.
struct hangupState {
  struct entry {
    std::function<void()> reload;
    std::shared_ptr<log::Interface> lg;
  };
  std::mutex mu;
  std::vector<entry> entries;  // guarded by mu
  int readFd = -1;             // set once, under mu
};

std::atomic<int> hangupWriteFd{-1};

void onHangup(int) {
  int saved = errno;
  if (int fd = hangupWriteFd.load(); fd >= 0) {
    char b = 0;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

hangupState& hangups() {
  static auto* s = new hangupState;  // never destroyed: the watcher outlives main
  return *s;
}

}  // namespace

void CancelOnSignal(CancelFunc cancel, std::shared_ptr<log::Interface> lg) {
  const auto fds = newPipe();
  const int readFd = fds.first, writeFd = fds.second;
  size_t slot = subscribe(writeFd);
  Go("signal", [readFd, writeFd, slot, cancel = std::move(cancel), lg = std::move(lg)] {
    (void)awaitByte(readFd);
    if (lg) lg->Printf("Received interrupt signal");
    unsubscribe(slot);
    // A handler that read this slot before it was freed may still be about to write to it.
    while (handlersRunning.load() != 0) std::this_thread::yield();
    ::close(readFd);
    ::close(writeFd);
    if (cancel) cancel();
  });
}

void OnHangup(std::function<void()> reload, std::shared_ptr<log::Interface> lg) {
  hangupState& s = hangups();
  std::lock_guard lock(s.mu);
  s.entries.push_back({std::move(reload), std::move(lg)});
  if (s.readFd >= 0) return;
  const auto [readFd, writeFd] = newPipe();
  s.readFd = readFd;
  hangupWriteFd.store(writeFd);
  setAction(SIGHUP, onHangup, SA_RESTART);
  Go("signal", [&s] {
    while (awaitByte(s.readFd)) {
      std::vector<hangupState::entry> entries;
      {
        std::lock_guard lock(s.mu);
        entries = s.entries;
      }
      for (const auto& e : entries) {
        if (e.lg) e.lg->Printf("Received hangup signal");
        if (e.reload) e.reload();
      }
    }
  });
}

}  // namespace quelt::cleanup
