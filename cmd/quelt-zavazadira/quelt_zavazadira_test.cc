#include "cmd/quelt-zavazadira/quelt_zavazadira.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "log/testing/recorder.h"
#include "metrics/tools.h"
#include "platform/base/context.h"

namespace quelt::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ConnectToInfluxDB, UsesTheAddressPortOrTheWritersDefaultAndNeverLogsThePassword) {
  struct Case {
    const char* address;
    std::string wantURL;
  };
  for (const Case& c : {Case{"db.example", "http://db.example:8086/write?"},
                        Case{"db.example:9999", "http://db.example:9999/write?"}}) {
    SCOPED_TRACE(c.address);
    Options o = defaultOptions();
    o.InfluxDBAddress = address::New(c.address).value;
    o.InfluxDBUsername = "bob";
    o.InfluxDBPassword = "hunter2";
    o.InfluxDBTimeout = 7 * kSecond;
    auto lg = std::make_shared<logtest::Recorder>();
    auto [w, err] = connectToInfluxDB(o, lg);
    ASSERT_FALSE(err) << err;
    EXPECT_THAT(w->writeURL(), StartsWith(c.wantURL));
    EXPECT_THAT(lg->Lines(),
                ElementsAre(std::string("Connecting to InfluxDB via http://") + c.address +
                            "/\ninfluxdb-timeout=7s\ninfluxdb-username=bob"));
    (void)w->Close();
  }
}

TEST(AssignTags, WrapsOnlyWhenThereAreTags) {
  auto lg = std::make_shared<logtest::Recorder>();
  auto inner = std::make_shared<metrics::ToMany>();
  EXPECT_EQ(inner, assignTags(inner, {}, lg));
  EXPECT_NE(inner, assignTags(inner, {{"a", "1"}, {"b", "2"}}, lg));
  EXPECT_THAT(lg->Lines(), ElementsAre("Global tags settings:\n  tags={}",
                                       "Global tags settings:\n  tags={a:1,b:2}"));
}

TEST(ConnectToEndpoint, ChecksWritabilityInFrontOfTheBufferAndClosesThroughIt) {
  Options o = defaultOptions();
  o.Tags = {{"a", "1"}};
  o.FlushInterval = kHour;
  auto lg = std::make_shared<logtest::Recorder>();
  auto [endpoint, err] = connectToEndpoint(o, lg);
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(lg->Lines(),
              ElementsAre(StartsWith("Connecting to InfluxDB via http://localhost:8086/\n"),
                          "Global tags settings:\n  tags={a:1}",
                          "Metric data buffered with settings:\n  flush-interval=1h0m0s\n  "
                          "flush-timeout=10m0s\n  max-buffer-size=2048"));

  auto [inf, perr] = metrics::RawPoint("m", {{"v", Any(std::numeric_limits<double>::infinity())}},
                                       {}, Time::Unix(1, 0));
  ASSERT_FALSE(perr) << perr;
  EXPECT_THAT(endpoint->Submit(Background(), inf).Message(),
              StartsWith("error converting point format: "));

  auto* c = dynamic_cast<metrics::closer*>(endpoint.get());
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(c->Close());
  auto [good, gerr] = metrics::RawPoint("m", {{"v", Any(1.0)}}, {}, Time::Unix(1, 0));
  ASSERT_FALSE(gerr) << gerr;
  EXPECT_EQ("attempting to submit to a closed buffer",
            endpoint->Submit(Background(), good).Message());
}

// Waits in every submission until its context ends (or returns at once when told to), and
// records Close.
class waitingEndpoint final : public metrics::Interface, public metrics::closer {
 public:
  Error Submit(const Context& ctx, const metrics::Point&) override {
    if (quick) return {};
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    return WaitFor(ctx, lock, cv, [] { return false; });
  }
  Error Close() override {
    closed = true;
    return errors::New("closed");
  }
  std::atomic<bool> quick{false}, closed{false};
  std::atomic<int> waiting{0};
};

TEST(BoundByShutdown, EndsSubmissionsRunningOrStartedAfterTheDeadline) {
  auto inner = std::make_shared<waitingEndpoint>();
  auto bound = std::make_shared<shutdownBound>(20 * kMillisecond);
  auto endpoint = boundByShutdown(inner, bound);
  auto [p, perr] = metrics::RawPoint("m", {{"v", Any(1.0)}}, {}, Time::Unix(1, 0));
  ASSERT_FALSE(perr) << perr;

  inner->quick = true;
  EXPECT_FALSE(endpoint->Submit(Background(), p)) << "passes through before the stop";
  inner->quick = false;
  // A submission running when the stop starts is cancelled at the deadline; one started later
  // carries the deadline itself.
  Error running;
  std::thread t([&] { running = endpoint->Submit(Background(), p); });
  ASSERT_TRUE(daemontest::WaitUntil([&] { return inner->waiting == 1; }));
  bound->Start();
  t.join();
  EXPECT_EQ("1 points not written: the shutdown timeout (20ms) ran out: context canceled",
            running.Message());
  EXPECT_EQ("3 points not written: the shutdown timeout (20ms) ran out: context deadline exceeded",
            metrics::SubmitSlice(Background(), endpoint, {p, p, p}).Message());
  EXPECT_TRUE(bound->Ctx().Done());

  auto* c = dynamic_cast<metrics::closer*>(endpoint.get());
  ASSERT_NE(nullptr, c);
  EXPECT_EQ("closed", c->Close().Message());
  EXPECT_TRUE(inner->closed);
}

TEST(ConnectToEndpoint, ABufferThatCannotBeMadeIsAnError) {
  Options o = defaultOptions();
  o.MaxBufferSize = 0;
  auto [endpoint, err] = connectToEndpoint(o, nullptr);
  EXPECT_EQ(nullptr, endpoint);
  EXPECT_EQ("buffer size (0) must be a positive integer", err.Message());
}

}  // namespace
}  // namespace quelt::daemon
