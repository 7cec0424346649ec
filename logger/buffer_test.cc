/*
 * Tests the buffer that queues messages for a sink and sends them from a worker thread. Most tests
 * steer the worker through testSink: they hold it at a known message, fill the queue, then open
 * the gate and compare the recorded events. When Close returns without a time-out the worker has
 * been joined, so the events are complete and can be compared without further waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace quelt::logger {
namespace {

using std::chrono::milliseconds;
constexpr auto kPatience = std::chrono::seconds(60);  // only a broken buffer waits this long

Message msg(std::string text) { return Message{"id", "log", std::move(text), std::nullopt}; }

// A sink that records what it gets. It can hold every call until Open, or until the call's
// context ends; it can throw on a given text; its Close fails with closeErr.
class testSink : public LogMessager {
 public:
  bool gated = false;
  // The options and throwOn are read by the worker without being set under the mutex, so tests set
  // them before the first message is sent.
  bool untilDeadline = false;
  std::string throwOn;
  std::chrono::microseconds delay{0};

  Error LogMessage(const Context& ctx, const Message& m) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before any waiting, so WaitEntered can tell that the worker has taken a message off
    // the queue and is now held with it.
    ++entered_;
    cv_.notify_all();
    if (untilDeadline) {
      // The predicate is never true, so only the end of the context finishes this wait. Its error
      // is kept for ContextErrs.
      Error err = WaitFor(ctx, lock, cv_, [] { return false; });
      contextErrs_.push_back(err);
    }
    // Waiting releases the mutex, so Open and the readers can get in while the worker is held.
    // Once open, the gate stays open for later calls.
    cv_.wait(lock, [&] { return !gated || open_; });
    // Thrown before the event is stored, so the text never shows up in Events.
    if (m.Message == throwOn) throw std::runtime_error("sink broke");
    if (delay.count() > 0) {
      // Sleeps without the mutex, so that a test can read the events meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    events_.push_back(m.Message);
    return {};
  }

  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n calls have started.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_ >= n; });
  }
  bool WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<Error> ContextErrs() {
    std::lock_guard<std::mutex> g(mu_);
    return contextErrs_;
  }

 protected:
  void record(std::string e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
    // Wakes WaitEvents when "close" is the last event a test waits for.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> events_;
  std::vector<Error> contextErrs_;
};

// Adds the Closer interface, which the worker looks for with a dynamic cast once the queue is
// drained. "close" among the events shows when that happened in relation to the messages.
class closableSink final : public testSink, public Closer {
 public:
  Error closeErr;
  Error Close() override {
    record("close");
    return closeErr;
  }
};

// With 200 messages at 100 microseconds or more each, the sink needs at least 20 ms, so Close has
// to wait for the backlog instead of finding an empty queue.
TEST(Buffer, CloseDeliversEveryQueuedMessageInOrder) {
  auto sink = std::make_shared<closableSink>();
  sink->delay = std::chrono::microseconds(100);  // the queue is still long when Close starts
  Buffer b = Buffer::NewBuffer(sink);
  auto l = b.NewLogger("host-1", "prog");
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(l->PrintfContext(Background(), "line %d", i));
    want.push_back("line " + std::to_string(i));
  }
  EXPECT_FALSE(b.Close());
  // The sink is closed after the last message, never between two of them.
  want.push_back("close");
  EXPECT_EQ(want, sink->Events());
}

// Follows messages from the logger's calls to the sink: JSON attaches its value as data beside the
// formatted text, while Print attaches none.
TEST(Buffer, LoggerMessagesKeepTheirFields) {
  struct keeper final : LogMessager {
    std::vector<Message> got;
    Error LogMessage(const Context&, const Message& m) override {
      got.push_back(m);
      return {};
    }
  };
  auto sink = std::make_shared<keeper>();
  Buffer b = Buffer::NewBuffer(sink);
  auto l = b.NewLogger("host-1", "prog");
  l->JSON(Any(7), "with %s", "data");
  l->Print("a", 1);
  // Close joins the worker, so got can be read below without a lock.
  ASSERT_FALSE(b.Close());
  ASSERT_EQ(2u, sink->got.size());
  EXPECT_EQ("host-1: prog: with data", sink->got[0].String());
  EXPECT_EQ(R"({"Identifier":"host-1","LogName":"prog","Message":"with data","Data":7})",
            sink->got[0].MarshalJSON().value);
  EXPECT_EQ("a 1", sink->got[1].Message);
  EXPECT_FALSE(sink->got[1].Data.has_value());
}

// The sink holds m0 and m1 to m4 fill the four places, so m5 finds no room. Each case ends its
// wait in another way: by the buffer's time-out, by not waiting at all, or by the caller's
// context. In each of them m5 is lost and the five earlier messages arrive.
TEST(Buffer, FullQueueWithBlockedSink) {
  struct Case {
    std::string name;
    std::vector<BufferOption> opts;
    bool cancelled;            // the caller's context is cancelled already
    milliseconds callerLimit;  // a deadline of the caller's own, when not zero
    std::string want;          // the error of the message that finds the queue full
  };
  const std::vector<Case> cases = {
      {"default 3ms wait", {}, false, milliseconds(0), "dropping message"},
      {"no wait", {WithBufferTimeout(milliseconds(0))}, false, milliseconds(0), ""},
      {"cancelled caller",
       {WithBufferTimeout(std::chrono::hours(1))},
       true,
       milliseconds(0),
       "dropping message"},
      {"caller's deadline first",
       {WithBufferTimeout(std::chrono::hours(1))},
       false,
       milliseconds(5),
       "dropping message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testSink>();
    sink->gated = true;
    std::vector<BufferOption> opts = c.opts;
    // Options are applied in order, so this one has the last word on the size.
    opts.push_back(WithBufferSize(4));
    Buffer b = Buffer::NewBuffer(sink, opts);
    ASSERT_FALSE(b.LogMessage(Background(), msg("m0")));
    // Without this wait m0 could still take up a place, and m4 would already find the queue full.
    ASSERT_TRUE(sink->WaitEntered(1));  // the worker holds m0; the queue is empty
    for (int i = 1; i <= 4; ++i)
      ASSERT_FALSE(b.LogMessage(Background(), msg("m" + std::to_string(i))));

    // Duration counts nanoseconds, so 5 ms becomes 5 * 1000000 = 5000000.
    auto [ctx, cancel] = c.callerLimit.count() > 0
                             ? WithTimeout(Background(), Duration(c.callerLimit.count() * 1000000))
                             : WithCancel(Background());
    if (c.cancelled) cancel();
    EXPECT_EQ(c.want, b.LogMessage(ctx, msg("m5")).Message());
    cancel();

    // The gate has to open before Close, which would otherwise wait for the held worker until the
    // flush time-out and return an error.
    sink->Open();
    EXPECT_FALSE(b.Close());
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}), sink->Events());
  }
}

// With one place in the queue and an hour's patience, m2 must be accepted as soon as the worker
// takes m1, not dropped.
TEST(Buffer, WaitsForRoomWithinTheBufferTimeout) {
  auto sink = std::make_shared<testSink>();
  sink->gated = true;
  Buffer b = Buffer::NewBuffer(sink, {WithBufferSize(1), WithBufferTimeout(std::chrono::hours(1))});
  ASSERT_FALSE(b.LogMessage(Background(), msg("m0")));
  ASSERT_TRUE(sink->WaitEntered(1));
  ASSERT_FALSE(b.LogMessage(Background(), msg("m1")));  // fills the queue
  // Opened from a second thread, since this one may be blocked sending m2. The result is the same
  // whichever of the two runs first.
  std::thread opener([&] { sink->Open(); });
  EXPECT_FALSE(b.LogMessage(Background(), msg("m2")));  // room comes once the sink moves on
  opener.join();
  EXPECT_FALSE(b.Close());
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), sink->Events());
}

// The worker is held in m0, so Close gives up after 30 ms and detaches it. The worker shares the
// buffer's state and can go on without the Buffer.
TEST(Buffer, CloseTimesOutWhileTheSinkIsStuck) {
  auto sink = std::make_shared<closableSink>();
  sink->gated = true;
  Buffer b = Buffer::NewBuffer(sink, {WithFlushTimeout(milliseconds(30))});
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(b.LogMessage(Background(), msg("m" + std::to_string(i))));

  Error first = b.Close();
  EXPECT_EQ("close timed out", first.Message());
  EXPECT_EQ(first, b.Close());  // the same result, without waiting again
  EXPECT_EQ("connection closed", b.LogMessage(Background(), msg("late")).Message());

  // The worker still drains the queue and closes the sink on its own.
  sink->Open();
  // A detached worker cannot be joined, so the sink's events are the only sign that it has
  // finished.
  ASSERT_TRUE(sink->WaitEvents(4));
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "close"}), sink->Events());
}

// The buffer ends the context after 20 ms but does not abandon the call: it waits for the sink to
// return. Both messages are therefore still recorded, each with its own expired deadline.
TEST(Buffer, SendTimeoutBoundsEachCall) {
  auto sink = std::make_shared<testSink>();
  sink->untilDeadline = true;  // answers only when its context ends
  Buffer b = Buffer::NewBuffer(sink, {WithSendTimeout(milliseconds(20))});
  ASSERT_FALSE(b.LogMessage(Background(), msg("m0")));
  ASSERT_FALSE(b.LogMessage(Background(), msg("m1")));
  EXPECT_FALSE(b.Close());
  EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), sink->Events());
  EXPECT_EQ((std::vector<Error>{DeadlineExceeded(), DeadlineExceeded()}), sink->ContextErrs());
}

// The closing error of the sink becomes the result of Close. A sink that is no Closer gives no
// error.
TEST(Buffer, CloseReturnsTheSinksCloseError) {
  const Error failure = errors::New("sink close failed");
  struct Case {
    std::string name;
    std::shared_ptr<testSink> sink;
    Error want;
  };
  auto failing = std::make_shared<closableSink>();
  failing->closeErr = failure;
  const std::vector<Case> cases = {
      {"failing Close", failing, failure},
      {"clean Close", std::make_shared<closableSink>(), Error()},
      {"no Close", std::make_shared<testSink>(), Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b = Buffer::NewBuffer(c.sink);
    ASSERT_FALSE(b.LogMessage(Background(), msg("m0")));
    EXPECT_EQ(c.want, b.Close());
    // The second call returns the stored result and does not close the sink again.
    EXPECT_EQ(c.want, b.Close());
    EXPECT_EQ("connection closed", b.LogMessage(Background(), msg("late")).Message());
    std::vector<std::string> want = {"m0"};
    if (dynamic_cast<closableSink*>(c.sink.get())) want.push_back("close");  // exactly once
    EXPECT_EQ(want, c.sink->Events());
  }
}

// The worker catches what the sink throws and goes on with m2. The failure concerns one message
// only, so Close does not report it.
TEST(Buffer, ThrowingSinkLosesOnlyThatMessage) {
  auto sink = std::make_shared<closableSink>();
  sink->throwOn = "m1";
  Buffer b = Buffer::NewBuffer(sink);
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(b.LogMessage(Background(), msg("m" + std::to_string(i))));
  EXPECT_FALSE(b.Close());
  EXPECT_EQ((std::vector<std::string>{"m0", "m2", "close"}), sink->Events());
}

// A default Buffer has no state: logging fails with an error, also through a logger made from it,
// but Close has nothing to do and succeeds.
TEST(Buffer, Absent) {
  Buffer b;
  EXPECT_FALSE(b);
  EXPECT_EQ("uninitialised buffer", b.LogMessage(Background(), msg("m")).Message());
  EXPECT_EQ("uninitialised buffer",
            b.NewLogger("h", "x")->PrintfContext(Background(), "m").Message());
  EXPECT_FALSE(b.Close());
}

// Loggers keep the shared side of the lock held without pause (the queue is tiny, so each of
// them waits for room under it); Close must still get in, and every logger then stops on
// "connection closed".
TEST(Buffer, CloseGetsInWhileOthersKeepLogging) {
  struct counter final : LogMessager {
    std::mutex mu;
    // One list for each logging thread, picked by the digit the thread uses as its log name.
    std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(4);
    // Atomic, because the test polls it without taking the mutex.
    std::atomic<int> total{0};
    Error LogMessage(const Context&, const Message& m) override {
      std::this_thread::yield();
      std::lock_guard<std::mutex> g(mu);
      seen[m.LogName[0] - '0'].push_back(std::stoi(m.Message));
      ++total;
      return {};
    }
  };
  auto sink = std::make_shared<counter>();
  Buffer b = Buffer::NewBuffer(sink, {WithBufferSize(2), WithBufferTimeout(milliseconds(50))});
  std::vector<std::string> lastErr(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto l = b.NewLogger("h", std::to_string(t));
      for (int i = 0;; ++i) {
        Error err = l->PrintfContext(Background(), "%d", i);
        // A dropped message is expected here when no room comes within 50 ms. Any other error ends
        // the thread, and the check below requires it to be "connection closed".
        if (err && err.Message() != "dropping message") {
          lastErr[t] = err.Message();
          return;
        }
      }
    });
  }
  while (sink->total.load() < 200) std::this_thread::yield();
  EXPECT_FALSE(b.Close());
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<std::string>(4, "connection closed"), lastErr);
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    const std::vector<int>& s = sink->seen[t];
    // Dropped messages leave gaps, so the numbers must rise but need not be consecutive: 4, 5, 7
    // is in order.
    for (size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]);  // each logger's order kept
  }
}

}  // namespace
}  // namespace quelt::logger
