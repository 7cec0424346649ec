#pragma once

// Event loops: a fixed set of I/O threads, each with its own epoll set, its own timers and one
// eventfd for work posted from other threads; and the socket layer that drives one
// non-blocking connection on one loop.
//
// Connections are stacks of layers. The bottom layer is a Socket: it reads what the kernel has
// and hands it up, and writes what the layers above queue when the socket is writable. Each
// layer above sees the one below as a Stream (bytes out, with back-pressure) and is seen by it as
// a Layer (bytes in, events):
//
//   Socket  --OnData/OnWritable/OnClosed-->  Layer (TLS + HTTP/2, an HTTP/1.1 parser, ...)
//   Socket  <--Write/Buffered/SetReading/Close--  Layer
//
// A layer that itself carries another protocol (a WebSocket tunnel carrying TLS, say) is a Layer
// to the stream below and a Stream to the layer above: it turns the bytes it is handed into the
// bytes it hands up, and what it is asked to write into what it writes below. Every call of
// either interface happens on the loop thread of the connection, so a stack needs no lock of its
// own; work from other threads (a handler that produced a response) reaches it through
// Loop::Post.
//
// Back-pressure: a layer keeps writing while Stream::Buffered() is below the write budget it
// chose and stops otherwise; Layer::OnWritable tells it when the buffer has drained. A layer that
// cannot take more input (its own budget is full) calls SetReading(false) and the socket stops
// reading until SetReading(true). A peer that stops reading therefore stalls only its own
// connection: the socket's write deadline (no progress for writeTimeout while bytes wait)
// closes it.
//
// Lock rule: a loop thread never waits for anything but epoll. It may take a connection's lock
// (which handler threads hold only to move bytes and state, never across I/O or a wait); the
// loop's own post queue lock is a leaf that nothing is taken under.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"

namespace quelt::event {

// Told by a Loop when a watched descriptor is ready: the epoll events (EPOLLIN, EPOLLOUT,
// EPOLLRDHUP, EPOLLHUP, EPOLLERR). On the loop thread.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void OnReady(uint32_t events) = 0;
};

// One I/O thread: an epoll set, a timer heap and a queue of posted work.
//
// Thread safety: Post and InLoop from any thread; everything else on the loop thread only (from
// posted work, a timer or a watcher).
class Loop {
 public:
  using TimerID = uint64_t;

  // Starts the loop's thread, named name. Errors: "event: epoll_create1: <reason>", "event:
  // eventfd: <reason>", "unable to start a thread: <reason>".
  static Result<std::unique_ptr<Loop>> New(std::string_view name);
  // Runs what was posted before, then stops the thread and joins it. Descriptors still watched
  // are left alone (their owners close them). Not from the loop thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop thread, after the work posted before it. Never blocks beyond the queue's
  // leaf lock; wakes the loop with one write to its eventfd when it may be asleep.
  void Post(std::function<void()> fn);
  // Whether the calling thread is this loop's.
  bool InLoop() const;

  // Runs fn on the loop thread at or soon after at (steady clock). The timers of a loop are a
  // heap: arming and cancelling cost O(log n), and an expired timer costs nothing until it is due.
  TimerID After(SteadyTime at, std::function<void()> fn);
  // Forgets a timer that has not run; nothing for one that ran or an unknown id.
  void Cancel(TimerID id);

  // Adds fd to the epoll set for events (edge-triggered is not used: the loop is told while the
  // descriptor stays ready). w must stay valid until Unwatch.
  Error Watch(int fd, uint32_t events, Watcher* w);
  Error Modify(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);

  // A buffer of at least n bytes for reading into, shared by every connection of the loop (what
  // is read is handed up before the next read): idle connections hold no read buffer. Loop
  // thread only.
  char* ReadBuffer(size_t n);

  // Connections counted on this loop (for spreading new ones); any thread.
  void AddLoad(int64_t d) { load_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Load() const { return load_.load(std::memory_order_relaxed); }

  // For New.
  Loop(int epfd, int efd);

 private:
  void run();
  void wake();
  void runPosted();
  // Runs the timers due at now; returns the milliseconds until the next one (-1: none).
  int runTimers();

  const int epfd_;
  const int efd_;
  Thread thread_;
  std::atomic<uint64_t> threadId_{0};
  std::atomic<int64_t> load_{0};

  Mutex mu_;
  std::vector<std::function<void()>> posted_ QUELT_GUARDED_BY(mu_);
  bool stopping_ QUELT_GUARDED_BY(mu_) = false;

  // The loop thread's only.
  struct timerEntry {
    SteadyTime at;
    TimerID id;
    bool operator>(const timerEntry& o) const { return at > o.at || (at == o.at && id > o.id); }
  };
  std::priority_queue<timerEntry, std::vector<timerEntry>, std::greater<>> heap_;
  std::unordered_map<TimerID, std::function<void()>> timers_;
  TimerID nextTimer_ = 1;
  std::unique_ptr<char[]> readBuf_;
  size_t readBufSize_ = 0;
};

// A fixed set of loops; connections are spread over them.
class Group {
 public:
  // n loops named "<name>-<i>" (n at least 1, at most kMaxLoops).
  static Result<std::unique_ptr<Group>> New(size_t n, std::string_view name = "io");
  static constexpr size_t kMaxLoops = 64;

