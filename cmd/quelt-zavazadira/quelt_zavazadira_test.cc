/*
 * Checks how the daemon's endpoint chain is put together, calling connectToInfluxDB and
 * connectToEndpoint in the test's own process. The settings are judged by the writer's URL and the
 * recorded log lines, the delivery endpoint by the errors its Submit returns. Every submitted
 * point is refused, either for its value or because the endpoint is already closed, so no test
 * depends on a write to a server.
 */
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
    o.InfluxDBAddresses = {address::New(c.address).value};
    o.InfluxDBUsername = "bob";
    o.InfluxDBPassword = "hunter2";
    o.InfluxDBTimeout = 7 * kSecond;
    auto lg = std::make_shared<logtest::Recorder>();
    auto [w, err] = connectToInfluxDB(o, lg);
    ASSERT_FALSE(err) << err;
    EXPECT_THAT(w->writeURL(), StartsWith(c.wantURL));
    // ElementsAre matches the whole log, so a password in this line, or in an extra one, would
    // fail the test. The address is logged as it was given: db.example appears without the 8086
    // that the URL gets.
    EXPECT_THAT(lg->Lines(),
                ElementsAre(std::string("Connecting to InfluxDB via http://") + c.address +
                            "/\ninfluxdb-timeout=7s\ninfluxdb-username=bob"));
    (void)w->Close();
  }
}

TEST(ConnectToEndpoint, ChecksAndEncodesEachPointAndClosesTheWriter) {
  Options o = defaultOptions();
  o.Tags = {{"a", "1"}};
  // Keeps a timed flush from falling within the test, and shows up as 1h0m0s in the settings
  // below.
  o.FlushInterval = kHour;
  auto lg = std::make_shared<logtest::Recorder>();
  auto [endpoint, err] = connectToEndpoint(o, lg);
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(lg->Lines(),
              ElementsAre(StartsWith("Connecting to InfluxDB via http://localhost:8086/\n"),
                          "Global tags settings:\n  tags={a:1}",
                          "Metric data buffered with settings:\n  flush-interval=1h0m0s\n  "
                          "flush-timeout=10m0s\n  max-buffer-size=2048\n  max-batch-bytes=8MiB\n  "
                          "buffer-memory=64MiB"));

  // RawPoint accepts an infinite value; it is Submit that refuses it, which shows that points are
  // encoded before they are queued.
  auto [inf, perr] = metrics::RawPoint("m", {{"v", Any(std::numeric_limits<double>::infinity())}},
                                       {}, Time::Unix(1, 0));
  ASSERT_FALSE(perr) << perr;
  EXPECT_THAT(endpoint->Submit(Background(), inf).Message(),
              StartsWith("error converting point format: "));

  auto* c = dynamic_cast<metrics::closer*>(endpoint.get());
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(c->Close());
  // A valid point, so that the refusal can only come from the closed buffer and not from the
  // encoding.
  auto [good, gerr] = metrics::RawPoint("m", {{"v", Any(1.0)}}, {}, Time::Unix(1, 0));
  ASSERT_FALSE(gerr) << gerr;
  EXPECT_EQ("attempting to submit to a closed buffer",
            endpoint->Submit(Background(), good).Message());
}

TEST(ConnectToEndpoint, ABufferThatCannotBeMadeIsAnError) {
  Options o = defaultOptions();
  o.MaxBufferSize = 0;
  auto [endpoint, err] = connectToEndpoint(o, nullptr);
  EXPECT_EQ(nullptr, endpoint);
  EXPECT_EQ("the maximum batch size (0) must be a positive integer", err.Message());
}

}  // namespace
}  // namespace quelt::daemon
