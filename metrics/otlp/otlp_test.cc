/*
 * Builds OTLP requests in memory, sends them through the mapper or the whole receiver, and
 * compares the outcome with InfluxDB line protocol text. The mapper tests start from a request of
 * one metric, fill in its data points and render every emitted point as a line, so one string
 * checks tags, fields, time and order together. The receiver tests encode a request as a client
 * would and put a small in-memory endpoint behind Export: one that records or refuses, and one
 * that blocks to keep a request in flight. No server is started, so status codes and headers are
 * not exercised here.
 */
#include "metrics/otlp/otlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/influxdb/line_protocol.h"
#include "metrics/refusal.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace quelt::otlp {
namespace {

namespace pb = ::opentelemetry::proto;
using pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE;
using pb::metrics::v1::AGGREGATION_TEMPORALITY_DELTA;
using pb::metrics::v1::Metric;

// Odd and far above 2^53, so a double cannot hold it: a time that went through floating point on
// its way would come out with other last digits and fail the comparison.
constexpr uint64_t kT = 1700000000123456789;
// Differs from kT, so a line shows whether the point's own time or the time of receipt was used.
const Time kNow = Time::Unix(1600000000, 0);

// Appends without looking for the key, so a test can set one key at several levels and leave it to
// the mapper which value wins.
void attr(google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs,
          const std::string& key, const std::string& value) {
  auto* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// A request of one metric, under a resource and scope with attributes of their own.
struct built {
  // Owns the metric that m points to. A copy of this struct would have a request of its own but an
  // m that still points into the first one.
  Request req;
  Metric* m;
};
// Sets "host" on both the resource and the scope, so every expected line also checks which one
// wins. The scope gets a name but no version, so otel.scope.version must not show up.
built oneMetric(const std::string& name) {
  built b;
  auto* rm = b.req.add_resource_metrics();
  attr(rm->mutable_resource()->mutable_attributes(), "service.name", "shop");
  attr(rm->mutable_resource()->mutable_attributes(), "host", "from-resource");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("lib");
  attr(sm->mutable_scope()->mutable_attributes(), "host", "from-scope");
  b.m = sm->add_metrics();
  b.m->set_name(name);
  return b;
}

// Further calls on the same metric add points to the same gauge. The returned point lets a case
// add attributes or flags, or overwrite the time.
pb::metrics::v1::NumberDataPoint* gaugePoint(Metric* m, double v) {
  auto* dp = m->mutable_gauge()->add_data_points();
  dp->set_as_double(v);
  dp->set_time_unix_nano(kT);
  return dp;
}

// What one mapping produced: the emitted points as line protocol, in the order they were emitted,
// and the count of those refused.
struct mapped {
  std::string lines;
  Rejections rejections;
};

// Runs the mapper with kNow as the time of receipt. The callback returns the line writer's own
// error, which would end the mapping and come back from Map.
mapped mapAll(const Request& req, MappingOptions options = {}) {
  mapped out;
  const Mapper mapper(std::move(options));
  Error err = mapper.Map(req, kNow, out.rejections, [&](metrics::Point p) {
    return influxdb::appendPoint(out.lines, p, false);
  });
  // Rejected points are no error of Map, so a failure here means that a point got through the
  // mapper which the writer then refused.
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The tags every point of oneMetric carries, in key order as the lines have them; "host" has the
// scope's value because it comes after the resource.
constexpr char kTags[] = "host=from-scope,otel.scope.name=lib,service.name=shop";

TEST(Mapper, MapsEachKindAsDocumented) {
  // One case: fill completes the metric, want is the exact output. reason is compared only when
  // rejected is above zero, so its default means nothing for cases that expect no refusal.
  struct tc {
    const char* name;
    std::function<void(Metric*)> fill;
    std::string want;  // lines, with TAGS for kTags and T for kT
    Rejected reason = Rejected::kInvalid;
    int rejected = 0;
  };
  const tc cases[] = {
      {"gauge double, point attribute wins over scope and resource",
       [](Metric* m) { attr(gaugePoint(m, 1.5)->mutable_attributes(), "host", "from-point"); },
       "m,host=from-point,otel.scope.name=lib,service.name=shop gauge=1.5 T\n"},
      {"gauge int", [](Metric* m) { m->mutable_gauge()->add_data_points()->set_as_int(-7); },
       "m,TAGS gauge=-7 NOW\n"},
      {"monotonic cumulative sum",
       [](Metric* m) {
         // An int value on a cumulative, monotonic sum: it becomes the field "counter", written as
         // the float 42.
         auto* s = m->mutable_sum();
         s->set_is_monotonic(true);
         s->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = s->add_data_points();
         dp->set_as_int(42);
         dp->set_time_unix_nano(kT);
       },
       "m,TAGS counter=42 T\n"},
      {"non-monotonic cumulative sum",
       [](Metric* m) {
         // is_monotonic stays at its default, false, which is what turns the field from "counter"
         // into "gauge".
         auto* s = m->mutable_sum();
         s->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = s->add_data_points();
         dp->set_as_double(-3.25);
         dp->set_time_unix_nano(kT);
       },
       "m,TAGS gauge=-3.25 T\n"},
      {"delta sum",
       [](Metric* m) {
         // Two points, because refusals are counted per data point and not per metric: the
         // expected count is 2.
         auto* s = m->mutable_sum();
         s->set_is_monotonic(true);
         s->set_aggregation_temporality(AGGREGATION_TEMPORALITY_DELTA);
         s->add_data_points()->set_as_int(1);
         s->add_data_points()->set_as_int(2);
       },
       "", Rejected::kTemporality, 2},
      {"sum without temporality",
       [](Metric* m) { m->mutable_sum()->add_data_points()->set_as_int(1); }, "",
       Rejected::kTemporality, 1},
      {"NaN gauge beside a good one",
       [](Metric* m) {
         // The NaN comes first, to show that a refused point does not stop the ones after it.
         gaugePoint(m, std::nan(""));
         gaugePoint(m, 2);
       },
       "m,TAGS gauge=2 T\n", Rejected::kNaN, 1},
      {"no value", [](Metric* m) { m->mutable_gauge()->add_data_points(); }, "", Rejected::kNoValue,
       1},
      {"flagged no recorded value", [](Metric* m) { gaugePoint(m, 1)->set_flags(1); }, "",
       Rejected::kNoValue, 1},
      {"+Inf gauge", [](Metric* m) { gaugePoint(m, std::numeric_limits<double>::infinity()); }, "",
       Rejected::kUnwritable, 1},
      {"explicit histogram: cumulative buckets, +Inf, min and max",
       [](Metric* m) {
         // The buckets hold 1, 2, 3 and 4 observations. Added up they give 0.5=1, 1=3 and 5=6, and
         // the last bucket, which has no upper bound, brings "+Inf" to 10, the same as count.
         auto* h = m->mutable_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = h->add_data_points();
         dp->set_time_unix_nano(kT);
         dp->set_count(10);
         dp->set_sum(12.5);
         dp->set_min(0.1);
         dp->set_max(7);
         for (double b : {0.5, 1.0, 5.0}) dp->add_explicit_bounds(b);
         for (uint64_t c : {1, 2, 3, 4}) dp->add_bucket_counts(c);
       },
       "m,TAGS +Inf=10,0.5=1,1=3,5=6,count=10,max=7,min=0.1,sum=12.5 T\n"},
      {"histogram without buckets or sum",
       [](Metric* m) {
         // A bound without any bucket counts is accepted: the bound is dropped and only count and
         // "+Inf" remain. No sum was set, so there is no sum field either.
         auto* h = m->mutable_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = h->add_data_points();
         dp->set_time_unix_nano(kT);
         dp->set_count(3);
         dp->add_explicit_bounds(1);
       },
       "m,TAGS +Inf=3,count=3 T\n"},
      {"histogram whose buckets do not match its bounds",
       [](Metric* m) {
         // Once bucket counts are given there must be one more than there are bounds. Here one
         // bound comes with one count where two are needed, so the point is refused.
         auto* h = m->mutable_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = h->add_data_points();
         dp->add_explicit_bounds(1);
         dp->add_bucket_counts(1);
       },
       "", Rejected::kInvalid, 1},
      {"delta histogram",
       [](Metric* m) {
         // Temporality is checked for histograms as it is for sums.
         auto* h = m->mutable_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_DELTA);
         h->add_data_points()->set_count(1);
       },
       "", Rejected::kTemporality, 1},
      {"exponential histogram: negative, zero and positive buckets",
       [](Metric* m) {
         auto* h = m->mutable_exponential_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = h->add_data_points();
         dp->set_time_unix_nano(kT);
         dp->set_count(10);
         dp->set_sum(3);
         dp->set_scale(0);  // base 2
         dp->set_zero_count(1);
         // (-4, -2] holds 2, (-2, -1] holds 1; (1, 2] holds 3, (2, 4] holds 3.
         dp->mutable_negative()->set_offset(0);
         // The running total starts at the most negative bucket: -2=2, then -1=2+1=3, the zero
         // bucket gives 0=3+1=4, and the positive ones 2=4+3=7 and 4=7+3=10. Negative counts are
         // listed from the bucket nearest zero outwards, so the mapper has to walk them backwards.
         dp->mutable_negative()->add_bucket_counts(1);
         dp->mutable_negative()->add_bucket_counts(2);
         dp->mutable_positive()->set_offset(0);
         dp->mutable_positive()->add_bucket_counts(3);
         dp->mutable_positive()->add_bucket_counts(3);
       },
       "m,TAGS +Inf=10,-1=3,-2=2,0=4,2=7,4=10,count=10,sum=3 T\n"},
      {"exponential histogram at a fine scale",
       [](Metric* m) {
         auto* h = m->mutable_exponential_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         auto* dp = h->add_data_points();
         dp->set_time_unix_nano(kT);
         dp->set_count(1);
         dp->set_scale(1);  // base sqrt(2)
         // Offset 1 makes the first count bucket 1, whose upper bound is sqrt(2)^2 = 2. The zero
         // bucket is written even though it is empty, hence "0=0".
         dp->mutable_positive()->set_offset(1);
         dp->mutable_positive()->add_bucket_counts(1);  // (sqrt2, 2]
       },
       "m,TAGS +Inf=1,0=0,2=1,count=1 T\n"},
      {"exponential histogram with a scale out of range",
       [](Metric* m) {
         auto* h = m->mutable_exponential_histogram();
         h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
         // One above the highest scale taken, 20.
         h->add_data_points()->set_scale(21);
       },
       "", Rejected::kInvalid, 1},
      {"summary: quantiles as fields, a NaN quantile value left out",
       [](Metric* m) {
         // A summary has no temporality to check. The NaN value of quantile 0.99 costs only that
         // field; the point is kept and nothing is counted as rejected.
         auto* dp = m->mutable_summary()->add_data_points();
         dp->set_time_unix_nano(kT);
         dp->set_count(4);
         dp->set_sum(10);
         auto* q = dp->add_quantile_values();
         q->set_quantile(0.5);
         q->set_value(2);
         q = dp->add_quantile_values();
         q->set_quantile(0.99);
         q->set_value(std::nan(""));
       },
       "m,TAGS 0.5=2,count=4,sum=10 T\n"},
      {"a metric without data", [](Metric*) {}, ""},
      {"an attribute value with a line feed",
       [](Metric* m) { attr(gaugePoint(m, 1)->mutable_attributes(), "k", "a\nb"); }, "",
       Rejected::kName, 1},
      {"names as InfluxDB takes them, escaped",
       [](Metric* m) {
         // Spaces, commas and equals signs come out behind a backslash, while the colon, the slash
         // and the carriage return pass unchanged. Only a line feed, as in the case before, makes
         // a value unusable.
         m->set_name("job:rate5m a,b");
         attr(gaugePoint(m, 1)->mutable_attributes(), "k/x y", "v\r,w=");
       },
       "job:rate5m\\ a\\,b,host=from-scope,k/x\\ y=v\r\\,w\\=,otel.scope.name=lib,"
       "service.name=shop gauge=1 T\n"},
      {"a name InfluxDB would read as a comment",
       [](Metric* m) {
         // Written out, the line itself would start with "#", so the name is refused rather than
         // escaped.
         m->set_name("#m");
         gaugePoint(m, 1);
       },
       "", Rejected::kName, 1},
      {"an attribute key \"time\"",
       [](Metric* m) { attr(gaugePoint(m, 1)->mutable_attributes(), "time", "x"); }, "",
       Rejected::kName, 1},
      {"a time past 2262", [](Metric* m) { gaugePoint(m, 1)->set_time_unix_nano(~uint64_t{0}); },
       "", Rejected::kInvalid, 1},
  };
  // Each case gets a fresh request, so nothing a case sets can reach the next one.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    built b = oneMetric("m");
    c.fill(b.m);
    const mapped got = mapAll(b.req);
    std::string want = c.want;
    // "NOW" stands for kNow in nanoseconds. The pattern for T includes the space before it and the
    // line feed after it, so that it matches the time at the end of a line and no other T.
    for (auto [from, to] : {std::pair<std::string, std::string>{"TAGS", kTags},
                            {" T\n", " " + std::to_string(kT) + "\n"},
                            {"NOW", std::to_string(kNow.UnixNano())}}) {
      // Replaces every occurrence, as a case may expect several lines. The loop ends only because
      // no replacement contains its own pattern; a new placeholder must keep to that.
      for (size_t at; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(want, got.lines);
    EXPECT_EQ(c.rejected, got.rejections.total);
    // The count for the expected reason must equal the total, so a point refused for some other
    // reason fails the case too.
    if (c.rejected > 0) {
      EXPECT_EQ(c.rejected, got.rejections.byReason[static_cast<size_t>(c.reason)])
          << got.rejections.Message();
    }
  }
}

// Each attribute type in one line, then the same request with a tag list. Attributes are added in
// no particular order, while the line has them sorted by key.
TEST(Mapper, AttributesOfEveryTypeAndTheTagList) {
  built b = oneMetric("m");
  auto* dp = gaugePoint(b.m, 1);
  auto* attrs = dp->mutable_attributes();
  // Returns the value still unset, so the caller picks its type by the setter it uses.
  auto add = [&](const std::string& key) {
    auto* kv = attrs->Add();
    kv->set_key(key);
    return kv->mutable_value();
  };
  add("b")->set_bool_value(true);
  add("i")->set_int_value(-12);
  add("d")->set_double_value(0.25);
  // The bytes 01 02 are "AQI=" in base64, and the equals sign is then escaped for the line.
  add("bytes")->set_bytes_value("\x01\x02");
  // Becomes the JSON text ["x",2], whose comma is escaped in the line.
  auto* arr = add("arr")->mutable_array_value();
  arr->add_values()->set_string_value("x");
  arr->add_values()->set_int_value(2);
  // A key whose value is never set: the attribute is left out and the point is still taken.
  add("empty");
  EXPECT_EQ(Sprintf("m,arr=[\"x\"\\,2],b=true,bytes=AQI\\=,d=0.25,host=from-scope,i=-12,"
                    "otel.scope.name=lib,service.name=shop gauge=1 %d\n",
                    kT),
            mapAll(b.req).lines);

  // The list is deliberately not in sorted order. It also drops otel.scope.name, which shows that
  // the scope's name is filtered like an ordinary attribute.
  MappingOptions only;
  only.tagAttributes = {"service.name", "i"};
  EXPECT_EQ(Sprintf("m,i=-12,service.name=shop gauge=1 %d\n", kT), mapAll(b.req, only).lines);
}

TEST(Mapper, BoundsTheKeysOfAPoint) {
  built b = oneMetric("m");
  auto* h = b.m->mutable_histogram();
  h->set_aggregation_temporality(AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* dp = h->add_data_points();
  // 100 bounds with 101 bucket counts is a valid shape, so the refusal can only come from the
  // number of keys. The bounds alone are twice the limit of 50, and the point is refused whole
  // instead of losing some of its buckets.
  for (int i = 0; i < 100; ++i) dp->add_explicit_bounds(i);
  for (int i = 0; i <= 100; ++i) dp->add_bucket_counts(1);
  MappingOptions o;
  o.maxKeys = 50;
  const mapped got = mapAll(b.req, o);
  EXPECT_EQ("", got.lines);
  EXPECT_EQ(1, got.rejections.byReason[static_cast<size_t>(Rejected::kTooManyKeys)]);
}

TEST(Mapper, ARejectedResourceRejectsItsPointsAndSaysWhy) {
  built b = oneMetric("m");
  // The bad key sits on the resource, which both points share, so both are refused, though only
  // the first one's message is kept.
  attr(b.req.mutable_resource_metrics(0)->mutable_resource()->mutable_attributes(), "bad\nkey",
       "v");
  gaugePoint(b.m, 1);
  gaugePoint(b.m, 2);
  const mapped got = mapAll(b.req);
  EXPECT_EQ("", got.lines);
  // The message names the metric even though the key belongs to the resource, and shows the line
  // feed as an escape so that the text stays on one line.
  EXPECT_EQ(
      "2 data points rejected (name 2); the first: metric \"m\": attribute key \"bad\\nkey\": a "
      "line "
      "feed in a name must be escaped",
      got.rejections.Message());
}

// An endpoint that keeps the lines of what it takes, or refuses with err.
class collector final : public metrics::Interface, public metrics::submitSlicer {
 public:
  // Goes through the list form, so a single point is recorded or refused in the same way as a
  // list.
  Error Submit(const Context& ctx, const metrics::Point& p) override {
    return SubmitSlice(ctx, {p});
  }
  Error SubmitSlice(const Context&, std::vector<metrics::Point> points) override {
    std::lock_guard lock(mu);
    // Refuses the whole list and records none of it. err stays set until the test changes it, so
    // every later call is refused too.
    if (err) return err;
    for (const auto& p : points) (void)influxdb::appendPoint(lines, p, false);
    return {};
  }
  // Held while a list is taken. The tests set err and read lines without it, between calls of
  // Export on their own thread.
  std::mutex mu;
  Error err;
  std::string lines;
};

TEST(Receiver, ExportOutcomes) {
  auto sink = std::make_shared<collector>();
  Config config;
  config.endpoint = sink;
  Receiver receiver(config);

  built b = oneMetric("m");
  // One good point and one NaN, so a successful export is also a partial one.
  gaugePoint(b.m, 1);
  gaugePoint(b.m, std::nan(""));
  const std::string body = b.req.SerializeAsString();

  Outcome o = receiver.Export(Background(), body, Format::kProtobuf);
  EXPECT_EQ(Outcome::kOK, o.kind);
  EXPECT_EQ(1, o.accepted);
  EXPECT_EQ(1, o.rejections.total);
  EXPECT_EQ(Sprintf("m,%s gauge=1 %d\n", kTags, kT), sink->lines);

  // Every byte says that another one follows, so the first field tag never ends and parsing fails.
  o = receiver.Export(Background(), "\xff\xff\xff", Format::kProtobuf);
  EXPECT_EQ(Outcome::kInvalid, o.kind);
  // Well-formed JSON of the wrong shape: a number where the list of resource metrics belongs.
  o = receiver.Export(Background(), "{\"resourceMetrics\": 3}", Format::kJSON);
  EXPECT_EQ(Outcome::kInvalid, o.kind);

  // A full queue is a bound that clears, so the client is told to come back soon, with a fixed
  // text in place of the endpoint's.
  sink->err = metrics::Refuse(metrics::Refused::kQueueFull, "queue full");
  o = receiver.Export(Background(), body, Format::kProtobuf);
  EXPECT_EQ(Outcome::kUnavailable, o.kind);
  EXPECT_TRUE(o.retryAfter);
  EXPECT_EQ("queue full: try again later", o.message);
  // A failing disk is also answered as unavailable, but without the hint that room will come soon.
  sink->err = metrics::Refuse(metrics::Refused::kSpoolIO, "spool: write x: no space left");
  o = receiver.Export(Background(), body, Format::kProtobuf);
  EXPECT_EQ(Outcome::kUnavailable, o.kind);
  EXPECT_FALSE(o.retryAfter);

  // Three exports reached the mapper and only the first was accepted. Refused data points are
  // counted even when the endpoint then fails, so the one NaN is counted three times; the two
  // undecodable bodies add nothing.
  EXPECT_EQ(1, receiver.stats().points.load());
  EXPECT_EQ(3, receiver.stats().rejected[static_cast<size_t>(Rejected::kNaN)].load());
}

TEST(Receiver, ReadsOTLPJSON) {
  auto sink = std::make_shared<collector>();
  Config config;
  config.endpoint = sink;
  Receiver receiver(config);
  // OTLP's JSON: camelCase names, 64-bit integers as strings, enums as numbers, exemplars with
  // hex trace ids, fields this version does not know.
  const std::string body = R"({"resourceMetrics":[{"resource":{"attributes":[
      {"key":"service.name","value":{"stringValue":"shop"}}]},
    "scopeMetrics":[{"scope":{"name":"lib"},"metrics":[
      {"name":"requests","unit":"1","sum":{"aggregationTemporality":2,"isMonotonic":true,
        "dataPoints":[{"asInt":"5","timeUnixNano":"1700000000123456789",
          "exemplars":[{"traceId":"5b8efff798038103d269b633813fc60c","asInt":"1"}]}]}},
      {"name":"latency","histogram":{"aggregationTemporality":2,"dataPoints":[
        {"timeUnixNano":"1700000000123456789","count":3,"sum":0.75,"bucketCounts":["1","2"],
         "explicitBounds":[0.5]}]}, "futureField":{}}]}]}]})";
  // The hex trace id happens to be valid base64, which is how protobuf's JSON reads bytes, so it
  // parses to other bytes; that does no harm, as no field is made from exemplars. The bucket
  // counts 1 and 2 around the bound 0.5 give 0.5=1 and +Inf=3.
  const Outcome o = receiver.Export(Background(), body, Format::kJSON);
  ASSERT_EQ(Outcome::kOK, o.kind) << o.message;
  EXPECT_EQ(0, o.rejections.total);
  EXPECT_EQ(Sprintf("requests,otel.scope.name=lib,service.name=shop counter=5 %d\n"
                    "latency,otel.scope.name=lib,service.name=shop +Inf=3,0.5=1,count=3,sum=0.75 "
                    "%d\n",
                    kT, kT),
            sink->lines);
}