  size_t Size() const { return loops_.size(); }
  Loop& At(size_t i) { return *loops_[i]; }
  // The loop with the fewest connections (the next in turn among equals). Any thread.
  Loop& Pick();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The number of CPUs the process may run on (sched_getaffinity), at least 1, at most
// Group::kMaxLoops: the default number of loops.
size_t DefaultLoopCount();

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit in force after.
Result<uint64_t> RaiseFileLimit();

// The bytes-out side a layer writes to (see the top of this file). Loop thread only.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues bytes for the peer; they go out as the peer takes them. Nothing after Close.
  virtual void Write(std::string_view bytes) = 0;
  // The bytes queued and not yet taken by the peer.
  virtual size_t Buffered() const = 0;
  // Stops (false) or resumes (true) handing bytes up.
  virtual void SetReading(bool on) = 0;
  // Ends the connection: at once (flush false), or once the queued bytes went out within the
  // final deadline given by the stream's options (flush true). The layer's OnClosed follows.
  virtual void Close(const Error& cause, bool flush) = 0;
};

// The bytes-in side (see the top of this file). Loop thread only.
class Layer {
 public:
  virtual ~Layer() = default;
  // First, with the stream below, which stays valid until OnClosed returns. The layer may write
  // (and even close) here.
  virtual void OnStart(Stream& below) = 0;
  // Bytes the peer sent, valid during the call.
  virtual void OnData(std::span<const char> bytes) = 0;
  // The stream's buffer drained (Buffered() fell to 0) after a write had to wait.
  virtual void OnWritable() {}
  // Once, when the connection has ended: the peer's end (ErrEOF()), an error, a write stall, or
  // Close. Nothing is called after it. The Stream may be gone once it returns.
  virtual void OnClosed(const Error& cause) = 0;
};

struct SocketOptions {
  // No progress for this long while bytes wait to go out closes the connection ("i/o timeout").
  Duration writeTimeout = 30 * kSecond;
  // How long queued bytes may take once Close(cause, true) was called.
  Duration finalWriteTimeout = kSecond;
  // The most bytes one readiness event reads before other connections get their turn.
  size_t readChunk = 64 << 10;
};

// A connected non-blocking socket driven by one loop for one layer: the bottom of a stack.
// Created and used on the loop thread; it keeps itself alive until OnClosed has run, then
// calls release (which gives the descriptor back to its owner: the Socket never closes it).
class Socket final : public Stream, public Watcher, public std::enable_shared_from_this<Socket> {
 public:
  // Starts driving fd (already non-blocking) for upper: upper->OnStart, then reading. Errors of
  // epoll_ctl end it at once (OnClosed, then release, both before Start returns). Loop thread.
  static void Start(Loop& loop, int fd, Layer* upper, SocketOptions opts,
                    std::function<void()> release);
  ~Socket() override;

  void Write(std::string_view bytes) override;
  size_t Buffered() const override { return out_.size() - outPos_; }
  void SetReading(bool on) override;
  void Close(const Error& cause, bool flush) override;

  void OnReady(uint32_t events) override;

  Socket(Loop& loop, int fd, Layer* upper, SocketOptions opts, std::function<void()> release);

 private:
  void flush();
  void updateEvents();
  void armStall(SteadyTime from);
  void end(const Error& cause);

  Loop& loop_;
  const int fd_;
  Layer* const upper_;
  const SocketOptions opts_;
  std::function<void()> release_;
  std::shared_ptr<Socket> self_;  // held while the connection runs
  std::string out_;
  size_t outPos_ = 0;
  bool reading_ = true;
  bool closing_ = false;  // Close(cause, true): flushing, then end
  bool ended_ = false;
  bool waitedWrite_ = false;  // a write had to wait: OnWritable is owed
  uint32_t events_ = 0;       // what the epoll set watches for
  bool watched_ = false;      // fd is in the epoll set
  bool peerShut_ = false;     // the peer's half-close was seen while not reading
  Error closeCause_;
  SteadyTime lastProgress_;
  Loop::TimerID stallTimer_ = 0;
};

}  // namespace quelt::event
