#pragma once

// OpenTelemetry metrics (OTLP 1.x) in front of a metrics endpoint: the gRPC service
// opentelemetry.proto.collector.metrics.v1.MetricsService/Export and OTLP/HTTP's POST /v1/metrics
// (binary protobuf or JSON), both mapped to points by one rule (Mapper) and handed to the
// endpoint in lists, the path a gRPC Submit call's points take.
//
// The mapping (one point per data point; every field a float):
//   measurement   the metric's name
//   tags          the attributes of the resource, the scope (and its name and version as
//                 otel.scope.name, otel.scope.version) and the data point, a later one winning on
//                 a shared key; MappingOptions::tagAttributes, when not empty, keeps only those
//                 listed. Strings as they are; bools, ints and doubles as text; bytes in base64;
//                 arrays and maps as JSON; empty values left out
//   time          time_unix_nano (0: the time of receipt)
//   gauge         gauge = the value (an int value as a float)
//   sum           counter = the value for a monotonic cumulative sum; gauge = the value for a
//                 non-monotonic cumulative one
//   histogram     count, sum (when present), min and max (when present), and per bucket bound
//                 <bound> = the observations <= it (cumulative, as Prometheus counts), "+Inf" =
//                 count; bounds written as the shortest decimal that reads back ("0.005", "1",
//                 "1e+06")
//   exponential   the same fields, the bounds those of its buckets: from the most negative bucket
//   histogram     up through the zero bucket (bound zero_threshold) to the positive ones; a bound
//                 too large for a double is left to "+Inf"
//   summary       count, sum and per quantile <quantile> = its value ("0.5", "0.99")
// Refused data points, counted by reason (Rejected) and answered as OTLP's partial success:
//   no_value      a number point without a value, or any point flagged "no recorded value"
//   nan           a gauge or sum whose value is NaN (a NaN field of a histogram or summary is
//                 left out, the point kept)
//   temporality   a sum or histogram of delta (or unspecified) temporality: the daemon keeps no
//                 state per series to add deltas up, so exporters are to send cumulative
//   invalid       buckets that do not match the bounds, a NaN bound, an exponential scale
//                 outside -10..20, a time past the year 2262
//   name          a metric name or an attribute key or value that InfluxDB 1.x would not store
//                 as that measurement, tag key or tag value (lineprotocol::CheckInfluxDBName: a
//                 bare line feed, a trailing backslash, an empty name, a metric name starting
//                 with "#"), or a key "time"; any other bytes are taken, escaped by the writer
//   unwritable    what InfluxDB cannot store (+/-Inf, a series key over 64 KiB)
//   too_many_keys more tags and fields than MappingOptions::maxKeys

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/grpc/server.h"
#include "platform/http/http.h"
#include "platform/prometheus/prometheus.h"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}  // namespace opentelemetry::proto::collector::metrics::v1

namespace quelt::otlp {

using Request = ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// The service (its one method is Export) and OTLP/HTTP's path.
inline constexpr char kServiceName[] = "opentelemetry.proto.collector.metrics.v1.MetricsService";
inline constexpr char kHTTPPath[] = "/v1/metrics";

// Why a data point was not taken (see the mapping above).
enum class Rejected {
  kNoValue,
  kNaN,
  kTemporality,
  kInvalid,
  kName,
  kUnwritable,
  kTooManyKeys,
};
inline constexpr size_t kRejectedReasons = 7;

// "no_value", "nan", "temporality", "invalid", "name", "unwritable", "too_many_keys".
const char* RejectedLabel(Rejected reason);

// The data points one request rejected: by reason, and the first one's message.
struct Rejections {
  std::array<int64_t, kRejectedReasons> byReason{};
  int64_t total = 0;
  std::string first;

  void Add(Rejected reason, std::string message);
  // "" when none; otherwise "N data points rejected (nan 1, temporality 2); the first: <first>".
  std::string Message() const;
};

struct MappingOptions {
  // The attribute keys that become tags; empty: every attribute.
  std::vector<std::string> tagAttributes;
  // The most tags plus fields of one point (0: no bound).
  size_t maxKeys = 0;
  // The writer's unsigned form and the tags the endpoint adds to every point: each point is
  // checked as the writer will write it, so that one it would refuse is rejected alone.
  bool unsignedSuffix = false;
  metrics::Tags addedTags;
};

// The mapping. Immutable: safe from any number of threads.
class Mapper {
 public:
  explicit Mapper(MappingOptions options);

