// Slow bodies against InfluxDB's write API: six connections each declaring a 25 MiB body (more
// than the 128 MiB body budget together) and sending a byte a second. They hold no more of the
// budget than the bytes they sent, so a well-behaved writer's 100 kB writes are all answered
// 204 meanwhile; each slow body is ended with 408 once it falls below -min-body-rate (from its
// 5th second). At full size the attacker re-opens each upload as soon as it ends, for 30 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace quelt::attack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlowUploads = 6;

std::shared_ptr<net::Conn> dial(int port) {
  auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", port));
  return err ? nullptr : c;
}

// One upload declaring 25 MiB and sending a byte a second until the daemon answers and closes,
// or until limit: the status it was answered (0: none).
int trickle(int port, Clock::time_point limit) {
  auto c = dial(port);
  if (!c) return 0;
  const std::string head =
      "POST /write?db=metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 26214400\r\n\r\n";
  if (c->Write(std::span(head.data(), head.size())).err) return 0;
  std::string got;
  char buf[4096];
  while (Clock::now() < limit) {
    (void)c->Write(std::string_view("x"));
    // The pause between bytes is a read that waits for the answer.
    (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    auto [n, err] = c->Read(buf);
    got.append(buf, n);
    if (err && !errors::Is(err, net::ErrDeadlineExceeded())) break;
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(SlowBody, SlowUploadsHoldNoBudgetAndEndWith408) {
  const int api = daemontest::FreePort();
  const int ops = daemontest::FreePort();
  Daemon d({"-influxdb-listen-address", Sprintf("127.0.0.1:%d", api), "-influxdb-listen-plaintext",
            "-metrics-address", Sprintf("127.0.0.1:%d", ops)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  ASSERT_TRUE(d.Process().WaitListening(api)) << d.Stderr();
  const std::string m = Measurement("slowbody");
  const std::string goodM = Measurement("slowbody_http");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  // Each upload slot re-opens its upload until the attack's time is over (at CI size, one
  // upload each); a slot gives up on an upload left unanswered well past the rate's grace.
  const auto start = Clock::now();
  const auto attackEnd = start + std::chrono::seconds(FullSize() ? 30 : 0);
  std::mutex mu;
  std::vector<int> answers;
  std::atomic<int> running{kSlowUploads};
  std::vector<std::thread> slots;
  for (int i = 0; i < kSlowUploads; ++i) {
    slots.emplace_back([&] {
      do {
        const int status = trickle(api, Clock::now() + std::chrono::seconds(30));
        std::lock_guard lock(mu);
        answers.push_back(status);
      } while (Clock::now() < attackEnd);
      running.fetch_sub(1);
    });
  }

  // The well-behaved writer: 100 kB writes, one after another with a short pause, while the
  // uploads run.
  int writes = 0, stored = 0;
  std::vector<int> refused;
  while (running.load() > 0) {
    std::string body;
    int lines = 0;
    while (body.size() < 100000) {
      body += Sprintf("%s seq=%di %d\n", goodM, lines,
                      int64_t{1700000000000000000} + int64_t{writes} * 100000 + lines);
      ++lines;
    }
    auto c = dial(api);
    ASSERT_TRUE(c);
    (void)c->SetDeadline(Clock::now() + std::chrono::seconds(20));
    http::Request req;
    req.method = "POST";
    req.target = "/write?db=metrics";
    req.host = "127.0.0.1";
    req.body = body;
    ASSERT_FALSE(http::WriteRequest(*c, req));
    auto [resp, err] = http::ReadResponse(*c, "POST");
    ++writes;
    if (!err && resp.statusCode == 204) {
      stored += lines;
    } else {
      refused.push_back(err ? -1 : resp.statusCode);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (auto& t : slots) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage peak = sampler.Peak();
  const double slow =
      Scrape(ops, "quelt_write_api_refused_total{api=\"other\",reason=\"slow_body\"}");
  const double budget =
      Scrape(ops, "quelt_write_api_refused_total{api=\"other\",reason=\"budget\"}");
  std::cout << answers.size() << " slow uploads held for " << took << " s, " << slow
            << " refused slow_body; well-behaved writes: " << writes - refused.size() << " of "
            << writes << " answered 204; before: " << Describe(before)
            << "; peak: " << Describe(peak) << "\n";

  EXPECT_TRUE(refused.empty()) << refused.size() << " well-behaved writes refused, the first "
                               << refused.front();
  EXPECT_GE(writes, 3);
  for (int status : answers) EXPECT_EQ(408, status);
  EXPECT_EQ(static_cast<double>(answers.size()), slow);
  EXPECT_EQ(0, budget);
  EXPECT_TRUE(d.Alive()) << d.End();
  ExpectStoredAfterInterrupt(d, good, m);
  EXPECT_EQ(stored, Stored(goodM));
}

}  // namespace
}  // namespace quelt::attack
