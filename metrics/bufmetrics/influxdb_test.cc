// The buffer in front of the real InfluxDB writer, as the daemon runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/bufmetrics/bufmetrics.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/influxdb/testing/server.h"
#include "platform/base/fmt.h"

namespace quelt::bufmetrics {
namespace {

using metrics::Point;
using ::testing::IsEmpty;

class recordingLogger final : public log::Interface {
 public:
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.push_back(SprintfV(format, args));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every point submitted before Close, from several threads and through every kind of
// submission, is stored when Close returns. Two lists' worth of points: one is handed over
// while the threads submit and the last one by Close, so the writer always keeps up.
TEST(BufferIntoInfluxDB, EveryPointSubmittedBeforeCloseIsStored) {
  constexpr int64_t kSize = 10000;
  constexpr int kThreads = 8;
  constexpr int64_t kPerThread = 2 * kSize / kThreads;

  auto [server, serr] = influxdbtest::Server();
  ASSERT_EQ(Error(), serr);
  const std::string db = Sprintf("bufmetrics_%d", Int(getpid()));
  ASSERT_EQ(Error(), influxdbtest::CreateDatabase(server, db));
  auto [client, cerr] =
      influxdb::NewEndpoint(db, {influxdb::Host(server.host), influxdb::Port(server.port)});
  ASSERT_EQ(Error(), cerr);
  auto [b, err] = New(client, kSize, kHour, 30 * kSecond);
  ASSERT_EQ(Error(), err);
  auto rec = std::make_shared<recordingLogger>();
  b->SetLogger(rec);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, &b = b] {
      std::vector<Point> ps;
      for (int64_t i = 1; i <= kPerThread; ++i) {
        const int64_t id = t * kPerThread + i;
        auto [p, perr] = metrics::RawPoint(
            "cpu", metrics::Fields{{"v", Any(id)}, {"load", Any(0.25)}},
            metrics::Tags{{"thread", std::to_string(t)}}, Time::Unix(1600000000, id));
        ASSERT_EQ(Error(), perr);
        ps.push_back(p);
      }
      // A third of the points one by one, a third as a list, a third through an iterator.
      const auto third = static_cast<std::ptrdiff_t>(ps.size() / 3);
      for (auto it = ps.begin(); it != ps.begin() + third; ++it) {
        ASSERT_EQ(Error(), b->Submit(Context(), *it));
      }
      ASSERT_EQ(Error(),
                metrics::SubmitSlice(Context(), b, {ps.begin() + third, ps.begin() + 2 * third}));
      auto it = metrics::IteratorFromSlice({ps.begin() + 2 * third, ps.end()});
      ASSERT_EQ(Error(), metrics::SubmitPoints(Context(), b, *it));
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(Error(), b->Close());
  EXPECT_THAT(rec->Lines(), IsEmpty());

  auto [series, qerr] = influxdbtest::QuerySeries(server, db, "SELECT COUNT(v), SUM(v) FROM cpu");
  ASSERT_EQ(Error(), qerr);
  ASSERT_EQ(1u, series.values.size());
  const int64_t n = kThreads * kPerThread;
  EXPECT_EQ(std::to_string(n), series.values[0][1].text);
  EXPECT_EQ(std::to_string(n * (n + 1) / 2), series.values[0][2].text);
}

}  // namespace
}  // namespace quelt::bufmetrics
