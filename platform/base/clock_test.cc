/*
 * Checks the fake and the real clock, with the timers, tickers and context-bound sleeps built on
 * them. Most fake-clock tests that block share one pattern: a helper thread enters Sleep or Wait,
 * BlockUntilWaiters(1) holds the test until the clock counts it, and Advance then moves time.
 * Without that handshake the advance could come first, and the sleeper would measure its whole
 * wait from the later time. What a helper thread writes to err is read after Join, which orders
 * the write before the read. Elapsed real time is checked against lower bounds or very loose upper
 * ones, so a slow machine does not fail a test.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "platform/base/process.h"

namespace quelt {

namespace {

using std::chrono::steady_clock;

TEST(FakeClock, StartsAt2020AndMovesOnlyOnAdvance) {
  FakeClock clock;
  EXPECT_EQ("2020-01-01T00:00:00Z", clock.Now().FormatRFC3339Nano());
  SteadyTime start = clock.SteadyNow();
  EXPECT_EQ(start, clock.SteadyNow());
  clock.Advance(1500 * kMillisecond);
  // Wall and steady time must move by the same step. The fraction prints without trailing zeros:
  // 1500 ms gives 01.5.
  EXPECT_EQ("2020-01-01T00:00:01.5Z", clock.Now().FormatRFC3339Nano());
  EXPECT_EQ(1500 * kMillisecond, SubSteady(clock.SteadyNow(), start));
  EXPECT_THROW(clock.Advance(-kNanosecond), PanicError);
}

TEST(FakeClock, SleepEndsWhenItsTimeHasCome) {
  FakeClock clock;
  // Preset to a non-null error, so that the null checked below must have come from Sleep.
  Error err = errors::New("not returned");
  Thread sleeper([&] { err = clock.Sleep(Background(), 10 * kSecond); });
  clock.BlockUntilWaiters(1);
  clock.Advance(9 * kSecond);
  EXPECT_EQ(1u, clock.Waiters()) << "woken a second early";
  clock.Advance(kSecond);
  sleeper.Join();
  EXPECT_FALSE(err);
  EXPECT_EQ(0u, clock.Waiters());
}

TEST(FakeClock, AfterFunc) {
  FakeClock clock;
  int runs = 0, stoppedRuns = 0;
  CallbackRegistration reg =
      clock.AfterFunc(AddDuration(clock.SteadyNow(), kSecond), [&] { ++runs; });
  CallbackRegistration stopped =
      clock.AfterFunc(AddDuration(clock.SteadyNow(), kSecond), [&] { ++stoppedRuns; });
  EXPECT_EQ(0u, clock.Waiters()) << "a timer is not a waiting thread";
  EXPECT_TRUE(stopped.Stop());
  // 999 ms + 1 ms lands exactly on the deadline, so the timer must fire at its time and not just
  // after it. runs is a plain int read right after Advance, which therefore has to finish due
  // callbacks before it returns.
  clock.Advance(999 * kMillisecond);
  EXPECT_EQ(0, runs);
  clock.Advance(kMillisecond);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0, stoppedRuns);
  EXPECT_FALSE(reg.Stop());

  // A time that has come already: it runs on another thread, never inside AfterFunc.
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  // Held across AfterFunc on purpose: a callback run inside that call would lock a mutex this
  // thread already owns. wait_for releases it so that the other thread can get in.
  std::unique_lock<std::mutex> lock(mu);
  CallbackRegistration past = clock.AfterFunc(clock.SteadyNow(), [&] {
    std::lock_guard<std::mutex> guard(mu);
    ran = true;
    cv.notify_all();
  });
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
}

TEST(Clock, SleepEndsEarlyWithTheContext) {
  // A cancel wakes an hour's sleep on either clock.
  FakeClock fake;
  // The cast gives both elements one type, which the braced list needs.
  for (Clock* clock : {static_cast<Clock*>(&fake), &RealClock()}) {
    auto [ctx, cancel] = WithCancel(Background());
    Error err;
    auto start = steady_clock::now();
    // ctx is a structured binding, which not every compiler lets a lambda capture by reference, so
    // the thread takes its own copy of the handle. Copies share one state.
    Thread sleeper([&, ctx = ctx] { err = clock->Sleep(ctx, kHour); });
    // On the real clock the cancel may come before the sleep has begun; the result must be the
    // same in either order.
    if (clock == &fake) fake.BlockUntilWaiters(1);
    cancel();
    sleeper.Join();
    EXPECT_EQ(Canceled(), err);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  }

  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), clock, 3 * kSecond);
  Error err;
  Thread sleeper([&, ctx = ctx] { err = clock.Sleep(ctx, kMinute); });
  clock.BlockUntilWaiters(1);
  // The 3 s deadline comes before the 60 s sleep is over, and moving the clock is enough to end
  // it: nobody calls cancel.
  clock.Advance(3 * kSecond);
  sleeper.Join();
  EXPECT_EQ(DeadlineExceeded(), err);
}

TEST(Clock, RealSleep) {
  auto start = steady_clock::now();
  EXPECT_FALSE(RealClock().Sleep(Background(), 20 * kMillisecond));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));
  // A negative duration and a time at the clock's epoch are both past, so each call returns null
  // without waiting.
  EXPECT_FALSE(RealClock().Sleep(Background(), -kSecond));
  EXPECT_FALSE(RealClock().SleepUntil(Background(), SteadyTime()));
}

TEST(Clock, AddDurationSaturates) {
  SteadyTime now = RealClock().SteadyNow();
  EXPECT_EQ(SteadyTime::max(), AddDuration(now, Duration(std::numeric_limits<int64_t>::max())));
  EXPECT_EQ(SteadyTime::min(), AddDuration(SteadyTime::min(), -kSecond));
  EXPECT_EQ(now + std::chrono::seconds(1), AddDuration(now, kSecond));
  // The span from min() to max() is about twice what a signed 64-bit count holds, so the
  // difference has to clamp as well.
  EXPECT_EQ(Duration(std::numeric_limits<int64_t>::max()),
            SubSteady(SteadyTime::max(), SteadyTime::min()));
}

TEST(Ticker, TicksEveryPeriod) {
  FakeClock clock;
  auto ticker = clock.NewTicker(5 * kSecond);
  for (int i = 0; i < 3; i++) {
    Error err = errors::New("not returned");
    Thread waiter([&] { err = ticker->Wait(Background()); });
    clock.BlockUntilWaiters(1);
    // Each round starts on a boundary (0, 5, 10 s), so this stops one second short of the next, at
    // 4, 9 and 14 s.
    clock.Advance(4 * kSecond);
    EXPECT_EQ(1u, clock.Waiters()) << "ticked early";
    clock.Advance(kSecond);
    waiter.Join();
    EXPECT_FALSE(err);
  }
}

TEST(Ticker, KeepsOneMissedTick) {
  FakeClock clock;
  auto ticker = clock.NewTicker(5 * kSecond);
  clock.Advance(17 * kSecond);  // ticks at 5, 10 and 15 came while nobody waited
  EXPECT_FALSE(ticker->Wait(Background())) << "the kept tick returns at once";

  Error err = errors::New("not returned");
  Thread waiter([&] { err = ticker->Wait(Background()); });
  clock.BlockUntilWaiters(1);
  // 17 + 2 = 19 s. Boundaries stay on multiples of 5 s from the start; counting a period from the
  // last Wait would give 22 s.
  clock.Advance(2 * kSecond);
  EXPECT_EQ(1u, clock.Waiters()) << "the ticks at 10 and 15 were not dropped";
  clock.Advance(kSecond);  // 20 s: the next boundary
  waiter.Join();
  EXPECT_FALSE(err);
}

TEST(Ticker, StopWakesAWaiter) {
  FakeClock clock;
  auto ticker = clock.NewTicker(kSecond);
  Error err;
  Thread waiter([&] { err = ticker->Wait(Background()); });
  clock.BlockUntilWaiters(1);
  ticker->Stop();
  waiter.Join();
  EXPECT_EQ(ErrTickerStopped(), err);
  EXPECT_EQ("ticker stopped", err.Message());
  // Sixty periods pass, yet a stopped ticker collects no tick from them.
  clock.Advance(kMinute);
  EXPECT_EQ(ErrTickerStopped(), ticker->Wait(Background()));

  // Reset revives a stopped ticker, with the new period counted from now. err still holds the stop
  // error, so the null below proves that this Wait succeeded.
  ticker->Reset(2 * kSecond);
  Thread again([&] { err = ticker->Wait(Background()); });
  clock.BlockUntilWaiters(1);
  clock.Advance(2 * kSecond);
  again.Join();
  EXPECT_FALSE(err);
}

TEST(Ticker, ContextEndsAWait) {
  FakeClock clock;
  auto ticker = clock.NewTicker(kHour);
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  Thread waiter([&, ctx = ctx] { err = ticker->Wait(ctx); });
  clock.BlockUntilWaiters(1);
  cancel();
  waiter.Join();
  EXPECT_EQ(Canceled(), err);
}

TEST(Ticker, RealClock) {
  auto start = steady_clock::now();
  auto ticker = RealClock().NewTicker(10 * kMillisecond);
  EXPECT_FALSE(ticker->Wait(Background()));
  // start was read before the ticker existed, so the second tick cannot be due before 2 * 10 ms.
  EXPECT_FALSE(ticker->Wait(Background()));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Ticker, PeriodMustBePositive) {
  FakeClock clock;
  // Zero is tried on creation and a negative period on Reset: neither has a next boundary ahead of
  // now.
  EXPECT_THROW(clock.NewTicker(Duration()), PanicError);
  auto ticker = clock.NewTicker(kSecond);
  EXPECT_THROW(ticker->Reset(-kSecond), PanicError);
}

}  // namespace
}  // namespace quelt
