// Clients that open streams and reset them at once, in a loop: the daemon closes such
// connections, starts no thread per reset stream, keeps its log short, and still serves a
// well-behaved client.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using grpctest::GrpcRequestHeaders;
using grpctest::H2Conn;
using std::chrono::milliseconds;

TEST(RapidReset, ResettingClientsAreCutWithoutAThreadPerStreamOrALinePerReset) {
  constexpr int kAttackers = 4;
  const auto kFor = std::chrono::seconds(FullSize() ? 30 : 2);
  const int64_t kMostStreams = FullSize() ? 10000000 : 40000;  // per attacker
  Daemon d({});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("reset");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  const size_t linesBefore = d.LogLines();
  Sampler sampler(d.Pid());

  std::atomic<int64_t> streams{0}, cut{0}, conns{0};
  std::vector<std::thread> attackers;
  const auto end = std::chrono::steady_clock::now() + kFor;
  for (int a = 0; a < kAttackers; ++a) {
    attackers.emplace_back([&] {
      int64_t mine = 0;
      while (std::chrono::steady_clock::now() < end && mine < kMostStreams) {
        H2Conn c(d.Port());
        ++conns;
        if (!c.tlsError.empty()) continue;
        auto& h2 = *c.client;
        while (std::chrono::steady_clock::now() < end && mine < kMostStreams) {
          // The headers go out first: a stream reset before them is never sent at all.
          int32_t ids[50];
          for (int32_t& id : ids)
            id = h2.Submit(GrpcRequestHeaders("/metricsdb.Metricsdb/Submit"), "", false);
          if (!h2.Flush()) break;
          for (int32_t id : ids) h2.Reset(id);
          mine += 50;
          streams += 50;
          // Take in what the daemon answers, so that only the daemon decides to end this.
          h2.RunUntil([] { return false; }, milliseconds(1));
          if (h2.ConnectionEnded() || h2.GoawayReceived()) {
            ++cut;
            break;
          }
        }
      }
    });
  }
  for (auto& t : attackers) t.join();
  ASSERT_TRUE(good.WaitCalls(3));
  const int64_t seen = sampler.ThreadsSeen();
  const size_t lines = d.LogLines() - linesBefore;
  const Usage peak = sampler.Peak();
  std::cout << Sprintf(
                   "%d streams reset on %d connections, %d cut by the daemon; %d threads "
                   "seen in the daemon; %d log lines\n",
                   static_cast<long long>(streams.load()), static_cast<long long>(conns.load()),
                   static_cast<long long>(cut.load()), static_cast<long long>(seen), lines)
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";

  EXPECT_GE(cut.load(), kAttackers) << "connections whose resets outrun their calls are closed";
  // Those running before, a reader and a writer per connection, one per well-behaved call.
  EXPECT_LE(seen, before.threads + 2 * conns + good.Calls() + 20)
      << "a thread was started per reset stream";
  // A few dozen lines a second at most, however fast the resets come.
  EXPECT_LE(lines, static_cast<size_t>(100 + 60 * kFor.count())) << "the log grows with the resets";
  EXPECT_LE(peak.threads, before.threads + 2 * kAttackers + 20);
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m, SIGTERM);
}

}  // namespace
}  // namespace quelt::attack