// An endpoint that holds each list until released.
class gate final : public metrics::Interface, public metrics::submitSlicer {
 public:
  Error Submit(const Context& ctx, const metrics::Point& p) override {
    return SubmitSlice(ctx, {p});
  }
  // Reports that a request has arrived, then waits. Waiting releases the mutex, which lets the
  // test take it to set open.
  Error SubmitSlice(const Context&, std::vector<metrics::Point>) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  // Both flags only ever go from false to true, so once the gate is open later calls pass straight
  // through.
  bool entered = false, open = false;
};

TEST(Receiver, RefusesWhatWouldPassItsBudget) {
  auto sink = std::make_shared<gate>();
  Config config;
  config.endpoint = sink;
  built b = oneMetric("m");
  for (int i = 0; i < 20; ++i) gaugePoint(b.m, i);
  const std::string body = b.req.SerializeAsString();
  // With a body of n bytes the bound is 12n. One request is charged 8n before decoding, and a
  // second 8n passes the bound as long as the first still holds more than 4n.
  config.maxBytesInFlight = body.size() * 12;  // room for one request's decoding, not two
  Receiver receiver(config);
  // Stays inside Export, its share of the budget held, until the gate opens.
  std::thread first([&] {
    EXPECT_EQ(Outcome::kOK, receiver.Export(Background(), body, Format::kProtobuf).kind);
  });
  {
    std::unique_lock lock(sink->mu);
    // Once the endpoint has been entered, the first request is decoded and charged for what it
    // really took. Without this wait the second could be the one that gets the room.
    sink->cv.wait(lock, [&] { return sink->entered; });
  }
  // Must be refused before it gets to the endpoint: the gate is still closed, so if it were
  // admitted this call would block and the test would hang.
  const Outcome o = receiver.Export(Background(), body, Format::kProtobuf);
  EXPECT_EQ(Outcome::kUnavailable, o.kind);
  EXPECT_TRUE(o.retryAfter);
  EXPECT_EQ(1, receiver.stats().overBudget.load());
  {
    std::lock_guard lock(sink->mu);
    // Changed under the mutex, so the waiting thread cannot miss it between testing the flag and
    // going to sleep.
    sink->open = true;
  }
  sink->cv.notify_all();
  first.join();
  // Its share given back, the same request fits again.
  EXPECT_EQ(Outcome::kOK, receiver.Export(Background(), body, Format::kProtobuf).kind);
}

}  // namespace
}  // namespace quelt::otlp
