/*
 * Checks the burst, the steady rate and the report of suppressed lines on a fake clock that moves
 * only when a test advances it, so the expected lines are exact. A recorder behind the limiter
 * keeps what gets through, including the reports. The last test covers loggers that discard.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/testing/recorder.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"

namespace quelt::log {
namespace {

using ::testing::ElementsAre;

TEST(RateLimit, PassesABurstThenTheRateAndReportsWhatItDropped) {
  FakeClock clock;
  auto rec = std::make_shared<logtest::Recorder>();
  auto lg = RateLimit(rec, 3, clock);
  for (int i = 1; i <= 5; ++i) lg->Printf("line %d", i);
  // A third of a second gives back one line's allowance; the next line tells what was lost.
  clock.Advance(Duration(kSecond.Nanoseconds() / 3));
  lg->Printf("line %d", 6);
  lg->Printf("line %d", 7);
  // After a quiet second the whole burst is there again, and no more.
  clock.Advance(2 * kSecond);
  for (int i = 8; i <= 12; ++i) lg->Printf("line %d", i);
  clock.Advance(kSecond);
  lg->Printf("line %d", 13);
  EXPECT_THAT(rec->Lines(), ElementsAre("line 1", "line 2", "line 3", "(2 log lines suppressed)",
                                        "line 6", "(1 log lines suppressed)", "line 8", "line 9",
                                        "line 10", "(2 log lines suppressed)", "line 13"));
}

// The clock stands still while 8 threads log 500 lines each, so 10 of the 4000 pass and 3990 are
// counted.
TEST(RateLimit, ConcurrentLinesPassExactlyTheBurstAndAreAllCounted) {
  FakeClock clock;
  auto rec = std::make_shared<logtest::Recorder>();
  auto lg = RateLimit(rec, 10, clock);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) lg->Printf("x");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(10u, rec->Lines().size());
  clock.Advance(kSecond);
  lg->Printf("after");
  const auto lines = rec->Lines();
  // Ten lines of the burst, then the report at index 10, then "after".
  ASSERT_EQ(12u, lines.size());
  EXPECT_EQ(Sprintf("(%d log lines suppressed)", kThreads * kLines - 10), lines[10]);
}

TEST(RateLimit, DiscardStaysDiscardAndASwapLoggerIsFollowed) {
  EXPECT_EQ(Discard(), RateLimit(nullptr, 5));
  EXPECT_EQ(Discard(), RateLimit(Discard(), 5));
  auto slot = std::make_shared<SwapLogger>();
  // An empty SwapLogger is not Discard() itself, so it gets wrapped, and whether it discards is
  // asked again on each call. That is why the later Swap takes effect.
  auto lg = RateLimit(slot, 5);
  EXPECT_TRUE(isLoggingToDiscard(lg.get()));
  auto rec = std::make_shared<logtest::Recorder>();
  slot->Swap(rec);
  EXPECT_FALSE(isLoggingToDiscard(lg.get()));
  lg->Printf("seen");
  EXPECT_THAT(rec->Lines(), ElementsAre("seen"));
}

}  // namespace
}  // namespace quelt::log
