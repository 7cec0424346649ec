#pragma once

// The metric data model: field values of fifteen kinds, Fields and Tags maps, and the immutable
// Point, which exists only in a valid state.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/any.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::metrics {

// The one-byte code of a field value's kind: 0 "int" ... 14 "time.Duration" (the codes are the
// Kind numbers of Any). Other codes print as their decimal number.
struct valueType {
  uint8_t code = 0;
  std::string String() const;
  friend bool operator==(valueType, valueType) = default;
};

// Stores the code of a field value in *out (out may be null) and returns true, or returns false
// when the value is of none of the fifteen kinds.
bool typeOf(const Any& value, valueType* out);

// A map from field key to field value (an Any of one of the fifteen kinds). A flat map kept
// sorted by key bytes, so its own iteration order is the key order. A value type: copying
// copies the entries (values are immutable and cheap to share).
class Fields {
 public:
  using Entry = std::pair<std::string, Any>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Fields() = default;
  Fields(std::initializer_list<Entry> entries);
  // A map of these entries in O(n log n); of entries with equal keys the last wins.
  static Fields FromEntries(std::vector<Entry> entries);

  // Inserts or replaces: O(n) unless key is past the last key, so a map of many keys is built
  // with FromEntries.
  void Set(std::string key, Any value);
  // The value under key, or nullptr.
  const Any* Find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // (true, null) when every key and value is valid; otherwise (false, "invalid key (%s): %w" or
  // "invalid value for key %s: %w").
  Result<bool> IsValid() const;
  // The keys in ascending byte order.
  std::vector<std::string> Keys() const;
  Fields Copy() const { return *this; }
  // "{}" or "{key:value,...}".
  std::string String() const;

  friend bool operator==(const Fields&, const Fields&) = default;

 private:
  std::vector<Entry> entries_;
};

// A map from tag key to tag value, flat and sorted like Fields.
class Tags {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Tags() = default;
  Tags(std::initializer_list<Entry> entries);
  // A map of these entries in O(n log n); of entries with equal keys the last wins.
  static Tags FromEntries(std::vector<Entry> entries);

  void Set(std::string key, std::string value);
  const std::string* Find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // (true, null), or (false, "invalid key (%s): %w" or "invalid value (%s) for key %s: %w").
  Result<bool> IsValid() const;
  std::vector<std::string> Keys() const;
  Tags Copy() const { return *this; }
  std::string String() const;

  friend bool operator==(const Tags&, const Tags&) = default;

 private:
  std::vector<Entry> entries_;
};

// The rules. Each gives (true, null) or (false, the rule's error); the first check that fails
// decides.
//
// Names and keys: 1 to 255 bytes of A-Z a-z 0-9 - . _ and not exactly "time". Errors: "must not
// be empty", "length exceeds maximum", "the string \"time\" is prohibited", "invalid character
// (%v)" with the first offending code point in decimal (65533 for a byte that is not UTF-8).
Result<bool> IsNameValid(std::string_view name);
Result<bool> IsKeyValid(std::string_view key);
// One of the fifteen kinds; a float64 not NaN; a text at most 32767 bytes (line breaks allowed).
// Errors: "value is of an unsupported type (%T)", "NaN is an unsupported value for float64",
// "string length exceeds maximum".
Result<bool> IsFieldValueValid(const Any& value);
// 0 to 255 bytes of any text except what the InfluxDB line protocol cannot carry in a tag: a line
// feed or carriage return (it would end the line, and what follows would be read as further
// points) and a trailing backslash (it would escape the separator after it, and InfluxDB would
// refuse the whole batch). Errors: "length exceeds maximum", "must not contain a line break",
// "must not end with a backslash".
Result<bool> IsTagValueValid(std::string_view value);

// The validation of a whole point, in order: name, fields, tags, timestamp.
Error validatePointData(std::string_view name, const Fields& fields, const Tags& tags,
                        const Time& timestamp);

struct PointData {
  std::string name;
  std::shared_ptr<const Fields> fields;  // never null; may be shared between derived points
  std::shared_ptr<const Tags> tags;      // never null
  Time timestamp;
};

// An immutable metric point: a cheap handle, shared between threads freely. The default Point is
// the null point: Name() "", empty maps, the zero Timestamp(), String() "<nil>". Every non-null
// Point was built valid by RawPoint (or binary decoding) and never changes.
class Point {
 public:
  Point() = default;

  explicit operator bool() const { return d_ != nullptr; }

  std::string Name() const;
  // Fresh copies of the maps.
  metrics::Fields Fields() const;
  metrics::Tags Tags() const;
  Time Timestamp() const;
  // "timestamp=%s name=%s fields=%s tags=%s", or "<nil>".
  std::string String() const;

  // Borrowed views for the hot paths (no copy); empty for the null point.
  std::string_view NameView() const;
  const metrics::Fields& FieldsView() const;
  const metrics::Tags& TagsView() const;
  const std::shared_ptr<const metrics::Fields>& SharedFields() const;

  // The same handle (identity).
  friend bool operator==(const Point& a, const Point& b) { return a.d_ == b.d_; }

  // For this package and its encodings: wraps data that has been validated already.
  static Point fromValidData(PointData data);
  // The same for maps of its own: both are kept in one block (the point's maps shared with
  // points derived from it keep that block).
  static Point fromValidMaps(std::string name, metrics::Fields fields, metrics::Tags tags,
                             const Time& timestamp);

 private:
  explicit Point(std::shared_ptr<const PointData> d) : d_(std::move(d)) {}
  std::shared_ptr<const PointData> d_;
};

// Validates and builds a point holding copies of both maps; on failure no point and the
// validation error.
Result<Point> RawPoint(std::string_view name, const Fields& fields, const Tags& tags,
                       const Time& timestamp);

}  // namespace quelt::metrics
