// Many connections each holding a full set of open streams (headers sent, no message): the
// daemon's threads stay within its call budget, the streams beyond it are refused, and a
// well-behaved client beside them is served.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <string>

#include "cmd/quelt-zavazadira/attack/clients.h"
#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"

namespace quelt::attack {
namespace {

TEST(Streams, HeldStreamsAreBoundedByTheCallBudgetAndTheRestRefused) {
  // At full size, 60 x 100 streams against the default budget.
  const int kMaxCalls = FullSize() ? 1000 : 200, kConns = FullSize() ? 60 : 24, kPerConn = 100;
  Daemon d({"-max-calls", Sprintf("%d", kMaxCalls), "-max-streams-per-connection",
            Sprintf("%d", kPerConn)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("streams");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  Attack attack = HoldStreams(d.Port(), kConns, kPerConn);
  // Read on: calls ended to give their slot to a later connection are answered after
  // HoldStreams stopped reading their connection.
  const Tally t = attack.Poll();
  // The well-behaved client still gets its calls through while the attack holds the budget.
  ASSERT_TRUE(good.WaitCalls(3));
  const Usage peak = sampler.Peak();
  std::cout << Sprintf("held %d of %d, refused %d (\"%s\"), other %d (%s)\n", t.open,
                       kConns * (kPerConn - 1), t.refused, t.refusal, t.other, t.otherStatus)
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";

  EXPECT_LE(t.open, kMaxCalls);
  EXPECT_EQ(0, t.other);
  EXPECT_EQ(0, attack.failed);
  // A reader and a writer per connection, one thread per call, and the daemon's own.
  EXPECT_LE(peak.threads, before.threads + kMaxCalls + 2 * kConns + 20);
  EXPECT_LE(peak.fds, before.fds + 3 * kConns + 20);  // a socket and wake-ups per connection
  EXPECT_LE(peak.rssKiB, before.rssKiB + 400 * 1024);
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();

  attack = {};
  EXPECT_TRUE(daemontest::WaitUntil([&] { return Measure(d.Pid()).threads <= before.threads + 4; }))
      << "threads left after the attack: " << Measure(d.Pid()).threads;
  ASSERT_TRUE(d.Alive());
  ExpectStoredAfterInterrupt(d, good, m, SIGTERM);
}

}  // namespace
}  // namespace quelt::attack
