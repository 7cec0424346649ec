#pragma once

// InfluxDB line protocol: one line per point, and the rules that decide whether a point can be
// written at all. The check and the encoder share these rules, so a point that passes the check
// is never refused by the encoder.
//
// Everything here is stateless and safe from any thread.

#include <cstdint>
#include <string>

#include "metrics/metrics.h"
#include "platform/base/error.h"

namespace quelt::influxdb {

// Limits of InfluxDB's point model.
inline constexpr int64_t kMinNanoTime = -9223372036854775806;  // the smallest int64 + 2
inline constexpr int64_t kMaxNanoTime = 9223372036854775806;   // the largest int64 - 1
inline constexpr int64_t kMaxKeyLength = 65535;

// Why the non-null point cannot be written, or null. In this order:
//   "point without fields is unsupported";
//   "time outside range %d - %d" (kMinNanoTime, kMaxNanoTime) for a non-zero timestamp outside
//   them;
//   for each field in key order: "all fields must have non-empty names", "+/-Inf is an
//   unsupported value for field %s", "NaN is an unsupported value for field %s", "unsigned
//   value %d of field %s exceeds the largest integer 9223372036854775807" for an unsigned value
//   of 2^63 or more (allowed in a "uint64" value when unsignedSuffix is set), and "value of
//   field %s is of an unsupported type (%s)" for a value of none of the fifteen kinds;
//   "max key length exceeded: %v > %v" when the escaped measurement and tags plus a field key
//   plus 4 exceed kMaxKeyLength.
// addedTags, when given, are tags a later stage adds to the point (the point's own tag winning
// on a shared key); they count towards the key length.
Error checkPoint(const metrics::Point& point, bool unsignedSuffix,
                 const metrics::Tags* addedTags = nullptr);

// Appends the line of a non-null point, line feed included, or, for a point that checkPoint
// refuses, appends nothing and returns its error:
//   measurement[,tagkey=tagvalue...] fieldkey=value[,fieldkey=value...] unixnanoseconds
// Tags and fields in ascending key order; tags with an empty value left out. Backslashes go
// before a comma or space in the measurement; a comma, space or "=" in tag keys and values; a
// comma, space, "=" or double quote in field keys. Values: true/false; floats as the shortest
// decimal that reads back the same, positional (3.0 is 3); integers as digits and "i"; "uint64"
// with unsignedSuffix as digits and "u"; text, points in time (their String) and durations
// (1m30s) as double-quoted text with a backslash before each double quote and backslash.
// addedTags, when given, are written as tags of the point too (its own tag winning on a shared
// key), and checked as checkPoint counts them.
Error appendPoint(std::string& out, const metrics::Point& point, bool unsignedSuffix,
                  const metrics::Tags* addedTags = nullptr);

// Whether a Client with the given unsigned form can write the point: (true, null), or (false,
// checkPoint's error). The null point is nothing to write, so it is writable.
Result<bool> IsWritable(const metrics::Point& point, bool unsignedSuffix = false);

}  // namespace quelt::influxdb
