/*
 * Runs I/O threads over epoll and drives non-blocking sockets on them. Each turn of a loop runs
 * posted work, then due timers, then sleeps in epoll_wait until a descriptor, the eventfd or the
 * next timer needs it. A Socket sends directly while it can, keeps the rest in out_ and asks for
 * EPOLLOUT. Failures, end of stream, time-outs and Close all meet in end, which takes effect once
 * per socket. Timers and socket state carry no lock because they belong to the loop thread.
 */
#include "platform/event/event.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/net/net.h"

namespace quelt::event {
namespace {

Error sysError(const char* op, int errnum) {
  return quelt::Errorf("event: %s: %s", op, std::strerror(errnum));
}

uint64_t selfId() { return static_cast<uint64_t>(pthread_self()); }

SteadyTime now() { return std::chrono::steady_clock::now(); }

constexpr int kMaxEvents = 256;
// The most buffer capacity a socket keeps once its output has drained.
constexpr size_t kKeptBuffer = 16 << 10;

}  // namespace

Result<std::unique_ptr<Loop>> Loop::New(std::string_view name) {
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return {nullptr, sysError("epoll_create1", errno)};
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(epfd);
    return {nullptr, sysError("eventfd", e)};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the eventfd
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev) != 0) {
    const int e = errno;
    ::close(efd);
    ::close(epfd);
    return {nullptr, sysError("epoll_ctl", e)};
  }
  auto loop = std::make_unique<Loop>(epfd, efd);
  Loop* l = loop.get();
  try {
    // The thread starts last, once both descriptors are in place. The raw pointer stays good when
    // the unique_ptr is moved to the caller. If the thread cannot start, ~Loop closes both
    // descriptors.
    loop->thread_ = Thread(name, [l] { l->run(); });
  } catch (const PanicError& e) {
    return {nullptr, errors::New(e.what())};
  }
  return {std::move(loop), {}};
}

Loop::Loop(int epfd, int efd) : epfd_(epfd), efd_(efd) {}

Loop::~Loop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.Joinable()) thread_.Join();
  ::close(efd_);
  ::close(epfd_);
}

bool Loop::InLoop() const { return threadId_.load(std::memory_order_acquire) == selfId(); }

void Loop::Post(std::function<void()> fn) {
  bool first;
  {
    MutexLock lock(mu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // Only the first post of a batch wakes the loop; the loop takes the whole batch at once.
  if (first && !InLoop()) wake();
}

void Loop::wake() {
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
}

Loop::TimerID Loop::After(SteadyTime at, std::function<void()> fn) {
  const TimerID id = nextTimer_++;
  timers_.emplace(id, std::move(fn));
  heap_.push({at, id});
  return id;
}

// The heap entry stays behind until it reaches the top, where runTimers finds no callback for its
// id and drops it.
void Loop::Cancel(TimerID id) { timers_.erase(id); }

char* Loop::ReadBuffer(size_t n) {
  if (readBufSize_ < n) {
    readBuf_.reset(new char[n]);
    readBufSize_ = n;
  }
  return readBuf_.get();
}

Error Loop::Watch(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return sysError("epoll_ctl", errno);
  return {};
}

Error Loop::Modify(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return sysError("epoll_ctl", errno);
  return {};
}

void Loop::Unwatch(int fd) { (void)epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void Loop::runPosted() {
  // Work may post more work, so the queue is taken again until it is empty. The lock is released
  // before anything runs, which lets the callbacks call Post.
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      MutexLock lock(mu_);
      work.swap(posted_);
    }
    if (work.empty()) return;
    for (auto& fn : work) fn();
  }
}

int Loop::runTimers() {
  for (;;) {
    if (heap_.empty()) return -1;
    const timerEntry top = heap_.top();
    auto it = timers_.find(top.id);
    if (it == timers_.end()) {
      heap_.pop();
      continue;
    }
    const SteadyTime t = now();
    if (top.at > t) {
      // Rounded up, so that the loop does not wake just before the deadline and spin: 0.2 ms
      // becomes 1 ms. A timer 90 s away gives 60000, and the loop simply comes round again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(top.at - t).count();
      return static_cast<int>(std::min<int64_t>(ms, 60000));
    }
    // The timer is forgotten before it runs: its callback may arm timers, which can rehash the map
    // and invalidate the iterator, and cancelling its own id does nothing.
    heap_.pop();
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }
}

void Loop::run() {
  threadId_.store(selfId(), std::memory_order_release);
  epoll_event events[kMaxEvents];
  for (;;) {
    runPosted();
    const int timeout = runTimers();
    {
      MutexLock lock(mu_);
      if (stopping_ && posted_.empty()) break;
      // Work posted on the loop thread writes nothing to the eventfd, so it must be noticed here
      // before sleeping. A post from another thread after this check finds the queue empty and
      // writes the eventfd, which makes epoll_wait return.
      if (!posted_.empty()) continue;
    }
    const int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t v;
        (void)!::read(efd_, &v, sizeof v);
        continue;
      }
      static_cast<Watcher*>(events[i].data.ptr)->OnReady(events[i].events);
    }
  }
  runPosted();
}

