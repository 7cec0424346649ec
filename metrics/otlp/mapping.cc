/*
 * Turns an OTLP metrics request into points that line protocol can carry, at most one per data
 * point, and hands them to the caller's emit. Mapper::Map walks resources, scopes and metrics,
 * gathering shared tags on the way down; metricMapper handles a metric by its kind, and
 * pointBuilder collects one data point's time, tags and fields, then checks and emits it. A data
 * point that cannot be carried is counted in Rejections and the walk goes on. An error from emit
 * ends the walk and is returned, while points already emitted stand.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/influxdb/line_protocol.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/otlp/otlp.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/base/base64.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::otlp {
namespace {

namespace pb = ::opentelemetry::proto;
using pb::common::v1::AnyValue;
using pb::common::v1::KeyValue;
using pb::metrics::v1::AggregationTemporality;
using pb::metrics::v1::Metric;

constexpr uint32_t kNoRecordedValue = pb::metrics::v1::DATA_POINT_FLAGS_NO_RECORDED_VALUE_MASK;

nlohmann::json toJSON(const AnyValue& v);

// Recurses through arrays and key-value lists. A missing value becomes null, so an array element
// without one still keeps its place.
nlohmann::json toJSON(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      return v.string_value();
    case AnyValue::kBoolValue:
      return v.bool_value();
    case AnyValue::kIntValue:
      return v.int_value();
    case AnyValue::kDoubleValue:
      // JSON has no NaN or infinity, and the library would write them as null; as strings they
      // stay readable.
      return std::isfinite(v.double_value())
                 ? nlohmann::json(v.double_value())
                 : nlohmann::json(strconv::FormatFloat(v.double_value(), 'g', -1, 64));
    case AnyValue::kBytesValue:
      return Base64Encode(v.bytes_value());
    case AnyValue::kArrayValue: {
      nlohmann::json a = nlohmann::json::array();
      for (const AnyValue& e : v.array_value().values()) a.push_back(toJSON(e));
      return a;
    }
    case AnyValue::kKvlistValue: {
      nlohmann::json o = nlohmann::json::object();
      // A key that occurs twice keeps its last value.
      for (const KeyValue& kv : v.kvlist_value().values()) o[kv.key()] = toJSON(kv.value());
      return o;
    }
    case AnyValue::VALUE_NOT_SET:
      break;
  }
  return nullptr;
}

// An attribute value as a tag value; empty for no value.
std::string tagValue(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue:
      return v.string_value();
    case AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case AnyValue::kIntValue:
      return strconv::FormatInt(v.int_value());
    case AnyValue::kDoubleValue:
      // Precision -1 asks for the fewest digits that read back as the same double.
      return strconv::FormatFloat(v.double_value(), 'g', -1, 64);
    case AnyValue::kBytesValue:
      return Base64Encode(v.bytes_value());
    case AnyValue::kArrayValue:
    case AnyValue::kKvlistValue:
      // Compact JSON on one line. The replace handler puts a substitute character for invalid
      // UTF-8, where the default would throw. An empty array gives "[]", which is not empty text,
      // so it still becomes a tag.
      return toJSON(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case AnyValue::VALUE_NOT_SET:
      break;
  }
  return {};
}

// A rejection: its reason and message, or none.
struct reject {
  Rejected reason = Rejected::kInvalid;
  std::string message;
};

// The tags shared by the points of one scope: the resource's and the scope's.
using tagList = std::vector<metrics::Tags::Entry>;

// What one Map call shares with its helpers. It holds references only, so it must not outlive that
// call's arguments.
struct context {
  const MappingOptions& options;
  const std::vector<std::string>& keep;  // sorted; empty: all
  const Time& now;
  Rejections& rejections;
  const std::function<Error(metrics::Point)>& emit;

  bool kept(std::string_view key) const {
    // The binary search needs keep in sorted order, which Mapper's constructor sees to; in an
    // unsorted list it could miss keys that are there.
    return keep.empty() || std::binary_search(keep.begin(), keep.end(), key);
  }

  // Appends the attributes to tags; a rejection for one that line protocol cannot carry.
  std::optional<reject> addTags(const google::protobuf::RepeatedPtrField<KeyValue>& attributes,
                                tagList& tags) const {
    // Stops at the first bad attribute and leaves the earlier ones in tags, so after a rejection
    // the list is incomplete and no point may be made from it.
    for (const KeyValue& kv : attributes) {
      // Comes before the checks: an attribute that is not kept cannot cause a rejection, whatever
      // its key.
      if (!kept(kv.key())) continue;
      std::string value = tagValue(kv.value());
      // An empty value is left out rather than rejected, and its key is not checked either.
      if (value.empty()) continue;
      if (Error err = checkTag(kv.key(), value)) {
        return reject{Rejected::kName, err.Message()};
      }
      tags.emplace_back(kv.key(), std::move(value));
    }
    return std::nullopt;
  }

  Error checkTag(std::string_view key, std::string_view value) const {
    // InfluxDB reserves this name for the timestamp, so it cannot serve as a tag key.
    if (key == "time") return errors::New("an attribute key \"time\"");
    // Names as InfluxDB takes them on /write: the writer escapes what line protocol needs.
    if (const Error* err = lineprotocol::CheckInfluxDBName(lineprotocol::Name::kTagKey, key)) {
      return Errorf("attribute key %q: %w", key, *err);
    }
    if (const Error* err = lineprotocol::CheckInfluxDBName(lineprotocol::Name::kTagValue, value)) {
      return Errorf("the value of attribute %q: %w", key, *err);
    }
    return {};
  }
};

// The time of a data point.
std::optional<reject> pointTime(uint64_t nanos, const Time& now, Time& out) {
  // Zero is how OTLP leaves the time unset; such a point gets the time given to Map.
  if (nanos == 0) {
    out = now;
    return std::nullopt;
  }
  // Compared while still unsigned: a value above the int64 range would turn negative in the cast
  // below and pass as an early date.
  if (nanos > static_cast<uint64_t>(influxdb::kMaxNanoTime)) {
    return reject{Rejected::kInvalid, Sprintf("time_unix_nano %d is past the year 2262", nanos)};
  }
  const auto n = static_cast<int64_t>(nanos);
  // Splits into seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
  out = Time::Unix(n / 1000000000, n % 1000000000);
  return std::nullopt;
}

// The field key for a bucket bound or a quantile: 0.5 gives "0.5". Equal doubles give the same
// key, so a series keeps its field names from one export to the next.
std::string boundKey(double bound) { return strconv::FormatFloat(bound, 'g', -1, 64); }

// The fields of one data point, built up and then made a point.
class pointBuilder {
 public:
  pointBuilder(const context& c, const Metric& m, const tagList& shared)
      : c_(c), m_(m), shared_(shared) {}

  // Must succeed before finish, since it sets the time and the tags. After a rejection the builder
  // is only partly filled and is to be dropped.
  std::optional<reject> begin(const google::protobuf::RepeatedPtrField<KeyValue>& attributes,
                              uint64_t timeNanos, uint32_t flags) {
    if (flags & kNoRecordedValue) return reject{Rejected::kNoValue, "no recorded value"};
    if (auto r = pointTime(timeNanos, c_.now, time_)) return r;
    tags_.reserve(shared_.size() + static_cast<size_t>(attributes.size()));
    // Shared tags go first and the point's own attributes after them. A key found in both is
    // entered twice, in that order, and both count towards maxKeys.
    tags_.assign(shared_.begin(), shared_.end());
    return c_.addTags(attributes, tags_);
  }

  void field(std::string key, double v) { fields_.emplace_back(std::move(key), Any(v)); }
  // A field of a histogram or summary: NaN leaves it out.
  void optionalField(std::string key, double v) {
    if (!std::isnan(v)) field(std::move(key), v);
  }
  void reserve(size_t n) { fields_.reserve(n); }

  // Makes the point and emits it; its rejection if it is not writable. An emit error goes to
  // err.
  std::optional<reject> finish(Error& err) {
    // Counts what was really added, so optional fields left out for NaN do not weigh. With maxKeys
    // 10, 4 tags and 7 fields make 11 and are rejected; 0 turns the limit off.
    if (c_.options.maxKeys > 0 && fields_.size() + tags_.size() > c_.options.maxKeys) {
      return reject{Rejected::kTooManyKeys,
                    Sprintf("%d tags and fields: over %d",
                            static_cast<uint64_t>(fields_.size() + tags_.size()),
                            static_cast<uint64_t>(c_.options.maxKeys))};
    }
    // Moves the fields and tags out, so finish can be called only once per builder.
    metrics::Point p =
        metrics::Point::fromValidMaps(m_.name(), metrics::Fields::FromEntries(std::move(fields_)),
                                      metrics::Tags::FromEntries(std::move(tags_)), time_);
    // Checked before emit so that an unwritable point costs only itself and is counted, instead of
    // surfacing as an error that ends the request.
    if (Error e = influxdb::checkPoint(p, c_.options.unsignedSuffix, &c_.options.addedTags)) {
      return reject{Rejected::kUnwritable, "error converting point format: " + e.Message()};
    }
    // A failed emit is not a rejection: nothing is returned for it, and the caller finds it in
    // err.
    err = c_.emit(std::move(p));
    return std::nullopt;
  }

 private:
  const context& c_;
  const Metric& m_;
  const tagList& shared_;
  tagList tags_;
  std::vector<metrics::Fields::Entry> fields_;
  Time time_;
};

bool cumulative(AggregationTemporality t) {
  return t == pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

// Meant for a temporality that is not cumulative. Anything but delta is reported as unspecified,
// values unknown to this enum included.
reject temporality(AggregationTemporality t) {
  return {Rejected::kTemporality, t == pb::metrics::v1::AGGREGATION_TEMPORALITY_DELTA
                                      ? "delta temporality: export cumulative temporality"
                                      : "unspecified temporality"};
}

// The lower bound of bucket index at scale (base 2^(2^-scale)).
double expBound(int64_t index, int32_t scale) {
  // The exponent is index * 2^-scale. Index 3 gives 2^3 = 8 at scale 0, 2^1.5 (about 2.83) at
  // scale 1 and 2^6 = 64 at scale -1. A result too large for a double is infinity, which the
  // callers test for.
  return std::exp2(std::ldexp(static_cast<double>(index), -scale));
}

// Maps one metric; false when emit failed (err holds its error).
class metricMapper {
 public:
  metricMapper(const context& c, const Metric& m, const tagList& shared)
      : c_(c), m_(m), shared_(shared) {}

  // Returns only emit's error; rejections go to the context. A metric with no data yields neither
  // points nor rejections.
  Error run() {
    switch (m_.data_case()) {
      case Metric::kGauge:
        for (const auto& dp : m_.gauge().data_points()) number(dp, "gauge", std::nullopt);
        break;
      case Metric::kSum: {
        const auto& s = m_.sum();
        std::optional<reject> r;
        // Worked out once for the metric but passed to number for each data point, because
        // rejections are counted by data point.
        if (!cumulative(s.aggregation_temporality())) r = temporality(s.aggregation_temporality());
        for (const auto& dp : s.data_points())
          number(dp, s.is_monotonic() ? "counter" : "gauge", r);
        break;
      }
      case Metric::kHistogram:
        histograms();
        break;
      case Metric::kExponentialHistogram:
        exponential();
        break;
      case Metric::kSummary:
        summaries();
        break;
      case Metric::DATA_NOT_SET:
        break;
    }
    return err_;
  }

 private:
  // Asked before each data point, so once emit has failed the remaining ones are neither mapped
  // nor counted as rejected.
  bool stopped() const { return static_cast<bool>(err_); }

  void rejected(const reject& r) {
    c_.rejections.Add(r.reason, Sprintf("metric %q: %s", m_.name(), r.message));
  }

  // A rejection for the metric's name, or none.
  std::optional<reject> nameRejection() const {
    if (const Error* err =
            lineprotocol::CheckInfluxDBName(lineprotocol::Name::kMeasurement, m_.name())) {
      return reject{Rejected::kName, err->Message()};
    }
    return std::nullopt;
  }

  void number(const pb::metrics::v1::NumberDataPoint& dp, const char* key,
              const std::optional<reject>& metricRejection) {
    if (stopped()) return;
    // The metric's own rejection wins over one for its name, so a data point is counted under a
    // single reason.
    if (auto r = metricRejection ? metricRejection : nameRejection()) return rejected(*r);
    pointBuilder b(c_, m_, shared_);
    if (auto r = b.begin(dp.attributes(), dp.time_unix_nano(), dp.flags())) return rejected(*r);
    double v = 0;
    switch (dp.value_case()) {
      case pb::metrics::v1::NumberDataPoint::kAsDouble:
        v = dp.as_double();
        break;
      case pb::metrics::v1::NumberDataPoint::kAsInt:
        // Integers are stored as doubles too, exact up to 2^53: 9007199254740993 becomes
        // 9007199254740992.
        v = static_cast<double>(dp.as_int());
        break;
      case pb::metrics::v1::NumberDataPoint::VALUE_NOT_SET:
        return rejected({Rejected::kNoValue, "a data point without a value"});
    }
    // Only NaN is stopped here; an infinite value goes on to the check in finish.
    if (std::isnan(v)) return rejected({Rejected::kNaN, "a NaN value"});
    b.field(key, v);
    if (auto r = b.finish(err_)) rejected(*r);
  }

  void histograms() {
    const auto& h = m_.histogram();
    for (const auto& dp : h.data_points()) {
      if (stopped()) return;
      if (!cumulative(h.aggregation_temporality())) {
        rejected(temporality(h.aggregation_temporality()));
        continue;
      }
      if (auto r = nameRejection()) {
        rejected(*r);
        continue;
      }
      const int bounds = dp.explicit_bounds_size();
      // An early test on the bounds alone, before tags and fields are built for an oversized
      // point. The exact total is tested in finish.
      if (c_.options.maxKeys > 0 && static_cast<size_t>(bounds) > c_.options.maxKeys) {
        rejected({Rejected::kTooManyKeys, Sprintf("%d bucket bounds: over %d", bounds,
                                                  static_cast<uint64_t>(c_.options.maxKeys))});
        continue;
      }
      // N bounds part the line into N + 1 buckets, so 2 bounds need 3 counts. No counts at all is
      // also accepted: the point then has only the fields set by common.
      if (dp.bucket_counts_size() != 0 && dp.bucket_counts_size() != bounds + 1) {
        rejected({Rejected::kInvalid,
                  Sprintf("%d bucket counts for %d bounds", dp.bucket_counts_size(), bounds)});
        continue;
      }
      if (std::any_of(dp.explicit_bounds().begin(), dp.explicit_bounds().end(),
                      [](double b) { return std::isnan(b); })) {
        rejected({Rejected::kInvalid, "a NaN bucket bound"});
        continue;
      }
      pointBuilder b(c_, m_, shared_);
      if (auto r = b.begin(dp.attributes(), dp.time_unix_nano(), dp.flags())) {
        rejected(*r);
        continue;
      }
      // One field per bound, plus the five that common can add.
      b.reserve(static_cast<size_t>(bounds) + 5);
      common(b, dp);
      if (dp.bucket_counts_size() > 0) {
        uint64_t cum = 0;
        for (int i = 0; i < bounds; ++i) {
          // OTLP counts each bucket by itself, while the fields are running totals. Bounds 1 and 5
          // with counts 2, 3, 1 give "1" = 2 and "5" = 5; the last count is not read, as "+Inf"
          // comes from the data point's count.
          cum += dp.bucket_counts(i);
          const double bound = dp.explicit_bounds(i);
          // common has already written "+Inf" from the count; a bound at infinity would add the
          // same key again.
          if (bound == std::numeric_limits<double>::infinity()) continue;
          b.field(boundKey(bound), static_cast<double>(cum));
        }
      }
      if (auto r = b.finish(err_)) rejected(*r);
    }
  }

  // count, sum, min and max, and the +Inf bucket.
  template <class DP>
  void common(pointBuilder& b, const DP& dp) {
    b.field("count", static_cast<double>(dp.count()));
    b.field("+Inf", static_cast<double>(dp.count()));
    // A sum that was not sent leaves the field out instead of writing 0, and so for min and max.
    if (dp.has_sum()) b.optionalField("sum", dp.sum());
    if (dp.has_min()) b.optionalField("min", dp.min());
    if (dp.has_max()) b.optionalField("max", dp.max());
  }

  void exponential() {
    const auto& h = m_.exponential_histogram();
    for (const auto& dp : h.data_points()) {
      if (stopped()) return;
      if (!cumulative(h.aggregation_temporality())) {
        rejected(temporality(h.aggregation_temporality()));
        continue;
      }
      if (auto r = nameRejection()) {
        rejected(*r);
        continue;
      }
      if (dp.scale() < -10 || dp.scale() > 20) {
        rejected({Rejected::kInvalid, Sprintf("scale %d outside -10..20", dp.scale())});
        continue;
      }
      // The threshold becomes the key of the zero bucket, which sits between the negative and the
      // positive bounds.
      if (std::isnan(dp.zero_threshold()) || dp.zero_threshold() < 0) {
        rejected({Rejected::kInvalid, "a zero threshold that is NaN or negative"});
        continue;
      }
      const auto& neg = dp.negative();
      const auto& pos = dp.positive();
      const size_t n = static_cast<size_t>(neg.bucket_counts_size()) +
                       static_cast<size_t>(pos.bucket_counts_size());
      if (c_.options.maxKeys > 0 && n > c_.options.maxKeys) {
        rejected({Rejected::kTooManyKeys, Sprintf("%d buckets: over %d", static_cast<uint64_t>(n),
                                                  static_cast<uint64_t>(c_.options.maxKeys))});
        continue;
      }
      pointBuilder b(c_, m_, shared_);
      if (auto r = b.begin(dp.attributes(), dp.time_unix_nano(), dp.flags())) {
        rejected(*r);
        continue;
      }
      // One field per bucket, one for the zero bucket and the five that common can add.
      b.reserve(n + 6);
      common(b, dp);
      uint64_t cum = 0;
      // Negative buckets cover [-base^(i+1), -base^i): from the most negative up, each ends at
      // -base^i.
      for (int j = neg.bucket_counts_size() - 1; j >= 0; --j) {
        // Counted before the bound is tested, so a bucket without a usable bound still enters the
        // later totals. At scale 0 and offset 0, negative counts 4, 1 give "-2" = 1, then "-1" =
        // 5.
        cum += neg.bucket_counts(j);
        // Widened to 64 bits because offset plus j could overflow an int32.
        const double upper = -expBound(int64_t{neg.offset()} + j, dp.scale());
        if (std::isinf(upper)) continue;  // below every double: no bound to name
        b.field(boundKey(upper), static_cast<double>(cum));
      }
      cum += dp.zero_count();
      // Everything up to the zero threshold. In the example above, a zero count of 2 at threshold
      // 0 gives "0" = 7.
      b.field(boundKey(dp.zero_threshold()), static_cast<double>(cum));
      for (int j = 0; j < pos.bucket_counts_size(); ++j) {
        cum += pos.bucket_counts(j);
        // A positive bucket ends at the next index, hence the + 1. Going on with the example, a
        // positive count of 3 at offset 0 gives "2" = 10. At scale -10 the same bucket ends at
        // 2^1024, which is infinity, and gets no field.
        const double upper = expBound(int64_t{pos.offset()} + j + 1, dp.scale());
        if (std::isinf(upper)) continue;  // counted in +Inf
        b.field(boundKey(upper), static_cast<double>(cum));
      }
      if (auto r = b.finish(err_)) rejected(*r);
    }
  }

  void summaries() {
    for (const auto& dp : m_.summary().data_points()) {
      if (stopped()) return;
      if (auto r = nameRejection()) {
        rejected(*r);
        continue;
      }
      // A quantile names its field, so a NaN there rejects the data point, while a NaN value
      // further down only leaves out its own field.
      if (std::any_of(dp.quantile_values().begin(), dp.quantile_values().end(),
                      [](const auto& q) { return std::isnan(q.quantile()); })) {
        rejected({Rejected::kInvalid, "a NaN quantile"});
        continue;
      }
      pointBuilder b(c_, m_, shared_);
      if (auto r = b.begin(dp.attributes(), dp.time_unix_nano(), dp.flags())) {
        rejected(*r);
        continue;
      }
      b.reserve(static_cast<size_t>(dp.quantile_values_size()) + 2);
      b.field("count", static_cast<double>(dp.count()));
      // A summary's sum has no presence flag: one that was not sent reads as 0 and is written as
      // 0.
      b.optionalField("sum", dp.sum());
      for (const auto& q : dp.quantile_values()) b.optionalField(boundKey(q.quantile()), q.value());
      if (auto r = b.finish(err_)) rejected(*r);
    }
  }

  const context& c_;
  const Metric& m_;
  const tagList& shared_;
  Error err_;
};

// The data points of a metric, for a rejection of all of them.
int64_t dataPoints(const Metric& m) {
  // Must cover the same kinds as metricMapper::run, or a rejected scope would report too few data
  // points.
  switch (m.data_case()) {
    case Metric::kGauge:
      return m.gauge().data_points_size();
    case Metric::kSum:
      return m.sum().data_points_size();
    case Metric::kHistogram:
      return m.histogram().data_points_size();
    case Metric::kExponentialHistogram:
      return m.exponential_histogram().data_points_size();
    case Metric::kSummary:
      return m.summary().data_points_size();
    case Metric::DATA_NOT_SET:
      break;
  }
  return 0;
}

}  // namespace

// These texts show up in Rejections::Message. With no default case, a compiler can warn when a new
// reason lacks its label.
const char* RejectedLabel(Rejected reason) {
  switch (reason) {
    case Rejected::kNoValue:
      return "no_value";
    case Rejected::kNaN:
      return "nan";
    case Rejected::kTemporality:
      return "temporality";
    case Rejected::kInvalid:
      return "invalid";
    case Rejected::kName:
      return "name";
    case Rejected::kUnwritable:
      return "unwritable";
    case Rejected::kTooManyKeys:
      return "too_many_keys";
  }
  return "unknown";
}

void Rejections::Add(Rejected reason, std::string message) {
  ++byReason[static_cast<size_t>(reason)];
  // Only the first message is kept; later rejections just add to the counts, so memory does not
  // grow with the number of bad points.
  if (total++ == 0) first = std::move(message);
}

std::string Rejections::Message() const {
  if (total == 0) return {};
  std::string reasons;
  // Reasons appear in the order of the enum and those with no count are skipped. Two NaN points
  // give "2 data points rejected (nan 2); the first: ...".
  for (size_t i = 0; i < kRejectedReasons; ++i) {
    if (byReason[i] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += Sprintf("%s %d", RejectedLabel(static_cast<Rejected>(i)), byReason[i]);
  }
  return Sprintf("%d data point%s rejected (%s); the first: %s", total, total == 1 ? "" : "s",
                 reasons, first);
}

// tags_ copies from options_, not from the moved parameter, so options_ has to be declared before
// tags_ in the class.
Mapper::Mapper(MappingOptions options)
    : options_(std::move(options)), tags_(options_.tagAttributes) {
  std::sort(tags_.begin(), tags_.end());
}

Error Mapper::Map(const Request& req, const Time& now, Rejections& rejections,
                  const std::function<Error(metrics::Point)>& emit) const {
  const context c{options_, tags_, now, rejections, emit};
  for (const auto& rm : req.resource_metrics()) {
    tagList resourceTags;
    // Only remembered here: it is counted further down, once per data point, so a bad resource
    // without data points reports nothing.
    std::optional<reject> resourceRejection = c.addTags(rm.resource().attributes(), resourceTags);
    for (const auto& sm : rm.scope_metrics()) {
      // A fresh copy for each scope keeps one scope's tags out of the next.
      tagList shared = resourceTags;
      std::optional<reject> rejection = resourceRejection;
      // After a resource rejection the scope's attributes are not looked at, and the resource's
      // reason stands for every point below it.
      if (!rejection) rejection = c.addTags(sm.scope().attributes(), shared);
      const std::pair<const char*, const std::string*> scope[] = {
          {"otel.scope.name", &sm.scope().name()}, {"otel.scope.version", &sm.scope().version()}};
      for (const auto& [key, value] : scope) {
        // Scope name and version obey the keep list like attributes do, and an empty one is left
        // out.
        if (rejection || value->empty() || !c.kept(key)) continue;
        if (Error err = c.checkTag(key, *value)) {
          rejection = reject{Rejected::kName, err.Message()};
        } else {
          shared.emplace_back(key, *value);
        }
      }
      for (const Metric& m : sm.metrics()) {
        if (rejection) {
          // Adds one rejection per data point, so that the total counts data points and not
          // metrics.
          for (int64_t i = dataPoints(m); i > 0; --i) {
            rejections.Add(rejection->reason,
                           Sprintf("metric %q: %s", m.name(), rejection->message));
          }
          continue;
        }
        // The first emit error ends the whole request, not just this metric. Rejections counted so
        // far stay with the caller.
        if (Error err = metricMapper(c, m, shared).run()) return err;
      }
    }
  }
  return {};
}

}  // namespace quelt::otlp
