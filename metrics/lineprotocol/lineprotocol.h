#pragma once
// InfluxDB line protocol as quelt-submit and the daemon's InfluxDB-compatible endpoint read it:
// one point per line,
//
//   measurement[,tagkey=tagvalue...] fieldkey=value[,fieldkey=value...] [timestamp]
//
// with the escapes that the InfluxDB writer of this system produces: a backslash before a comma
// or space in the measurement, before a comma, space or "=" in tag keys and values, before a
// comma, space, "=" or double quote in field keys, and before a double quote or backslash inside
// a string value. A backslash before any other character is itself. String values may span
// lines. Field values: 12i (int64), 12u (uint64), 1.5 or 3 (float64), "text" (string), t, T,
// true, True, TRUE, f, F, false, False, FALSE (bool). Blank lines and lines whose first
// non-blank character is "#" are skipped.
//
// Everything here is safe from any thread; a LineReader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::lineprotocol {

// The unit of the timestamps in the input.
enum class Precision { kNanosecond, kMicrosecond, kMillisecond, kSecond, kMinute, kHour };

// "ns", "us", "ms" or "s"; anything else fails with "invalid precision (%s): it must be ns, us,
// ms or s".
Result<Precision> ParsePrecision(std::string_view text);

// What ParseRecord makes of one record.
struct Parsed {
  // The point; null for a blank or comment line (and on failure).
  metrics::Point point;
  Error err;
  // The record ends inside a string value: it continues on the next line.
  bool unterminated = false;
  // The record parses, but InfluxDB would drop its point when it stores it (err says why).
  bool dropped = false;
};

// Parses one record (without its final line feed; inner line feeds belong to string values). A
// record without a timestamp gets now; a timestamp whose time in nanoseconds falls outside the
// years 1 to 9999 fails with "timestamp %s out of range". A record that cannot be Parsed gives an
// error naming what is wrong, and a point that the model refuses gives RawPoint's validation error.
// Of keys repeated in a record the last wins. With maxKeys above 0, a record of more tags and
// fields together fails with "too many keys: over <maxKeys>" as soon as the key past the bound
// begins (nothing of the rest is read); 0 is no bound. The cost is O(n log n) in the keys.
Parsed ParseRecord(std::string_view record, Precision precision, const Time& now,
                   size_t maxKeys = 0);

// What ParseInfluxDBRecord takes beyond InfluxDB's own rules.
struct InfluxDBRules {
  // The bound on tags and fields together (0: none), "too many keys: over <maxKeys>": checked
  // as the keys are collected, so that a record over it is refused without building them (the
  // field section's form is scanned first, as InfluxDB scans it, which allocates nothing).
  size_t maxKeys = 0;
  // Whether 12u is an unsigned value (the writer sends unsigned values to an InfluxDB that takes
  // them); otherwise it is refused as InfluxDB 1.x refuses it, "invalid number".
  bool unsignedValues = false;
};

// Parses one record (as ParseRecord: without its final line feed) by InfluxDB 1.x's rules
// instead of the point model's, so that what InfluxDB's /write stores is taken, with the same
// names and values, and what it refuses is refused with its reason:
//   - names are any bytes but the separators, escaped as InfluxDB reads them: in a measurement
//     a comma or space after a backslash is not a separator (and the backslash is dropped), in
//     tag keys and values a comma, space or "=", in field keys a backslash escapes the next byte
//     and is dropped before a comma, space, "=" or double quote; no bound on their lengths but
//     InfluxDB's 65535 bytes of series key;
//   - a tag key given twice fails with "duplicate tags"; of field keys given twice the last wins;
//   - values as InfluxDB scans them (12i, 1.5, 1., .5, 1e5, t/T/true/True/TRUE and the false
//     ones, "text"; not +1, NaN, 1u unless rules.unsignedValues): "invalid number", "invalid
//     float", "invalid boolean", "unbalanced quotes", "invalid field format", "missing field
//     key", "missing field value";
//   - leading spaces, tabs and NUL bytes are skipped; a timestamp is digits after an optional
//     "-", followed by nothing but spaces ("bad timestamp", "point is invalid"); a carriage
//     return or tab after it is refused, as InfluxDB refuses it; a record without one gets now
//     truncated to the precision.
// Four kinds of line that InfluxDB takes but stores otherwise than written, or that could not
// be written back as they came, are refused: a string value with text after its closing quote, a
// field key ending in an escaped backslash, a measurement with a backslash before its escaped
// separator, and a field key that begins with a tab or NUL byte. A tag or field named "time", and a
// field given two types in one record, parse but set dropped, as InfluxDB drops such points.
// The point is built without the model's validation, whose rules are the gRPC door's.
Parsed ParseInfluxDBRecord(std::string_view record, Precision precision, const Time& now,
                           const InfluxDBRules& rules);

// The names of a line.
enum class Name { kMeasurement, kTagKey, kTagValue };

// Why text, a name as InfluxDB stores it (unescaped), cannot be written as a name of kind by the
// writer (which puts a backslash before a comma or space in a measurement, and before a comma,
// space or "=" in tag keys and values) so that InfluxDB 1.x reads back text itself; or null.
// The rule of ParseInfluxDBRecord's names, and of every door that takes names from elsewhere
// (Prometheus labels, OpenTelemetry attributes):
//   "missing measurement", "missing tag key", "missing tag value": empty;
//   "a line feed in a name must be escaped": a line feed that no backslash before it escapes
//       (it would end the line);
//   "a name must not end with a backslash": it would escape the separator after it;
//   for a measurement, "a backslash before the escaped separator of a measurement" (InfluxDB
//       stores that as a series without fields), and "a measurement must not begin with a tab,
//       NUL byte or \"#\"" (InfluxDB skips the blanks, and reads a "#" line as a comment).
// Any other bytes are taken, as InfluxDB takes them. A tag key "time" is the caller's to refuse.
const Error* CheckInfluxDBName(Name kind, std::string_view text);

// The offset just past the record that starts at from in text (its line feed included, or the
// end of text), as InfluxDB splits a request body: a backslash escapes the next byte (unless
// that byte ends the text), and once the fields begin (after the first unescaped space) a line
// feed inside a double-quoted value belongs to the value; a double quote opens or closes a value
// only where more "=" than "," have been seen since the fields began.
size_t RecordEnd(std::string_view text, size_t from);

// The records of a file descriptor, which it reads but does not own or close.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next physical line, without its line feed, into line, and its number (from 1) into
  // number. False at the end of the input (a last line without a line feed still counts), or
  // with the read error.
  Result<bool> Next(std::string& line, int64_t& number);

 private:
  const int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t lines_ = 0;
};

// The bound on the tags and fields of one record that the daemon's doors apply by default.
inline constexpr size_t kDefaultMaxKeys = 65536;

// The longest record accepted: a string value may run over many lines, but not without end.
inline constexpr size_t kMaxRecordSize = 4 << 20;

}  // namespace quelt::lineprotocol