Result<std::unique_ptr<Group>> Group::New(size_t n, std::string_view name) {
  n = std::clamp<size_t>(n, 1, kMaxLoops);
  auto g = std::make_unique<Group>();
  for (size_t i = 0; i < n; ++i) {
    auto [loop, err] = Loop::New(quelt::Sprintf("%s-%d", name, i));
    if (err) return {nullptr, err};
    g->loops_.push_back(std::move(loop));
  }
  return {std::move(g), {}};
}

Loop& Group::Pick() {
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  Loop* best = nullptr;
  // The start moves on by one per call and the comparison is strict, so the first of several equal
  // loops wins. With four equal loops and next_ at 5, the scan starts at index 1 and picks it.
  for (size_t k = 0; k < loops_.size(); ++k) {
    Loop& l = *loops_[(start + k) % loops_.size()];
    if (best == nullptr || l.Load() < best->Load()) best = &l;
  }
  return *best;
}

size_t DefaultLoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(n, 1, Group::kMaxLoops);
}

Result<uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return {0, sysError("getrlimit", errno)};
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return {0, sysError("setrlimit", errno)};
  }
  return {static_cast<uint64_t>(lim.rlim_cur), {}};
}

// Socket

void Socket::Start(Loop& loop, int fd, Layer* upper, SocketOptions opts,
                   std::function<void()> release) {
  auto s = std::make_shared<Socket>(loop, fd, upper, opts, std::move(release));
  // The socket owns itself from here until end moves self_ out.
  s->self_ = s;
  s->events_ = EPOLLIN | EPOLLRDHUP;
  Error err = loop.Watch(fd, s->events_, s.get());
  s->watched_ = !err;
  if (err) s->events_ = 0;
  // OnStart comes even when Watch failed, so that OnClosed never reaches a layer that was not
  // started.
  upper->OnStart(*s);
  if (err) s->end(err);
}

Socket::Socket(Loop& loop, int fd, Layer* upper, SocketOptions opts, std::function<void()> release)
    : loop_(loop), fd_(fd), upper_(upper), opts_(opts), release_(std::move(release)) {}

Socket::~Socket() {
  if (stallTimer_ != 0) loop_.Cancel(stallTimer_);
}

void Socket::Write(std::string_view bytes) {
  if (ended_ || bytes.empty()) return;
  if (Buffered() == 0) {
    // Nothing waits: send straight from the caller's bytes, and keep only what the socket
    // did not take.
    lastProgress_ = now();
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that could kill the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int e = errno;
      if (n < 0 && e == EINTR) continue;
      if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
      end(quelt::Errorf("write: %s", std::strerror(e)));
      return;
    }
    if (bytes.empty()) return;
    out_.clear();
    outPos_ = 0;
  }
  out_.append(bytes);
  flush();
}

void Socket::SetReading(bool on) {
  if (ended_ || reading_ == on) return;
  reading_ = on;
  updateEvents();
}

void Socket::Close(const Error& cause, bool flush) {
  if (ended_) return;
  if (!flush || Buffered() == 0) {
    end(cause);
    return;
  }
  if (closing_) return;
  closing_ = true;
  closeCause_ = cause;
  reading_ = false;
  updateEvents();
  // The final deadline replaces the stall deadline.
  if (stallTimer_ != 0) loop_.Cancel(stallTimer_);
  std::weak_ptr<Socket> weak = weak_from_this();
  // The weak pointer keeps a pending timer from prolonging the socket's life. When the deadline
  // passes, the layer gets the cause given to Close, not a time-out.
  stallTimer_ = loop_.After(AddDuration(now(), opts_.finalWriteTimeout), [weak] {
    if (auto s = weak.lock()) {
      s->stallTimer_ = 0;
      s->end(s->closeCause_);
    }
  });
}

