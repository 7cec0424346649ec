// The daemon with its address space capped, as a container limit would have it: points it has
// acknowledged stay safe through thousands of held streams and the inflation attack, which are
// refused instead of ending the process, and reach InfluxDB at the interrupt. Only in builds
// without the sanitizer, whose shadow memory needs terabytes of address space.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <string>

#include "cmd/quelt-zavazadira/attack/clients.h"
#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"

namespace quelt::attack {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(Crash, HeldStreamsAndInflationUnderAnAddressSpaceCapLoseNoAcknowledgedPoint) {
#ifdef QUELT_SANITIZED
  GTEST_SKIP() << "the address space cannot be capped under the sanitizer";
#endif
  constexpr int64_t kCap = 1200 * kMiB;
  // The daemon's defaults, and a buffer flushed only at the stop.
  Daemon d({"-flush-interval", "1h"}, "", {"/usr/bin/prlimit", Sprintf("--as=%d", kCap), "--"});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string acked = Measurement("crash_acked"), m = Measurement("crash");
  ASSERT_EQ("", SubmitOnce(d.Address(), acked, 0, 100));
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  Sampler sampler(d.Pid());

  {
    // 60 x 100 streams against the default budget of 1000 calls.
    Attack held = HoldStreams(d.Port(), 60, 100);
    const Tally t = held.Count();
    std::cout << Sprintf(
        "held streams: %d open, %d refused (\"%s\"), %d other (%s), %d "
        "connections failed\n",
        t.open, t.refused, t.refusal, t.other, t.otherStatus, held.failed);
    std::cout << "peak: " << Describe(sampler.Peak()) << "\n";
    EXPECT_EQ(0, held.failed);
    EXPECT_GT(t.refused, 0);
    ASSERT_TRUE(d.Alive()) << d.End() << "\n" << d.Stderr();
    ASSERT_TRUE(good.WaitCalls(2));
  }
  {
    const std::string am = Measurement("crash_attack");
    Attack inflating = SendInflating(d.Port(), 4, 100, am, 4 * kMiB - 1024);
    Tally t;
    // With the buffer unflushed, the points of the streams served are not in InfluxDB: wait
    // until the daemon has answered some streams and the well-behaved client got through.
    EXPECT_TRUE(daemontest::WaitUntil([&] {
      t = inflating.Poll();
      return t.refused + t.cut + t.other > 0 || !d.Alive();
    }));
    ASSERT_TRUE(good.WaitCalls(2));
    t = inflating.Poll();
    std::cout << Sprintf(
        "inflating streams: %d open, %d refused (\"%s\"), %d cut, %d other (%s), %d "
        "connections failed\n",
        t.open, t.refused, t.refusal, t.cut, t.other, t.otherStatus, inflating.failed);
    EXPECT_EQ(0, inflating.failed);
    EXPECT_EQ(0, t.other);
    EXPECT_GT(t.refused + t.cut, 0);
    EXPECT_TRUE(d.Alive()) << d.End() << "\n" << d.Stderr();
  }
  const Usage peak = sampler.Peak();
  std::cout << "peak: " << Describe(peak) << "\n";
  ASSERT_TRUE(d.Alive()) << d.End() << "\n" << d.Stderr();
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m, SIGTERM);
  EXPECT_EQ(100, Stored(acked)) << d.Stderr();
}

}  // namespace
}  // namespace quelt::attack