  // Maps every data point of req: each point to emit, in order; each rejected one to
  // rejections. now is the time of points without one. An error of emit stops the mapping and
  // is returned.
  Error Map(const Request& req, const Time& now, Rejections& rejections,
            const std::function<Error(metrics::Point)>& emit) const;

 private:
  const MappingOptions options_;
  std::vector<std::string> tags_;  // sorted tagAttributes
};

// The format of an OTLP request body.
enum class Format { kProtobuf, kJSON };

// What one export came to.
struct Outcome {
  enum Kind {
    kOK,           // mapped; the points not rejected were accepted
    kInvalid,      // the body does not decode: it can never pass (INVALID_ARGUMENT, 400)
    kUnavailable,  // no room now, or the endpoint failed: worth a retry (UNAVAILABLE, 503)
  };
  Kind kind = kOK;
  bool retryAfter = false;  // kUnavailable because of a bound that frees up soon
  int64_t accepted = 0;
  Rejections rejections;
  std::string message;  // of kInvalid and kUnavailable
};

// What the receiver has done, counted with relaxed atomics (read them at any time).
struct Stats {
  // Requests by transport and answer.
  enum Answer { kOK, kPartial, kInvalid, kUnsupported, kUnavailable, kAnswers };
  std::array<std::atomic<int64_t>, kAnswers> grpc{};
  std::array<std::atomic<int64_t>, kAnswers> http{};
  std::atomic<int64_t> points{0};  // accepted by the endpoint
  std::array<std::atomic<int64_t>, kRejectedReasons> rejected{};
  // Requests refused because the decoded requests held at once were at Config::maxBytesInFlight.
  std::atomic<int64_t> overBudget{0};

  // "G gRPC and H HTTP requests; P points; R data points rejected; answered partial S, invalid
  // I, unavailable U (B for the budget)".
  std::string String() const;
};

struct Config {
  // Where the points go (required).
  std::shared_ptr<metrics::Interface> endpoint;
  MappingOptions mapping;
  // The bytes that requests being decoded and mapped may hold at once, all transports together:
  // each request is charged eight times its body before it is decoded, then what protobuf's
  // arena took for it, at most the whole bound (so one larger than the bound runs alone); a
  // request that would pass the bound is answered UNAVAILABLE (503) at once. 0: no bound.
  size_t maxBytesInFlight = size_t{128} << 20;
  // The time of points without one; must outlive the receiver.
  Clock* clock = &RealClock();
};

// Both doors. Safe from any number of threads.
class Receiver final {
 public:
  // Panics on a config without endpoint (a programmer error).
  explicit Receiver(Config config);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Decodes body, maps it and hands its points to the endpoint in lists of 1000. An endpoint's
  // refusal ends it: the lists before stay accepted (a client that retries sends them again,
  // and InfluxDB keeps one of identical points).
  Outcome Export(const Context& ctx, std::string_view body, Format format);

  // The gRPC service to register; the receiver must outlive the server. Export answers OK with
  // partial_success when data points were rejected; INVALID_ARGUMENT for a message that does
  // not decode; UNAVAILABLE when the endpoint or the decoding budget has no room (OTLP's
  // exporters retry it), or the endpoint fails.
  grpc::ServiceDesc Desc();

  // POST /v1/metrics, body already inflated: Content-Type application/x-protobuf or
  // application/json, answered in the same form: 200 with the ExportMetricsServiceResponse
  // (partial_success when data points were rejected); 400 for a body that does not decode; 415
  // for another Content-Type; 503 (with Retry-After: 1 when room will come) as for UNAVAILABLE.
  // Error answers carry a google.rpc.Status. Methods, authorization and body size are the
  // caller's to check.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r, std::string_view body);

  const Stats& stats() const { return stats_; }

 private:
  const Config config_;
  const Mapper mapper_;
  Stats stats_;
  std::atomic<size_t> held_{0};
};

// Adds the receiver's families to a metrics page, read through receiver when scraped (null: not
// served, no samples):
//   quelt_otlp_requests_total{transport,code}  transport grpc (code OK, InvalidArgument,
//       Unavailable) or http (200, 400, 415, 503); a partial success is OK and 200;
//   quelt_otlp_points_total                     points accepted;
//   quelt_otlp_points_rejected_total{reason}    data points rejected, by RejectedLabel;
//   quelt_otlp_budget_refused_total             requests refused at Config::maxBytesInFlight.
void AddMetrics(prometheus::Registry& registry,
                std::function<std::shared_ptr<Receiver>()> receiver);

}  // namespace quelt::otlp
