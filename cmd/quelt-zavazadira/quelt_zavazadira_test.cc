/*
 * Checks how the daemon builds its path to InfluxDB and how it stops. The first tests build the
 * writer and the endpoint from default options with a few fields changed, then compare whole log
 * lines and error texts, so a reworded message fails them. The last one runs the stop against a
 * sink that lives in memory and records the order in which calls reach it.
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

// The default port shows up only in the write URL: "db.example" is logged without a port but
// written to at db.example:8086. A port in the address, such as 9999, appears in both.
TEST(ConnectToInfluxDB, UsesTheAddressPortOrTheWritersDefaultAndNeverLogsThePassword) {
  struct Case {
    const char* address;
    std::string wantURL;
    std::string wantLine;
  };
  const std::string options = "/\ninfluxdb-timeout=7s\ninfluxdb-username=bob";
  for (const Case& c : {
           Case{"db.example", "http://db.example:8086/write?",
                "Connecting to InfluxDB via http://db.example" + options},
           Case{"db.example:9999", "http://db.example:9999/write?",
                "Connecting to InfluxDB via http://db.example:9999" + options},
           Case{"http://db.example:9999", "http://db.example:9999/write?",
                "Connecting to InfluxDB via http://db.example:9999" + options},
           Case{"https://db.example", "https://db.example:8086/write?",
                "Connecting to InfluxDB via https://db.example" + options +
                    "\ninfluxdb-ca-file=/etc/ca.pem\ninfluxdb-client-cert-file="},
       }) {
    SCOPED_TRACE(c.address);
    Options o = defaultOptions();
    o.InfluxDBAddresses = {address::NewHTTP(c.address).value};
    o.InfluxDBUsername = "bob";
    o.InfluxDBPassword = "hunter2";
    o.InfluxDBTimeout = 7 * kSecond;
    o.InfluxDBCAFile = "/etc/ca.pem";
    // The holder is made from empty settings, so the CA path set above does not reach it; that
    // path matters only to the line expected for the https address.
    o.InfluxDBTLS = influxdb::TLSHolder::New({}).value;
    auto lg = std::make_shared<logtest::Recorder>();
    auto [w, err] = connectToInfluxDB(o, lg);
    ASSERT_FALSE(err) << err;
    EXPECT_THAT(w->writeURL(), StartsWith(c.wantURL));
    // Matches the complete list of lines exactly, so a password printed anywhere in the log would
    // fail here.
    EXPECT_THAT(lg->Lines(), ElementsAre(c.wantLine));
    (void)w->Close();
  }
}

TEST(ConnectToEndpoint, ChecksAndEncodesEachPointAndClosesTheWriter) {
  Options o = defaultOptions();
  o.Tags = {{"a", "1"}};
  // Long enough that no timed flush falls due while the test runs.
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

  // Building a point with an infinite value succeeds; it is Submit that must refuse it, when the
  // point is encoded.
  auto [inf, perr] = metrics::RawPoint("m", {{"v", Any(std::numeric_limits<double>::infinity())}},
                                       {}, Time::Unix(1, 0));
  ASSERT_FALSE(perr) << perr;
  EXPECT_THAT(endpoint->Submit(Background(), inf).Message(),
              StartsWith("error converting point format: "));

  auto* c = dynamic_cast<metrics::closer*>(endpoint.get());
  ASSERT_NE(nullptr, c);
  EXPECT_FALSE(c->Close());
  // A valid point, so the error below can come only from the closed buffer and not from encoding.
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

// A sink that records what reaches it, and refuses appends once closed, as every sink does.
class recordingSink final : public delivery::Sink {
 public:
  Error Encode(const metrics::Point&, delivery::Encoded&) override { return {}; }
  Error Append(const Context&, const delivery::Encoded& run, Call&) override {
    std::lock_guard lock(mu_);
    // An append that comes after Close turns into an error, which the door's own check in the test
    // below reports.
    if (closed_) return delivery::ErrClosed();
    events_.push_back("append " + run.lines);
    return {};
  }
  // Hands the outcome of Append back unchanged, so a refusal is not lost on the way to the caller.
  Error Settle(const Context&, Call&, Error err) override { return err; }
  Error Close(const Context& ctx) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.push_back(ctx.Done() ? "close, deadline passed" : "close");
    return {};
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // The doors are stopped all at once, so appends may come from several threads.
  std::mutex mu_;
  std::vector<std::string> events_;
  bool closed_ = false;
};

// The stop keeps what the doors acknowledge while they drain: the last calls of each door
// still reach the sink, and the sink is closed only after every door has stopped, within the
// stop's time.
TEST(StopInOrder, DoorsDrainBeforeTheSinkCloses) {
  recordingSink sink;
  shutdownBound bound(kMinute);
  auto lastCall = [&](const std::string& lines) {
    // The text is captured by copy because the parameter is gone once lastCall returns, before the
    // door runs.
    return [&, lines] {
      // The number is the byte length of the text, 9 for "grpc v=1\n".
      delivery::Encoded run{lines, {static_cast<uint32_t>(lines.size())}};
      delivery::Sink::Call call;
      // A call the door was answering when the stop came, ending while it drains.
      EXPECT_FALSE(sink.Settle(Background(), call, sink.Append(Background(), run, call)));
    };
  };
  EXPECT_FALSE(stopInOrder({lastCall("grpc v=1\n"), lastCall("write v=1\n")}, sink, bound));
  EXPECT_TRUE(bound.Deadline().has_value()) << "the stop's time has started";
  const std::vector<std::string> events = sink.Events();
  // Ends the test on a wrong count, so back() below is never called on an empty list.
  ASSERT_EQ(3u, events.size());
  // The two appends may come in either order; only the place of the close is fixed, by the check
  // that follows.
  EXPECT_THAT(events,
              ::testing::UnorderedElementsAre("append grpc v=1\n", "append write v=1\n", "close"));
  EXPECT_EQ("close", events.back());
}

}  // namespace
}  // namespace quelt::daemon
