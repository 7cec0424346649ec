/*
 * Exercises contexts from creation to end: cancellation passing from parent to child, deadlines,
 * callbacks registered with AfterDone, and condition-variable waits that a context can cut short.
 * Most deadline tests run on a FakeClock moved by hand, so expiry falls on an exact nanosecond; a
 * few use short real timeouts to cover the real clock. Where threads are involved, Latch and
 * Waiter hold the test back until the other thread has reached a known point, and only then does
 * the test cancel, advance the clock or release it. Every failure is compared with the Canceled or
 * DeadlineExceeded sentinel, and a null Error means the context is still live or the wait
 * succeeded.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/process.h"

namespace quelt {

namespace {

using std::chrono::steady_clock;

// A one-shot flag that a test can wait on with a generous real-time bound.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor10s() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate makes a Set that came before this call count, and filters spurious wakeups.
    // The result is false only if ten seconds pass with the flag still unset.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(Context, Sentinels) {
  EXPECT_EQ("context canceled", Canceled().Message());
  EXPECT_EQ("context deadline exceeded", DeadlineExceeded().Message());
  // Errors compare by identity, not by text, so this holds only if both calls hand out the same
  // underlying error object.
  EXPECT_EQ(Canceled(), Canceled());
  EXPECT_FALSE(Canceled() == DeadlineExceeded());
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(&RealClock(), &bg.DeadlineClock());
  bool ran = false;
  CallbackRegistration reg = bg.AfterDone([&] { ran = true; });
  // Stop returns true when it kept the callback from running, which must be so here because the
  // background context never ends.
  EXPECT_TRUE(reg.Stop());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(root);
  Context grandchild;
  {
    // The middle context's own handles go away; its child must still hear the root.
    auto [middle, cancelMiddle] = WithCancel(root);
    // Keeping only the context drops the cancel function, so the later cancelRoot is what ends
    // grandchild.
    grandchild = WithCancel(middle).first;
  }
  auto [sibling, cancelSibling] = WithCancel(root);

  cancelChild();
  EXPECT_EQ(Canceled(), child.Err());
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());
  EXPECT_FALSE(grandchild.Err());

  cancelRoot();
  cancelRoot();  // idempotent
  EXPECT_EQ(Canceled(), root.Err());
  EXPECT_EQ(Canceled(), sibling.Err());
  EXPECT_EQ(Canceled(), grandchild.Err());
  EXPECT_TRUE(grandchild.Done());

  auto [late, cancelLate] = WithCancel(root);
  EXPECT_EQ(Canceled(), late.Err()) << "a child of a done parent is born done";
}

TEST(Context, DeadlinesOnFakeClock) {
  FakeClock clock;
  const SteadyTime start = clock.SteadyNow();
  auto [parent, cancelParent] = WithTimeout(Background(), clock, 5 * kSecond);
  // A child cannot outlive its parent: it asks for 10 s, but the parent's 5 s is the deadline it
  // reports.
  auto [later, cancelLater] = WithTimeout(parent, clock, 10 * kSecond);
  auto [earlier, cancelEarlier] = WithTimeout(parent, clock, 2 * kSecond);
  auto [inherits, cancelInherits] = WithCancel(parent);

  struct Case {
    const char* name;
    Context ctx;
    Duration deadline;
  };
  std::vector<Case> cases = {{"parent", parent, 5 * kSecond},
                             {"later child keeps the parent's", later, 5 * kSecond},
                             {"earlier child", earlier, 2 * kSecond},
                             {"cancel child", inherits, 5 * kSecond}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.ctx.Deadline());
    EXPECT_EQ(c.deadline, SubSteady(*c.ctx.Deadline(), start));
    EXPECT_EQ(&clock, &c.ctx.DeadlineClock());
    EXPECT_FALSE(c.ctx.Err());
  }

  clock.Advance(2 * kSecond);
  EXPECT_EQ(DeadlineExceeded(), earlier.Err());
  EXPECT_FALSE(parent.Err());
  // The clock now stands at 2 s + 3 s - 1 ns, one nanosecond short of the 5 s deadline. The next
  // step lands exactly on it, which already counts as expired.
  clock.Advance(3 * kSecond - kNanosecond);
  EXPECT_FALSE(later.Err());
  clock.Advance(kNanosecond);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeadlineExceeded(), c.ctx.Err());
  }
  cancelParent();
  EXPECT_EQ(DeadlineExceeded(), parent.Err()) << "the first cause stays";
}

TEST(Context, RealClockDeadline) {
  // A negative timeout puts the deadline in the past, so the context must be done on return, with
  // no wait for a timer.
  auto [ctx, cancel] = WithTimeout(Background(), -kSecond);
  EXPECT_EQ(DeadlineExceeded(), ctx.Err());
  // The longest Duration, about 292 years. Adding it to the current time must not wrap into the
  // past, or the context would be born expired.
  auto [far, cancelFar] = WithTimeout(Background(), Duration(INT64_MAX));
  EXPECT_FALSE(far.Err());
  EXPECT_EQ(&RealClock(), &far.DeadlineClock());
}

TEST(Context, AfterDoneRunsOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  CallbackRegistration reg = ctx.AfterDone([&] { ++runs; });
  int stoppedRuns = 0;
  CallbackRegistration stopped = ctx.AfterDone([&] { ++stoppedRuns; });
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  // The plain int is read straight after cancel, so this relies on cancel running the callbacks
  // before it returns.
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0, stoppedRuns);
  EXPECT_FALSE(reg.Stop()) << "it already ran";

  int late = 0;
  CallbackRegistration lateReg = ctx.AfterDone([&] { ++late; });
  EXPECT_EQ(1, late) << "registered on a done context, it runs at once";
}

TEST(Context, AfterDoneReleasesWhatItHolds) {
  auto [ctx, cancel] = WithCancel(Background());
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 100; i++) {
    // Nothing calls Stop here; reg going out of scope at the end of each pass must drop the
    // callback. If the context kept them all, the count below would be 101.
    CallbackRegistration reg = ctx.AfterDone([token] {});
  }
  EXPECT_EQ(1, token.use_count()) << "stopped callbacks are not kept by a long-lived context";
  // This reg is still alive at the check below, so neither it nor the context may hold on to the
  // closure once it has run.
  CallbackRegistration reg = ctx.AfterDone([token] {});
  cancel();
  EXPECT_EQ(1, token.use_count()) << "a callback that ran is not kept either";
}

TEST(Context, AfterDoneCanStopItself) {
  auto [ctx, cancel] = WithCancel(Background());
  CallbackRegistration reg;
  bool stopResult = true;
  // Stop normally waits for a running callback, so a call from inside that callback must be
  // recognised, or it would wait for itself forever. It returns false because the callback has
  // already started.
  reg = ctx.AfterDone([&] { stopResult = reg.Stop(); });
  cancel();
  EXPECT_FALSE(stopResult);
}

TEST(Context, StopWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Background());
  Latch started, release;
  std::atomic<bool> finished{false};
  CallbackRegistration reg = ctx.AfterDone([&] {
    started.Set();
    EXPECT_TRUE(release.WaitFor10s());
    finished = true;
  });
  // The callback runs inside cancel and blocks on release, so cancelling on the test's own thread
  // would stall before release could be set.
  Thread canceller([cancel = cancel] { cancel(); });
  // The stopper may start only once the callback is running; an earlier Stop could prevent it and
  // return true.
  ASSERT_TRUE(started.WaitFor10s());
  Thread stopper([&] {
    EXPECT_FALSE(reg.Stop());
    EXPECT_TRUE(finished) << "Stop returned while the callback was still running";
  });
  // This may happen before or after the stopper enters Stop. In both orders Stop must return
  // false, and only after finished is set.
  release.Set();
  stopper.Join();
  canceller.Join();
}

TEST(Context, AfterDoneAtDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), clock, kMinute);
  auto [child, cancelChild] = WithCancel(ctx);
  int runs = 0, childRuns = 0;
  CallbackRegistration reg = ctx.AfterDone([&] { ++runs; });
  CallbackRegistration childReg = child.AfterDone([&] { ++childRuns; });
  clock.Advance(kMinute - kNanosecond);
  EXPECT_EQ(0, runs);
  clock.Advance(kNanosecond);
  // Read right after Advance, so callbacks due at the new time must have run by the time Advance
  // returns. The child has no timeout of its own and ends through its parent.
  EXPECT_EQ(1, runs);
  EXPECT_EQ(1, childRuns);
  EXPECT_EQ(DeadlineExceeded(), child.Err());

  // A deadline that passed before anyone registered: fn runs at once.
  auto [passed, cancelPassed] = WithTimeout(Background(), clock, kSecond);
  clock.Advance(kSecond);
  int passedRuns = 0;
  CallbackRegistration passedReg = passed.AfterDone([&] { ++passedRuns; });
  EXPECT_EQ(1, passedRuns);

  // On the real clock, the timer thread runs it.
  auto [real, cancelReal] = WithTimeout(Background(), 10 * kMillisecond);
  Latch done;
  CallbackRegistration realReg = real.AfterDone([&] { done.Set(); });
  EXPECT_TRUE(done.WaitFor10s());
  EXPECT_EQ(DeadlineExceeded(), real.Err());
}

// Waits in WaitFor on another thread with a predicate that never holds; the tests make the
// context end.
class Waiter {
 public:
  explicit Waiter(Context ctx)
      : thread_([this, ctx] {
          std::unique_lock<std::mutex> lock(mu_);
          Error err = WaitFor(ctx, lock, cv_, [&] {
            // The count is announced on a condition variable of its own, so that it does not wake
            // the wait on cv_ under test.
            ++predCalls_;
            predCalled_.notify_all();
            return ready_;
          });
          result_ = err;
        }) {}

  // Returns once the waiter is inside its condition variable's wait.
  void BlockUntilWaiting() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, so getting mu_ back after the second call means WaitFor
    // has released it to block. This relies on WaitFor checking the predicate at least twice
    // before it settles into the wait.
    predCalled_.wait(lock, [&] { return predCalls_ >= 2; });
  }
  void MakeReady() {
    std::lock_guard<std::mutex> guard(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  Error Join() {
    thread_.Join();
    // No lock is needed: joining the thread orders its write to result_ before this read.
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable predCalled_;
  int predCalls_ = 0;
  bool ready_ = false;
  Error result_;
  // Declared last so that the mutex, condition variables and flags are constructed before the
  // thread that uses them starts.
  Thread thread_;
};

TEST(WaitFor, CancelWakesAWaiter) {
  // The hour is far beyond the ten-second bound below, so a prompt return can only come from the
  // cancel.
  auto [ctx, cancel] = WithTimeout(Background(), kHour);
  Waiter w(ctx);
  w.BlockUntilWaiting();
  auto start = steady_clock::now();
  cancel();
  EXPECT_EQ(Canceled(), w.Join());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(WaitFor, ManyWaitersWakeOnOneCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 8; i++) {
    // Half wait on children, which the parent's cancel reaches.
    waiters.push_back(std::make_unique<Waiter>(i % 2 ? WithCancel(ctx).first : ctx));
  }
  // All eight must be blocked before the single cancel, so that it has to wake each of them.
  for (auto& w : waiters) w->BlockUntilWaiting();
  cancel();
  for (auto& w : waiters) EXPECT_EQ(Canceled(), w->Join());
}

TEST(WaitFor, PredicateWins) {
  auto [ctx, cancel] = WithCancel(Background());
  Waiter w(ctx);
  w.BlockUntilWaiting();
  w.MakeReady();
  EXPECT_FALSE(w.Join());

  cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(WaitFor(ctx, lock, cv, [] { return true; })) << "true at once beats a done context";
  EXPECT_EQ(Canceled(), WaitFor(ctx, lock, cv, [] { return false; }));
  // As with a plain condition-variable wait, the caller gets its lock back held, even when the
  // context ended the wait.
  EXPECT_TRUE(lock.owns_lock());
}

TEST(WaitFor, DeadlineOnFakeClockEndsTheWait) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), clock, 5 * kSecond);
  Waiter w(ctx);
  // Waits until the waiter is registered with the fake clock, so that Advance finds it there.
  clock.BlockUntilWaiters(1);
  clock.Advance(4 * kSecond);
  EXPECT_EQ(1u, clock.Waiters()) << "woken before its deadline";
  clock.Advance(kSecond);
  EXPECT_EQ(DeadlineExceeded(), w.Join());
}

TEST(WaitFor, DeadlineOnRealClockEndsTheWait) {
  auto start = steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond);
  Waiter w(ctx);
  EXPECT_EQ(DeadlineExceeded(), w.Join());
  // start was taken before the context was made, so a shorter time would mean the deadline fired
  // early.
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(WaitFor, DeadlineOnAnotherClockThanTheWait) {
  // A real-time deadline ends a wait on the fake clock (through the context's timer)...
  FakeClock clock;
  auto [real, cancelReal] = WithTimeout(Background(), 20 * kMillisecond);
  // Nobody advances the fake clock, so the hour never passes and only the real 20 ms deadline can
  // end the sleep.
  EXPECT_EQ(DeadlineExceeded(), clock.Sleep(real, kHour));

  // ...and a child deadline on the fake clock does not hide the parent's real one.
  auto [parent, cancelParent] = WithTimeout(Background(), 20 * kMillisecond);
  auto [child, cancelChild] = WithTimeout(parent, clock, kHour);
  EXPECT_EQ(&clock, &child.DeadlineClock());
  Waiter w(child);
  EXPECT_EQ(DeadlineExceeded(), w.Join());
}

TEST(WaitForUntil, Outcomes) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);

  // The time limit is already reached, yet a predicate that holds still wins.
  auto [ready, err1] =
      WaitForUntil(Background(), lock, cv, clock, clock.SteadyNow(), [] { return true; });
  EXPECT_TRUE(ready);
  EXPECT_FALSE(err1);

  auto [timedOut, err2] =
      WaitForUntil(Background(), lock, cv, RealClock(),
                   AddDuration(RealClock().SteadyNow(), kMillisecond), [] { return false; });
  EXPECT_FALSE(timedOut);
  // Reaching the time limit is not an error: value is false and err stays null, which tells it
  // apart from a context that ended.
  EXPECT_FALSE(err2);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [done, err3] = WaitForUntil(ctx, lock, cv, clock, AddDuration(clock.SteadyNow(), kHour),
                                   [] { return false; });
  EXPECT_FALSE(done);
  EXPECT_EQ(Canceled(), err3);
}

TEST(WaitForUntil, TheEarlierOfUntilAndDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), clock, 10 * kSecond);
  struct Case {
    Duration until;
    bool deadlineFirst;
  };
  for (Case c : {Case{3 * kSecond, false}, Case{30 * kSecond, true}}) {
    SCOPED_TRACE(c.until.String());
    Result<bool> got;
    // Fixed before the thread starts, so the later Advance cannot shift it.
    SteadyTime until = AddDuration(clock.SteadyNow(), c.until);
    Thread t([&, &ctx = ctx] {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      got = WaitForUntil(ctx, lock, cv, clock, until, [] { return false; });
    });
    clock.BlockUntilWaiters(1);
    // Both cases share one clock and context. The first moves it to 3 s, short of the 10 s
    // deadline; the second sets until to 33 s and moves the clock to 13 s, past the deadline but
    // not past until.
    clock.Advance(c.deadlineFirst ? 10 * kSecond : c.until);
    t.Join();
    EXPECT_FALSE(got.value);
    EXPECT_EQ(c.deadlineFirst ? DeadlineExceeded() : Error(), got.err);
  }
}

TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; round++) {
    auto [root, cancelRoot] = WithCancel(Background());
    std::atomic<int> ran{0};
    std::vector<Thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, root = root] {
        for (int j = 0; j < 50; j++) {
          auto [child, cancelChild] = WithCancel(root);
          CallbackRegistration reg = child.AfterDone([&] { ++ran; });
          // Odd passes cancel their own child; even ones leave it to the racing root cancel or to
          // reg going out of scope, so the final value of ran depends on timing.
          if (j % 2) cancelChild();
        }
      });
    }
    Thread canceller([cancelRoot = cancelRoot] { cancelRoot(); });
    for (auto& t : threads) t.Join();
    canceller.Join();
    EXPECT_EQ(Canceled(), root.Err());
  }
}

}  // namespace
}  // namespace quelt
