/*
 * Implements the real clock, whose timers run on a thread of its own, and a fake one that moves
 * only in Advance. Both keep pending callbacks in a timerQueue under its mutex; a due callback is
 * unlinked under that mutex and run after it is released. Sleep and Ticker use only the Clock
 * interface, so they work on either clock. A Ticker has no thread or timer callback of its own: it
 * works out its ticks inside Wait.
 */
#include "platform/base/clock.h"

#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "platform/base/process.h"

namespace quelt {

using internal::CallbackNode;
using internal::CallbackRegistry;

SteadyTime AddDuration(SteadyTime t, Duration d) {
  using rep = SteadyTime::duration::rep;
  static_assert(std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>);
  rep base = t.time_since_epoch().count();
  rep sum;
  if (__builtin_add_overflow(base, d.Nanoseconds(), &sum)) {
    // A sum can overflow only in the direction of d, so the sign of d picks the end to stop at.
    sum = d.Nanoseconds() > 0 ? std::numeric_limits<rep>::max() : std::numeric_limits<rep>::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

Duration SubSteady(SteadyTime a, SteadyTime b) {
  using rep = SteadyTime::duration::rep;
  rep diff;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    // The wrapped diff is useless here, so the order of a and b decides the end.
    diff = a > b ? std::numeric_limits<rep>::max() : std::numeric_limits<rep>::min();
  }
  return Duration(diff);
}

const Error& ErrTickerStopped() {
  static const Error* err = new Error(errors::Sentinel("ticker stopped"));
  return *err;
}

Error Clock::Sleep(const Context& ctx, Duration d) {
  // Because the sum saturates, a huge d sleeps until the end of the time line instead of wrapping
  // into the past and returning at once.
  return SleepUntil(ctx, AddDuration(SteadyNow(), d));
}

Error Clock::SleepUntil(const Context& ctx, SteadyTime t) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing ever notifies this local cv on purpose, so the condition is constantly false and the
  // wait ends only through ctx or at t.
  auto never = [](void*) { return false; };
  if (internal::waitCore(ctx, lock, cv, never, nullptr, this, t) == internal::WaitOutcome::kDone) {
    return ctx.Err();
  }
  return {};
}

std::unique_ptr<Ticker> Clock::NewTicker(Duration period) {
  if (period <= Duration()) Panic("non-positive interval for NewTicker");
  return std::make_unique<Ticker>(*this, period);
}

namespace {

// Timers ordered by due time, then by registration.
class timerQueue : public CallbackRegistry {
 public:
  using key = std::pair<SteadyTime, uint64_t>;

  // Adds a timer; true when it is the new earliest. Call with mu held.
  bool insertLocked(const std::shared_ptr<CallbackNode>& node) {
    // The counter makes map keys unique, so two timers due at the same time both fit and run in
    // the order they were added.
    node->key = nextKey_++;
    node->linked = true;
    auto it = timers_.emplace(key(node->when, node->key), node).first;
    if (node->waiter) ++waiters_;
    return it == timers_.begin();
  }

  // The earliest timer due at now, unlinked, or null. Call with mu held.
  std::shared_ptr<CallbackNode> popDueLocked(SteadyTime now) {
    if (timers_.empty() || timers_.begin()->first.first > now) return nullptr;
    auto node = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    node->linked = false;
    if (node->waiter) --waiters_;
    return node;
  }

  void unlink(CallbackNode& node) override {
    std::lock_guard<std::mutex> guard(mu);
    // A timer that has already been popped is off the map and no longer counted; going on would
    // lower waiters_ twice. While linked, when and key must not change, since they are how the
    // entry is found.
    if (!node.linked) return;
    node.linked = false;
    timers_.erase(key(node.when, node.key));
    if (node.waiter) --waiters_;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;  // the earliest timer or the waiter count changed
  // Guarded by mu.
  std::map<key, std::shared_ptr<CallbackNode>> timers_;
  uint64_t nextKey_ = 0;
  size_t waiters_ = 0;
};

// The real clock's timers run on one thread, started on first use and never stopped.
class realTimers final : public timerQueue {
 public:
  CallbackRegistration add(SteadyTime t, std::function<void()> fn,
                           const std::shared_ptr<realTimers>& self) {
    auto node = std::make_shared<CallbackNode>(std::move(fn), self);
    node->when = t;
    std::lock_guard<std::mutex> guard(mu);
    if (!started_) {
      started_ = true;
      Go("clock-timer", [self] { self->loop(); });
    }
    // A timer that is not the earliest needs no wake-up: the thread already wakes sooner and looks
    // at the map again.
    if (insertLocked(node)) changed.notify_all();
    return CallbackRegistration(node);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (auto node = popDueLocked(std::chrono::steady_clock::now())) {
        // The callback runs without mu, so it may add or stop timers itself. The node is also
        // released before locking again, because destroying what the callback captured can run
        // arbitrary code.
        lock.unlock();
        node->Run();
        node = nullptr;
        lock.lock();
      } else if (timers_.empty()) {
        changed.wait(lock);
      } else {
        const SteadyTime next = timers_.begin()->first.first;  // the node may go while we wait
        changed.wait_until(lock, next);
      }
    }
  }

