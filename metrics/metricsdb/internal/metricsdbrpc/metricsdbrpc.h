#pragma once

// The conversion of a wire point of the metrics service into a model point. Every function is
// pure and safe to call from any number of threads at once; errors are returned as values with
// the texts that a failed Submit call reports to its client.

#include <cstdint>
#include <string>

#include "metrics/metrics.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "platform/base/any.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::metricsdbrpc {

// Converts every field to its declared kind, converts the timestamp and validates the point.
// Errors, in the order they are checked: "unable to recover value for field %s: %w" (the first
// field that fails), "error converting point timestamp: %w", then RawPoint's validation error
// unchanged.
Result<metrics::Point> FromPoint(const ::metricsdb::Point& wire);

// The carried value of the oneof member that is set: the integer kinds int32, int64, uint32 and
// uint64, bool, float64, string, Time (UTC) or Duration. Nothing set gives "unsupported value
// type: <nil>"; a bad timestamp or duration gives the rule's error.
Result<Any> getValue(const ::metricsdb::Value& v);

// Gives the carried value the declared kind with the range-checked conversions of the convert
// package (their errors unchanged). TIMESTAMP and DURATION pass only a carried Time or Duration
// ("value type is not a timestamp: TIMESTAMP", "value type is not a duration: DURATION");
// UNDEFINED and unknown numbers give "unknown value type: %s".
Result<Any> convertType(const Any& carried, ::metricsdb::Value_Type declared);

// The timestamp and duration rules. A null message is absent. Errors start with "timestamp: "
// and "duration: " and quote the offending message in compact text form.
Result<Time> timestampFromProto(const google::protobuf::Timestamp* ts);
Result<Duration> durationFromProto(const google::protobuf::Duration* d);
// The same rules on the two fields of a message that is present.
Result<Time> timestampFromParts(int64_t seconds, int32_t nanos);
Result<Duration> durationFromParts(int64_t seconds, int32_t nanos);

// The enumeration's text form: its name, or the decimal number when it has none.
std::string typeName(::metricsdb::Value_Type t);

}  // namespace quelt::metricsdbrpc
