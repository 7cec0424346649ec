// Many connections each holding a full set of open streams (headers sent, no message): the
// daemon's threads stay within its call budget, the streams beyond it are refused, and a
// well-behaved client beside them is served.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using grpctest::GrpcRequestHeaders;
using grpctest::GrpcTrailer;
using grpctest::H2Conn;
using std::chrono::milliseconds;

constexpr uint32_t kRefusedStream = 0x7;
const char* const kSubmit = "/metricsdb.Metricsdb/Submit";

TEST(Streams, HeldStreamsAreBoundedByTheCallBudgetAndTheRestRefused) {
  constexpr int kMaxCalls = 200, kConns = 24, kPerConn = 100;
  Daemon d({"-max-calls", Sprintf("%d", kMaxCalls), "-max-streams-per-connection",
            Sprintf("%d", kPerConn)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("streams");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  // Each connection holds kPerConn - 1 streams open and then makes one complete, empty call:
  // its answer comes after the daemon has taken (or refused) every stream before it.
  std::vector<std::unique_ptr<H2Conn>> conns;
  std::vector<std::vector<int32_t>> held(kConns);
  std::vector<int32_t> last(kConns);
  for (int c = 0; c < kConns; ++c) {
    conns.push_back(std::make_unique<H2Conn>(d.Port()));
    ASSERT_EQ("", conns[c]->tlsError);
    auto& h2 = *conns[c]->client;
    for (int i = 0; i < kPerConn - 1; ++i) {
      held[c].push_back(h2.Submit(GrpcRequestHeaders(kSubmit), "", false));
    }
    last[c] = h2.Submit(GrpcRequestHeaders(kSubmit), "", true);
    ASSERT_TRUE(h2.Flush());
  }
  int open = 0, refused = 0;
  std::string refusal;
  for (int c = 0; c < kConns; ++c) {
    auto& h2 = *conns[c]->client;
    ASSERT_TRUE(h2.AwaitClosed(last[c], milliseconds(60000))) << "connection " << c;
    for (int32_t id : held[c]) {
      const auto& st = h2.Get(id);
      if (!st.closed) {
        ++open;
      } else if (st.errorCode == kRefusedStream || GrpcTrailer(st, "grpc-status") == "8") {
        ++refused;
        if (refusal.empty()) refusal = GrpcTrailer(st, "grpc-message");
      }
    }
  }
  // The well-behaved client still gets its calls through once the attack holds the budget.
  ASSERT_TRUE(good.WaitCalls(3));
  const Usage peak = sampler.Peak();
  RecordProperty("bound", Describe(peak));
  std::cout << "held " << open << " of " << kConns * (kPerConn - 1) << ", refused " << refused
            << " (\"" << refusal << "\"); before: " << Describe(before)
            << "; peak: " << Describe(peak) << "\n";

  EXPECT_LE(open, kMaxCalls);
  EXPECT_EQ(kConns * (kPerConn - 1), open + refused) << "every stream is held or refused";
  // A reader and a writer per connection, one thread per call, and the daemon's own.
  EXPECT_LE(peak.threads, before.threads + kMaxCalls + 2 * kConns + 20);
  EXPECT_LE(peak.fds, before.fds + 3 * kConns + 20);  // a socket and wake-ups per connection
  EXPECT_LE(peak.rssKiB, before.rssKiB + 400 * 1024);
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();

  conns.clear();
  EXPECT_TRUE(daemontest::WaitUntil([&] { return Measure(d.Pid()).threads <= before.threads + 4; }))
      << "threads left after the attack: " << Measure(d.Pid()).threads;
  ASSERT_TRUE(d.Alive());
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
