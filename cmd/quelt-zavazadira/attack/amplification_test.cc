// Small gzip messages that inflate to nearly the message size limit, one on each of many open
// streams: the memory a connection makes the daemon hold stays within its budget, the streams
// beyond it are refused RESOURCE_EXHAUSTED, and the memory is given back once they close.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "cmd/quelt-zavazadira/attack/clients.h"
#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"

namespace quelt::attack {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(Amplification, InflatedMessagesStayWithinTheConnectionBudgetAndAreGivenBack) {
  // At full size, messages of the default limit (4 MiB); otherwise of 1 MiB, with the budget
  // scaled to match, so that what the stored points cost InfluxDB stays small on a slow machine.
  const int kConns = FullSize() ? 4 : 2, kStreams = 100;
  const int64_t kMessage = FullSize() ? 4 * kMiB : kMiB, kBudget = 8 * kMessage;
  Daemon d({"-max-message-size", Sprintf("%d", kMessage), "-max-connection-memory",
            Sprintf("%d", kBudget)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("amplification"), am = Measurement("amplification_attack");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  Attack attack = SendInflating(d.Port(), kConns, kStreams, am, kMessage - 1024);
  // Each stream's point is stored, or the stream is refused or cut with its connection.
  Tally t;
  const bool settled = daemontest::WaitUntil([&] {
    t = attack.Poll();
    return Stored(am) + t.refused + t.cut + t.other >= kConns * kStreams;
  });
  const Usage peak = sampler.Peak();
  std::cout << Sprintf("%d stored, %d refused (\"%s\"), %d cut, %d other (%s)\n",
                       static_cast<long long>(Stored(am)), t.refused, t.refusal, t.cut, t.other,
                       t.otherStatus)
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
  EXPECT_TRUE(settled);
  EXPECT_EQ(0, t.other);
  EXPECT_EQ(0, attack.failed);
  // The budget of each attacking connection, the well-behaved one's, and the daemon's own.
  EXPECT_LE(peak.rssKiB, before.rssKiB + ((kConns + 1) * kBudget + 150 * kMiB) / 1024);
  EXPECT_TRUE(d.Alive());

  attack = {};
  EXPECT_TRUE(daemontest::WaitUntil([&] {
    return Measure(d.Pid()).rssKiB <= before.rssKiB + 100 * kMiB / 1024;
  })) << "memory kept after the streams closed: "
      << Describe(Measure(d.Pid()));
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
