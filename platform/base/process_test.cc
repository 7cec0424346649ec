/*
 * Tests the kept arguments, the threads and the ways the process ends. The lambdas read stack,
 * state or name on the new thread itself and store them in captured locals; Join or a condition
 * variable then tells the test when to look. The death tests run their statement in a child
 * process and match its exit status and standard error. The argument and panic tests need Init to
 * have run in main.
 */
#include "platform/base/process.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/base/error.h"

namespace quelt {
namespace {

// ThreadSanitizer starts threads its own way: their attributes say nothing about ours.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadAttributesVisible = false;
#else
constexpr bool kThreadAttributesVisible = true;
#endif

struct threadFacts {
  size_t stackSize = 0;
  // Matches neither pthread state, so a failed query cannot look like a real answer.
  int detachState = -1;
};

threadFacts currentThreadFacts() {
  threadFacts f;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return f;
  pthread_attr_getstacksize(&attr, &f.stackSize);
  pthread_attr_getdetachstate(&attr, &f.detachState);
  pthread_attr_destroy(&attr);
  return f;
}

TEST(Process, ArgsAreKept) {
  ASSERT_FALSE(Args().empty());
  ASSERT_EQ(static_cast<int>(Args().size()), RawArgc());
  EXPECT_EQ(Args()[0], RawArgv()[0]);
}

TEST(Thread, RunsOnASmallStackAndJoins) {
  threadFacts facts;
  Thread t([&] { facts = currentThreadFacts(); });
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_FALSE(t.Joinable());
  if (kThreadAttributesVisible) {
    EXPECT_GE(facts.stackSize, 256u * 1024);
    // Allows 64 KiB above the requested 256 KiB.
    EXPECT_LE(facts.stackSize, 320u * 1024);
    EXPECT_EQ(PTHREAD_CREATE_JOINABLE, facts.detachState);
  }

  // t is already joined, so the move passes on a false joinable_ and Join panics before reaching
  // pthread_join.
  Thread moved = std::move(t);
  EXPECT_FALSE(moved.Joinable());
  EXPECT_THROW(moved.Join(), PanicError);
}

TEST(Thread, GoRunsDetached) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  threadFacts facts;
  Go([&] {
    threadFacts f = currentThreadFacts();
    std::lock_guard<std::mutex> guard(mu);
    facts = f;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  // A detached thread cannot be joined, so done, guarded by mu, shows when facts is written.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  if (kThreadAttributesVisible) {
    EXPECT_EQ(PTHREAD_CREATE_DETACHED, facts.detachState);
    EXPECT_LE(facts.stackSize, 320u * 1024);
  }
}

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, NamedThreadsShowTheirNameCutTo15Bytes) {
  std::string joined;
  Thread t("reader", [&] { joined = currentThreadName(); });
  t.Join();
  EXPECT_EQ("reader", joined);

  std::mutex mu;
  std::condition_variable cv;
  std::string detached;
  ASSERT_FALSE(TryGo("a-very-long-thread-name", [&] {
    std::string n = currentThreadName();
    std::lock_guard<std::mutex> guard(mu);
    detached = n;
    cv.notify_all();
  }));
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !detached.empty(); }));
  // The name has 23 bytes, of which the first 15 remain.
  EXPECT_EQ("a-very-long-thr", detached);
}

// An exception leaving a noexcept function calls std::terminate, which reaches the handler that
// Init installed.
void panicNoexcept() noexcept { Panic("boom"); }

TEST(ProcessDeathTest, UncaughtPanicPrintsAndExits2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(panicNoexcept(), testing::ExitedWithCode(2), "^panic: boom\n$");
  // The exception leaves the thread's function, so the process ends before Join can return.
  EXPECT_EXIT(
      {
        Thread t([] { throw std::runtime_error("from a thread"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "^panic: from a thread\n$");
}

TEST(ProcessDeathTest, ExitFlushesStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);  // held back until flushed
        std::fputs("last words", stderr);
        Exit(3);
      },
      testing::ExitedWithCode(3), "^last words$");
}

}  // namespace
}  // namespace quelt