  bool started_ = false;  // guarded by mu
};

class realClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime t) override {
    cv.wait_until(lock, t);
  }
  CallbackRegistration AfterFunc(SteadyTime t, std::function<void()> fn) override {
    return timers_->add(t, std::move(fn), timers_);
  }

 private:
  const std::shared_ptr<realTimers> timers_ = std::make_shared<realTimers>();
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new realClock;  // never destroyed: threads may use it until _exit
  return *clock;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(AddDuration(clock.SteadyNow(), period)) {}

Error Ticker::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_) return ErrTickerStopped();
    SteadyTime now = clock_.SteadyNow();
    if (now >= next_) {
      // The tick at next_ is the one kept; those between it and now were dropped.
      int64_t missed = SubSteady(now, next_).Nanoseconds() / period_.Nanoseconds();
      // Stays on the original grid. With period 10, next_ 10 and now 35, missed is 25 / 10 = 2 and
      // next_ becomes 40: this call returns the tick of 10, while 20 and 30 are dropped.
      next_ = AddDuration(next_, period_ * (missed + 1));
      return {};
    }
    // stopped_ alone is not enough: a Stop followed by a Reset before this thread gets the lock
    // back leaves it false. The changed generation still ends the wait, and the loop then reads
    // the new next_.
    uint64_t generation = generation_;
    auto [changed, err] = WaitForUntil(ctx, lock, cv_, clock_, next_,
                                       [&] { return stopped_ || generation_ != generation; });
    if (err) return err;
    (void)changed;  // a tick, a stop or a reset: the loop tells them apart
  }
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> guard(mu_);
  stopped_ = true;
  ++generation_;
  cv_.notify_all();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration()) Panic("non-positive interval for Ticker.Reset");
  std::lock_guard<std::mutex> guard(mu_);
  period_ = period;
  // Counting afresh from now also discards a tick that was due but not yet taken.
  next_ = AddDuration(clock_.SteadyNow(), period);
  stopped_ = false;
  ++generation_;
  cv_.notify_all();
}

// FakeClock

class FakeClock::State final : public timerQueue {
 public:
  // Guarded by mu.
  Duration elapsed;
};

namespace {

// 2020-01-01 00:00:00 UTC, and an arbitrary steady origin far from zero.
constexpr int64_t kFakeStartUnix = 1577836800;
const SteadyTime kFakeSteadyStart = SteadyTime(std::chrono::hours(1000000));

}  // namespace

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> guard(state_->mu);
  return Time::Unix(kFakeStartUnix, 0).Add(state_->elapsed);
}

SteadyTime FakeClock::SteadyNow() {
  std::lock_guard<std::mutex> guard(state_->mu);
  return AddDuration(kFakeSteadyStart, state_->elapsed);
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime t) {
  std::mutex* mu = lock.mutex();
  auto node = std::make_shared<CallbackNode>(
      [mu, &cv] {
        // Taking the caller's mutex closes a gap: the caller holds it from registering the timer
        // until cv.wait releases it, so this notification cannot fall in between and be lost.
        std::lock_guard<std::mutex> guard(*mu);
        cv.notify_all();
      },
      state_);
  node->when = t;
  node->waiter = true;
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    // Checked under the same lock as the insertion, so an Advance either comes first and is seen
    // here, or comes later and finds the timer.
    if (t <= AddDuration(kFakeSteadyStart, state_->elapsed)) return;
    state_->insertLocked(node);
    state_->changed.notify_all();
  }
  // The wake-up may come from someone else's notify with the timer still pending. Its callback
  // refers to the caller's mutex and cv, so it is stopped before returning.
  cv.wait(lock);
  (void)internal::stopDroppingLock(*node, lock);
}

CallbackRegistration FakeClock::AfterFunc(SteadyTime t, std::function<void()> fn) {
  auto node = std::make_shared<CallbackNode>(std::move(fn), state_);
  node->when = t;
  bool due;
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    due = t <= AddDuration(kFakeSteadyStart, state_->elapsed);
    if (!due) state_->insertLocked(node);
  }
  // Already due: run on a new thread, since fn may need a lock that the caller holds.
  if (due) Go("clock-func", [node] { node->Run(); });
  return CallbackRegistration(node);
}

void FakeClock::Advance(Duration d) {
  if (d < Duration()) Panic("FakeClock.Advance: negative duration");
  std::unique_lock<std::mutex> lock(state_->mu);
  // Time moves before the callbacks run, so they already read the new time.
  state_->elapsed += d;
  SteadyTime now = AddDuration(kFakeSteadyStart, state_->elapsed);
  while (auto node = state_->popDueLocked(now)) {
    // WaitUntil locks the caller's mutex first and the state's second, while its callback locks
    // the caller's. Holding the state's mutex during Run would reverse that order and could
    // deadlock.
    lock.unlock();
    node->Run();
    node = nullptr;
    lock.lock();
  }
  state_->changed.notify_all();
}

void FakeClock::BlockUntilWaiters(size_t n) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Only nodes marked as waiter by WaitUntil count; plain AfterFunc timers do not.
  state_->changed.wait(lock, [&] { return state_->waiters_ >= n; });
}

size_t FakeClock::Waiters() {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->waiters_;
}

}  // namespace quelt
