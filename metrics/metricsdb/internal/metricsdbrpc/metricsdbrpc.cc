/*
 * Turns a protobuf metrics point into a validated model point. FromPoint sends each map entry
 * through getValue, which reads whichever oneof member is set, and then through convertType, which
 * gives that value its declared type. The point's timestamp comes next, and the sorted maps are
 * built and validated last. Timestamps and durations, whether in a field or on the point, end in
 * the two FromParts functions, so their limits live in one place. Nothing here keeps mutable
 * state, and a failure travels as the error half of a Result beside an empty value.
 */
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

#include <cstdint>
#include <string>
#include <utility>

#include "convert/convert.h"
#include "platform/base/fmt.h"

namespace quelt::metricsdbrpc {
namespace {

// Both bounds are inclusive and apply to whole seconds only; nanos are checked separately, so
// 253402300799 s with 999999999 ns still passes.
constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z
// Wider than a signed 64-bit nanosecond count can hold, which ends near 9223372036 s. A duration
// inside this limit can therefore still fail the overflow check in durationFromParts.
constexpr int64_t kMaxDurationSeconds = 315576000000;
constexpr int32_t kMaxDurationNanos = 999999999;

// The compact text form of a Timestamp or Duration message: the non-zero fields, each as
// "name:value", separated by one space.
std::string compactText(int64_t seconds, int32_t nanos) {
  // Two zero fields give an empty string; (0, 5) gives "nanos:5" without a leading space.
  std::string out;
  if (seconds != 0) out += "seconds:" + std::to_string(seconds);
  if (nanos != 0) {
    if (!out.empty()) out += ' ';
    out += "nanos:" + std::to_string(nanos);
  }
  return out;
}

// Applies make only to a successful result. On failure the converter's value is dropped for an
// empty Any and its error is handed on untouched, so errors::Is still finds the cause.
template <class T, class Make>
Result<Any> converted(Result<T> r, Make make) {
  if (r.err) return {Any(), std::move(r.err)};
  return {make(r.value), {}};
}

Result<Any> convertKnown(const Any& carried, ::metricsdb::Value_Type declared) {
  using V = ::metricsdb::Value;
  // Keeps the C++ type the converter returned, which decides the kind of the Any. INT and UINT
  // can't use it: their converters yield 64-bit integers, which would be stored as INT64 or UINT64
  // unless wrapped in Int or Uint.
  auto same = [](auto v) { return Any(v); };
  switch (declared) {
    case V::INT:
      return converted(convert::ToInt(carried), [](int64_t v) { return Any(Int(v)); });
    case V::INT8:
      return converted(convert::ToInt8(carried), same);
    case V::INT16:
      return converted(convert::ToInt16(carried), same);
    case V::INT32:
      return converted(convert::ToInt32(carried), same);
    case V::INT64:
      return converted(convert::ToInt64(carried), same);
    case V::UINT:
      return converted(convert::ToUint(carried), [](uint64_t v) { return Any(Uint(v)); });
    case V::UINT8:
      return converted(convert::ToUint8(carried), same);
    case V::UINT16:
      return converted(convert::ToUint16(carried), same);
    case V::UINT32:
      return converted(convert::ToUint32(carried), same);
    case V::UINT64:
      return converted(convert::ToUint64(carried), same);
    case V::BOOL:
      return converted(convert::ToBool(carried), same);
    case V::FLOAT64:
      return converted(convert::ToFloat64(carried), same);
    case V::STRING: {
      auto [s, err] = convert::ToString(carried);
      if (err) return {Any(), err};
      return {Any(std::move(s)), {}};
    }
    case V::TIMESTAMP:
      if (carried.kind() != Kind::kTime) {
        return {Any(), Errorf("value type is not a timestamp: %s", typeName(declared))};
      }
      return {carried, {}};
    case V::DURATION:
      if (carried.kind() != Kind::kDuration) {
        return {Any(), Errorf("value type is not a duration: %s", typeName(declared))};
      }
      return {carried, {}};
    // Reached by UNDEFINED and by numbers the enumeration has no name for, which an open proto3
    // enum lets through parsing.
    default:
      return {Any(), Errorf("unknown value type: %s", typeName(declared))};
  }
}

}  // namespace

std::string typeName(::metricsdb::Value_Type t) {
  // The generated name function returns an empty string for an unknown number, so validity is
  // tested first.
  if (::metricsdb::Value_Type_IsValid(t)) return ::metricsdb::Value_Type_Name(t);
  return std::to_string(static_cast<int>(t));
}

Result<Time> timestampFromProto(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return {Time(), errors::New("timestamp: nil Timestamp")};
  return timestampFromParts(ts->seconds(), ts->nanos());
}

Result<Time> timestampFromParts(int64_t sec, int32_t nsec) {
  // Seconds are judged before nanos, so a message with both out of range reports its seconds.
  if (sec < kMinTimestampSeconds) {
    return {Time(), Errorf("timestamp: %v before 0001-01-01", compactText(sec, nsec))};
  }
  if (sec > kMaxTimestampSeconds) {
    return {Time(), Errorf("timestamp: %v after 10000-01-01", compactText(sec, nsec))};
  }
  if (nsec < 0 || nsec > 999999999) {
    return {Time(), Errorf("timestamp: %v: nanos not in range [0, 1e9)", compactText(sec, nsec))};
  }
  return {Time::Unix(sec, nsec), {}};
}

Result<Duration> durationFromProto(const google::protobuf::Duration* d) {
  if (d == nullptr) return {Duration(), errors::New("duration: nil Duration")};
  return durationFromParts(d->seconds(), d->nanos());
}

Result<Duration> durationFromParts(int64_t sec, int32_t nsec) {
  if (sec < -kMaxDurationSeconds || sec > kMaxDurationSeconds) {
    return {Duration(), Errorf("duration: %v: seconds out of range", compactText(sec, nsec))};
  }
  if (nsec < -kMaxDurationNanos || nsec > kMaxDurationNanos) {
    return {Duration(), Errorf("duration: %v: nanos out of range", compactText(sec, nsec))};
  }
  // Zero seconds go with nanos of either sign: (0, -5) is valid, (1, -1) is not.
  if ((sec < 0 && nsec > 0) || (sec > 0 && nsec < 0)) {
    return {Duration(),
            Errorf("duration: %v: seconds and nanos have different signs", compactText(sec, nsec))};
  }
  int64_t ns = 0;
  // The builtin stores the wrapped product even when it overflows, so the addition below always
  // has a defined input.
  bool overflow = __builtin_mul_overflow(sec, int64_t{1000000000}, &ns);
  // Wrapping addition: an overflow shows as a total whose sign left the sign of nanos.
  ns = static_cast<int64_t>(static_cast<uint64_t>(ns) + static_cast<uint64_t>(int64_t{nsec}));
  // The signs agree by now, so the true sum can't have the opposite sign to nanos. With 9223372036
  // s and 854775808 ns the total is 2^63, which wraps to a negative number while nanos are
  // positive; one nanosecond less is the largest valid duration.
  overflow = overflow || (nsec < 0 && ns > 0) || (nsec > 0 && ns < 0);
  if (overflow) {
    return {Duration(),
            Errorf("duration: %v is out of range for time.Duration", compactText(sec, nsec))};
  }
  return {Duration(ns), {}};
}

Result<Any> getValue(const ::metricsdb::Value& v) {
  using V = ::metricsdb::Value;
  // Only the set member counts here; the declared type is left to convertType.
  switch (v.value_case()) {
    case V::kInt32Value:
      return {Any(v.int32_value()), {}};
    case V::kInt64Value:
      return {Any(v.int64_value()), {}};
    case V::kUint32Value:
      return {Any(v.uint32_value()), {}};
    case V::kUint64Value:
      return {Any(v.uint64_value()), {}};
    case V::kBoolValue:
      return {Any(v.bool_value()), {}};
    case V::kDoubleValue:
      return {Any(v.double_value()), {}};
    case V::kStringValue:
      return {Any(v.string_value()), {}};
    case V::kTimestampValue: {
      auto [t, err] = timestampFromProto(&v.timestamp_value());
      if (err) return {Any(), err};
      return {Any(t), {}};
    }
    case V::kDurationValue: {
      auto [d, err] = durationFromProto(&v.duration_value());
      if (err) return {Any(), err};
      return {Any(d), {}};
    }
    case V::VALUE_NOT_SET:
      break;
  }
  // An empty Any prints as <nil> under %T, which completes the error text.
  static const Any nothing;
  return {Any(), Errorf("unsupported value type: %T", nothing)};
}

Result<Any> convertType(const Any& carried, ::metricsdb::Value_Type declared) {
  return convertKnown(carried, declared);
}

Result<metrics::Point> FromPoint(const ::metricsdb::Point& wire) {
  // Collected first and sorted once: inserting into the sorted map one by one would cost O(n^2)
  // for a message with very many fields.
  std::vector<metrics::Fields::Entry> fieldEntries;
  fieldEntries.reserve(static_cast<size_t>(wire.fields_size()));
  // Protobuf map order is unspecified, so with several bad fields the one reported is not fixed.
  for (const auto& [key, value] : wire.fields()) {
    auto [carried, err] = getValue(value);
    // Both failure sources meet at the return below: a conversion error is moved into err, and
    // only a fully converted field reaches continue.
    if (!err) {
      auto [field, cerr] = convertType(carried, value.type());
      if (!cerr) {
        fieldEntries.emplace_back(key, std::move(field));
        continue;
      }
      err = std::move(cerr);
    }
    return {metrics::Point(), Errorf("unable to recover value for field %s: %w", key, err)};
  }
  // The accessor of an absent message returns a default instance, which would read as the epoch;
  // null keeps "missing" distinct from zero.
  auto [timestamp, terr] = timestampFromProto(wire.has_timestamp() ? &wire.timestamp() : nullptr);
  if (terr) return {metrics::Point(), Errorf("error converting point timestamp: %w", terr)};

  metrics::Fields fields = metrics::Fields::FromEntries(std::move(fieldEntries));
  std::vector<metrics::Tags::Entry> tagEntries;
  tagEntries.reserve(static_cast<size_t>(wire.tags_size()));
  for (const auto& [key, value] : wire.tags()) tagEntries.emplace_back(key, value);
  metrics::Tags tags = metrics::Tags::FromEntries(std::move(tagEntries));

  // What RawPoint does, without copying the freshly built maps a second time.
  if (Error err = metrics::validatePointData(wire.name(), fields, tags, timestamp)) {
    return {metrics::Point(), err};
  }
  // The maps are moved away here, so the validation that reads them has to come first.
  return {metrics::Point::fromValidMaps(wire.name(), std::move(fields), std::move(tags), timestamp),
          {}};
}

}  // namespace quelt::metricsdbrpc