void Socket::flush() {
  while (Buffered() > 0) {
    const ssize_t n = ::send(fd_, out_.data() + outPos_, Buffered(), MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      lastProgress_ = now();
      continue;
    }
    const int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      waitedWrite_ = true;
      updateEvents();
      if (!closing_) armStall(lastProgress_);
      return;
    }
    end(quelt::Errorf("write: %s", std::strerror(e)));
    return;
  }
  // An idle connection keeps no buffer from its busy moments.
  if (out_.capacity() > kKeptBuffer) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  outPos_ = 0;
  if (closing_) {
    end(closeCause_);
    return;
  }
  updateEvents();
}

// One timer serves many writes: progress does not move it, and if there was progress meanwhile it
// is set again from the latest. With a 30 s time-out and progress at 0 s and 20 s, it fires at 30
// s, sees 10 s of silence and is armed for 50 s. A time-out of zero or less disables it.
void Socket::armStall(SteadyTime from) {
  if (stallTimer_ != 0 || opts_.writeTimeout.Nanoseconds() <= 0) return;
  std::weak_ptr<Socket> weak = weak_from_this();
  stallTimer_ = loop_.After(AddDuration(from, opts_.writeTimeout), [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->stallTimer_ = 0;
    if (s->ended_ || s->Buffered() == 0) return;
    const SteadyTime t = now();
    if (SubSteady(t, s->lastProgress_) >= s->opts_.writeTimeout) {
      s->end(quelt::Errorf("write: %w (no progress for %v)", net::ErrDeadlineExceeded(),
                           s->opts_.writeTimeout));
      return;
    }
    s->armStall(s->lastProgress_);
  });
}

void Socket::updateEvents() {
  if (ended_) return;
  // The peer's half-close is told while it lasts: once seen while not reading, it is left
  // until reading resumes (and the read finds the end), or the loop would be woken for ever.
  uint32_t want = reading_ || !peerShut_ ? static_cast<uint32_t>(EPOLLRDHUP) : 0U;
  // EPOLLHUP and EPOLLERR need no asking, since epoll reports them regardless. A paused socket
  // with bytes waiting and peerShut_ set asks for EPOLLOUT alone.
  if (reading_) want |= EPOLLIN;
  if (Buffered() > 0) want |= EPOLLOUT;
  if (want == events_ && watched_) return;
  events_ = want;
  if (Error err = loop_.Modify(fd_, want, this)) end(err);
}

void Socket::OnReady(uint32_t events) {
  // Ending clears self_, so this copy keeps the socket alive until the method returns.
  const std::shared_ptr<Socket> hold = self_;
  if (ended_) return;
  if ((events & EPOLLOUT) != 0 && Buffered() > 0) {
    flush();
    if (ended_) return;
    if (Buffered() == 0 && waitedWrite_) {
      // Cleared before the call, since the layer may write there and have to wait again.
      waitedWrite_ = false;
      upper_->OnWritable();
      if (ended_) return;
    }
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && (reading_ || closing_)) {
    char* buf = loop_.ReadBuffer(opts_.readChunk);
    const ssize_t n = ::recv(fd_, buf, opts_.readChunk, 0);
    if (n > 0) {
      if (!closing_) upper_->OnData(std::span<const char>(buf, static_cast<size_t>(n)));
      return;
    }
    if (n == 0) {
      end(ErrEOF());
      return;
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
      end(quelt::Errorf("read: %s", std::strerror(e)));
    }
    return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) == 0 && (events & EPOLLRDHUP) != 0 && !reading_) {
    peerShut_ = true;
    updateEvents();
    return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    // Not reading, and the connection is gone: nothing more can be sent either.
    end(errors::New("read: connection reset by peer"));
  }
}

void Socket::end(const Error& cause) {
  if (ended_) return;
  // Set before the layer is told, so a Write or Close from inside OnClosed returns at once.
  ended_ = true;
  if (stallTimer_ != 0) {
    loop_.Cancel(stallTimer_);
    stallTimer_ = 0;
  }
  // Done before release, after which the owner may close the descriptor and its number may be
  // reused.
  if (watched_) loop_.Unwatch(fd_);
  watched_ = false;
  events_ = 0;
  // Moving self_ out breaks the self-reference; unless another reference exists, the socket is
  // destroyed when this function returns.
  std::shared_ptr<Socket> hold = std::move(self_);
  upper_->OnClosed(cause);
  if (release_) {
    auto release = std::move(release_);
    release();
  }
}

}  // namespace quelt::event
