#pragma once

// The types InfluxDB stores field values as, and a checker that keeps the points of one call
// (or one request body) from giving a field two types. InfluxDB refuses a whole write request
// when two of its lines disagree on a field's type, and a batch mixes the points of many calls:
// one call's conflict would cost every other call's points in the batch. A door refuses the
// conflicting point instead, before it acknowledges anything.
//
// Only the points of one call are compared. The types InfluxDB already holds are not known
// here and are not guessed: they change with shard groups, dropped measurements and other
// writers, and a stale guess would refuse points InfluxDB would store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/metrics.h"
#include "platform/base/error.h"

namespace quelt::metrics {

// A field's type as InfluxDB stores it.
enum class FieldType : uint8_t { kFloat, kInteger, kUnsigned, kString, kBoolean };

// "float", "integer", "unsigned", "string", "boolean": InfluxDB's names.
const char* FieldTypeName(FieldType t);

// The type the writer gives a value: float64 a float; the signed kinds and the unsigned ones
// other than uint64 an integer; uint64 unsigned when the writer writes the unsigned suffix,
// otherwise an integer (then InfluxDB cannot tell the two apart); text, points in time and
// durations a string; bool a boolean. None for a value of none of the fifteen kinds.
std::optional<FieldType> FieldTypeOf(const Any& value, bool unsignedSuffix);

// The types of each (measurement, field key) given by the points checked so far. Belongs to one
// call's thread. What it remembers is bounded (kMaxRememberedBytes of names and keys): a call
// that names more is compared from then on with the points after the bound only.
class FieldTypes final {
 public:
  explicit FieldTypes(bool unsignedSuffix = false) : unsignedSuffix_(unsignedSuffix) {}
  FieldTypes(const FieldTypes&) = delete;
  FieldTypes& operator=(const FieldTypes&) = delete;

  // Null, remembering the types of the point's fields, when none of them has another type than
  // an earlier point gave the same field of the same measurement. Otherwise a refusal of kind
  // kUnwritable for the first such field in key order, "field type conflict: input field
  // \"<key>\" on measurement \"<name>\" is type <new>, already exists as type <old>", and
  // nothing of the point is remembered. A null point is nothing to check.
  Error Check(const Point& point);

  static constexpr size_t kMaxRememberedBytes = 256 << 10;

 private:
  struct field {
    std::string key;
    FieldType type;
  };
  // The fields of one measurement, sorted by key as a point's fields are.
  using fields = std::vector<field>;

  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  fields& lookup(std::string_view name);

  const bool unsignedSuffix_;
  std::unordered_map<std::string, fields, nameHash, std::equal_to<>> byName_;
  // The measurement of the last point checked, and its entry: consecutive points of a call
  // mostly share one.
  const std::string* lastName_ = nullptr;
  fields* last_ = nullptr;
  size_t remembered_ = 0;
};

}  // namespace quelt::metrics
