#pragma once

// Clock: wall time, steady time, sleeping and tickers under a Context, behind one interface so
// that tests drive time with a FakeClock. All methods are safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt {

class Ticker;

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock.
  virtual Time Now() = 0;
  // The monotonic clock; the only time line deadlines and sleeps are measured on.
  virtual SteadyTime SteadyNow() = 0;

  // Waits on cv, whose mutex lock holds, until cv is notified or this clock reaches t. May
  // return early (as condition_variable::wait does): callers check their condition in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime t) = 0;
  // Runs fn once when this clock reaches t, on a thread of the clock's (never on the calling
  // thread). fn must not block for long and must not throw.
  [[nodiscard]] virtual CallbackRegistration AfterFunc(SteadyTime t, std::function<void()> fn) = 0;

  // Null after the full time d (at once when d <= 0); ctx.Err() when ctx is done first.
  Error Sleep(const Context& ctx, Duration d);
  // As Sleep, until this clock reaches t.
  Error SleepUntil(const Context& ctx, SteadyTime t);
  // A ticker with the given period, its first tick one period from now. Panics when period is
  // not positive.
  std::unique_ptr<Ticker> NewTicker(Duration period);
};

// The process-wide real clock: std::chrono::steady_clock, the system wall clock, and one timer
// thread started on the first AfterFunc. Never destroyed.
Clock& RealClock();

// t + d without overflow (saturated at the ends of the time line).
SteadyTime AddDuration(SteadyTime t, Duration d);
// a - b as a Duration, saturated.
Duration SubSteady(SteadyTime a, SteadyTime b);

// The error of Ticker::Wait on a stopped ticker, "ticker stopped". Compare by identity.
const Error& ErrTickerStopped();

// Periodic ticks at start + k * period. Like a channel of capacity one, it keeps at most one
// tick that nobody waited for: after a consumer was busy through several periods, one Wait
// returns at once and the next waits for the next period boundary. Wait, Stop and Reset are safe
// from any thread; destroy the ticker only when no Wait is running.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() = default;

  // Blocks until the next tick (null), until ctx is done (ctx.Err()), or until the ticker is
  // stopped (ErrTickerStopped(), also for every Wait after Stop).
  Error Wait(const Context& ctx);
  // No more ticks; a blocked Wait returns ErrTickerStopped(). Idempotent.
  void Stop();
  // Restarts the ticker (also a stopped one) with a new period, the next tick one period from
  // now; a tick kept for the consumer is dropped. Panics when period is not positive.
  void Reset(Duration period);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  Duration period_;
  SteadyTime next_;
  bool stopped_ = false;
  uint64_t generation_ = 0;  // changes on Stop and Reset, to wake a Wait
};

// A clock for tests: time moves only when Advance is called. It starts at the wall time
// 2020-01-01 00:00:00 UTC and at a fixed steady time of its own. Advance runs the timers that
// fall due (on the advancing thread) and wakes sleepers, tickers and context-deadline waits whose
// time has come. Non-copyable; destroy it only after everything that uses it has stopped.
class FakeClock final : public Clock {
 public:
  FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() override;

  Time Now() override;
  SteadyTime SteadyNow() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime t) override;
  [[nodiscard]] CallbackRegistration AfterFunc(SteadyTime t, std::function<void()> fn) override;

  // Moves both time lines forward by d (d >= 0, else a panic) and runs what fell due.
  void Advance(Duration d);
  // Blocks until at least n threads wait on this clock (in Sleep, Ticker::Wait, or a WaitFor
  // whose context has a deadline on this clock), so that a test advances only once a worker is
  // asleep.
  void BlockUntilWaiters(size_t n);
  // The number of threads waiting on this clock now.
  size_t Waiters();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace quelt
