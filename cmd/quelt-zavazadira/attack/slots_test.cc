// Connections that take a slot and never do anything with it, as many as -max-num-connections
// allows: a new well-behaved client is still served within a few seconds (the handshake time
// limit, or at once where the idle connection is closed to make room).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using grpctest::H2Conn;
using grpctest::RawConn;

constexpr int kSlots = 50;

struct Case {
  std::string name;
  std::string websocketPath;  // empty: the daemon listens on TCP
  // Opens one connection that holds its slot for as long as the returned object lives.
  std::function<std::shared_ptr<void>(int port)> open;
};

TEST(Slots, IdleAndHalfOpenConnectionsDoNotLockOutANewClient) {
  const std::vector<Case> cases = {
      {"TLS and the HTTP/2 preface, then nothing", "",
       [](int port) {
         auto c = std::make_shared<H2Conn>(port);
         (void)c->client->Flush();
         return std::shared_ptr<void>(c);
       }},
      {"a TCP connection that never sends", "",
       [](int port) { return std::shared_ptr<void>(std::make_shared<RawConn>(port)); }},
      {"a WebSocket upgrade request never finished", "/metrics",
       [](int port) {
         auto c = std::make_shared<RawConn>(port);
         (void)c->Write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
         return std::shared_ptr<void>(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d({"-max-num-connections", Sprintf("%d", kSlots), "-handshake-timeout", "3s"},
             c.websocketPath);
    ASSERT_TRUE(d.Listening()) << d.Stderr();
    const std::string m = Measurement("slots");
    Steady good(d.Address(), m);
    ASSERT_TRUE(good.WaitCalls(1));
    const Usage before = Measure(d.Pid());
    Sampler sampler(d.Pid());

    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < kSlots; ++i) held.push_back(c.open(d.Port()));
    // A new client that tries again when refused, for well past the handshake time limit and
    // far short of "for ever".
    const auto start = std::chrono::steady_clock::now();
    std::string err;
    int attempts = 0;
    daemontest::WaitUntil(
        [&] {
          ++attempts;
          err = SubmitOnce(d.Address(), m + "_new", 0, 1, 8000);
          return err.empty();
        },
        std::chrono::seconds(8));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage peak = sampler.Peak();
    std::cout << c.name << ": a new client served in " << took << " s (" << attempts
              << " attempts); before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
    EXPECT_EQ("", err);
    EXPECT_LE(peak.fds, before.fds + 3 * kSlots + 20);
    EXPECT_LE(peak.threads, before.threads + 2 * kSlots + 20);
    EXPECT_TRUE(d.Alive());
    // The running client may lose its connection while it is idle between calls, and have
    // calls refused while every slot is in its handshake, but is served again within the same
    // bound.
    const int64_t acknowledged = good.Acknowledged();
    EXPECT_TRUE(daemontest::WaitUntil([&] { return good.Acknowledged() > acknowledged; },
                                      std::chrono::seconds(8)))
        << good.Failures().size() << " calls failed";
    held.clear();
    ExpectStoredAfterInterrupt(d, good, m);
    EXPECT_EQ(err.empty() ? 1 : 0, Stored(m + "_new"));
  }
}

}  // namespace
}  // namespace quelt::attack
