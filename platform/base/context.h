#pragma once

// Context: a cancellation token with an optional deadline, passed to every operation that may
// block. A Context is a cheap, copyable handle; all its methods are safe from any thread.
//
// Deadlines are passive: no thread watches them. Err() compares the deadline with the steady time
// of the Clock the context was made with, and whoever waits (WaitFor, Clock::Sleep, Chan) waits
// at most until the deadline. Only a context with AfterDone callbacks arms a timer on its clock,
// so that the callbacks also run when the deadline passes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt {

class Clock;

// A point on a Clock's steady (monotonic) time line. For the real clock it is
// std::chrono::steady_clock's own time; a FakeClock keeps a time line of its own, so steady
// times from different clocks must not be mixed.
using SteadyTime = std::chrono::steady_clock::time_point;

// The error of a cancelled context, "context canceled". Compare by identity.
const Error& Canceled();
// The error of a context whose deadline passed, "context deadline exceeded". Compare by
// identity.
const Error& DeadlineExceeded();

namespace internal {

class ContextState;

// Where a CallbackNode is registered (a context, a clock's timers).
class CallbackRegistry {
 public:
  virtual ~CallbackRegistry() = default;
  // Removes a node that was stopped before it ran.
  virtual void unlink(class CallbackNode& node) = 0;
};

// One function registered to run at most once. Run and TryStop race safely: exactly one wins.
class CallbackNode {
 public:
  enum class StopResult { kStopped, kFinished, kRunning };

  CallbackNode(std::function<void()> fn, std::weak_ptr<CallbackRegistry> registry)
      : fn_(std::move(fn)), registry_(std::move(registry)) {}

  // Runs the function unless it was stopped or has run. Called without any registry lock.
  void Run();
  // Prevents the function from running if it has not started, and unlinks the node.
  // kRunning: it is running on another thread right now.
  StopResult TryStop();
  // Waits until a running function has returned.
  void WaitFinished();
  // Whether this thread is inside the function right now.
  bool RunningHere() const;

  // Guarded by the registry's own mutex.
  SteadyTime when{};
  uint64_t key = 0;
  bool linked = false;
  bool waiter = false;

 private:
  static constexpr int kPending = 0, kRunningState = 1, kDone = 2, kStoppedState = 3;
  std::atomic<int> state_{kPending};
  std::function<void()> fn_;
  const std::weak_ptr<CallbackRegistry> registry_;
};

// Stops node, which wakes a waiter on lock's mutex. Returns true when the node's function was
// running on another thread, in which case the lock was released until it returned.
bool stopDroppingLock(CallbackNode& node, std::unique_lock<std::mutex>& lock);

}  // namespace internal

// A function registered to run once (Context::AfterDone, Clock::AfterFunc). Destroying the
// registration stops it. Movable, not copyable, not itself thread-safe (one owner).
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  explicit CallbackRegistration(std::shared_ptr<internal::CallbackNode> node)
      : node_(std::move(node)) {}
  CallbackRegistration(CallbackRegistration&& other) noexcept = default;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration() { (void)Stop(); }

  // Unregisters the function. True when this prevented it from running; false when it already
  // ran, or is running on another thread (Stop then waits until it has returned, so it must not
  // be called while holding a lock the function takes), or was stopped before. Called from inside
  // the function itself, it returns false at once.
  bool Stop();

  // Gives up the registration without stopping the function.
  std::shared_ptr<internal::CallbackNode> Release() { return std::move(node_); }

 private:
  std::shared_ptr<internal::CallbackNode> node_;
};

// A cancellation token. Default-constructed it is the background context: never done, no
// deadline. A context is done when it is cancelled, when its deadline passes, or when its parent
// is done; the first cause is the one its Err reports from then on.
class Context {
 public:
  Context() = default;

  // Null while the context is live; then Canceled() or DeadlineExceeded().
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The deadline, on the steady time line of DeadlineClock(): the earliest of the chain of
  // parents on that clock. (A parent's deadline on another clock still ends this context.)
  std::optional<SteadyTime> Deadline() const;
  // The clock the deadline is measured on; the real clock when there is no deadline.
  Clock& DeadlineClock() const;

  // Runs fn once when the context becomes done: on the thread that cancels it (or its parent),
  // on the clock's timer thread when the deadline passes, or at once on this thread when the
  // context is done already. fn must not block for long and must not throw; it never runs for
  // the background context. The returned registration stops fn when destroyed.
  [[nodiscard]] CallbackRegistration AfterDone(std::function<void()> fn) const;

  // For the waiting machinery in this folder.
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  const std::shared_ptr<internal::ContextState>& State() const { return state_; }

 private:
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels its context (and the context's children) with Canceled(). Idempotent, safe from any
// thread. Calling it also releases what the context holds in its parent, so call it once the
// work is finished even when nothing is to be cancelled.
using CancelFunc = std::function<void()>;

Context Background();

// A child of parent, done when parent is, or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of parent that is also done at deadline (the earlier of deadline and parent's own
// deadline counts) on the real clock, or on the given clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            SteadyTime deadline);
// WithDeadline at the clock's steady now plus timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout);

namespace internal {

enum class WaitOutcome { kReady, kDone, kTimeout };

// The waiting loop behind WaitFor and WaitForUntil. pred is called with the lock held.
WaitOutcome waitCore(const Context& ctx, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& cv, bool (*pred)(void*), void* predArg, Clock* clock,
                     SteadyTime until);

}  // namespace internal

// Waits, with lock held on entry and on return, until pred() is true (returns null) or ctx is
// done (returns ctx.Err()). cv must be notified, under lock's mutex, by whoever makes pred true.
// A cancellation wakes the wait at once; a deadline ends it at the deadline. pred is checked
// first, so a true pred wins over a done context.
template <class Pred>
Error WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              Pred pred) {
  auto call = [](void* p) -> bool { return (*static_cast<Pred*>(p))(); };
  if (internal::waitCore(ctx, lock, cv, call, &pred, nullptr, SteadyTime()) ==
      internal::WaitOutcome::kReady) {
    return {};
  }
  return ctx.Err();
}

// As WaitFor, and also ends when clock reaches until: {true, null} when pred() became true,
// {false, null} at until, {false, ctx.Err()} when ctx is done.
template <class Pred>
Result<bool> WaitForUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                          std::condition_variable& cv, Clock& clock, SteadyTime until, Pred pred) {
  auto call = [](void* p) -> bool { return (*static_cast<Pred*>(p))(); };
  switch (internal::waitCore(ctx, lock, cv, call, &pred, &clock, until)) {
    case internal::WaitOutcome::kReady:
      return {true, {}};
    case internal::WaitOutcome::kTimeout:
      return {false, {}};
    case internal::WaitOutcome::kDone:
      break;
  }
  return {false, ctx.Err()};
}

}  // namespace quelt
