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

// The offset just past the record that starts at from in text (its line feed included, or the
// end of text), as InfluxDB splits a request body: a backslash escapes the next byte, and once
// the fields begin (after the first unescaped space) a line feed inside a double-quoted value
// belongs to the value.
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
