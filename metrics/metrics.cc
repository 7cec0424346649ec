/*
 * Holds points and the rules they must meet. Fields and Tags are vectors kept sorted by key with
 * each key once, which lets lookups use binary search and makes iteration order fixed. RawPoint
 * checks name, fields, tags and timestamp in that order and then builds a Point, whose data is
 * shared and const. The fromValid functions do no checking and rely on their caller for it. A
 * Point without data answers its accessors from one shared empty record.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "platform/base/fmt.h"
#include "platform/base/keyed.h"
#include "platform/base/strconv.h"

namespace quelt::metrics {
namespace {

// Lengths are counted in bytes, not characters; a value exactly at the limit passes.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTagValueLength = 255;
constexpr size_t kMaxStringFieldLength = 32767;
constexpr uint8_t kFieldKindCount = 15;

// Indexed by the numeric value of Kind, so the order must follow that enum. If the count is raised
// without adding a name, the array still compiles and the new kind prints as an empty string.
constexpr std::array<std::string_view, kFieldKindCount> kTypeNames = {
    "int",    "int8",   "int16", "int32",   "int64",  "uint",      "uint8",        "uint16",
    "uint32", "uint64", "bool",  "float64", "string", "time.Time", "time.Duration"};

// The rules' fixed errors are made once: a refused point costs no allocation for its innermost
// cause.
const Error& errEmpty() {
  // Allocated and never freed, so the reference stays usable while other statics are destroyed at
  // exit. The first call creates it, and the language makes that safe between threads.
  static const Error* const err = new Error(errors::Sentinel("must not be empty"));
  return *err;
}
const Error& errTooLong() {
  static const Error* const err = new Error(errors::Sentinel("length exceeds maximum"));
  return *err;
}
const Error& errTime() {
  static const Error* const err = new Error(errors::Sentinel("the string \"time\" is prohibited"));
  return *err;
}
const Error& errNaN() {
  static const Error* const err =
      new Error(errors::Sentinel("NaN is an unsupported value for float64"));
  return *err;
}
const Error& errStringTooLong() {
  static const Error* const err = new Error(errors::Sentinel("string length exceeds maximum"));
  return *err;
}
const Error& errLineBreak() {
  static const Error* const err = new Error(errors::Sentinel("must not contain a line break"));
  return *err;
}
const Error& errTrailingBackslash() {
  static const Error* const err = new Error(errors::Sentinel("must not end with a backslash"));
  return *err;
}

// Filled at compile time. Bytes from 128 up stay false, so any non-ASCII character is refused at
// its first byte.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
  }
  return table;
}();

// The keys come out in ascending order because the maps are stored that way.
template <class Map>
std::vector<std::string> keysOf(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// Inserts or replaces in a vector sorted by key. Keys that arrive in ascending order (the usual
// case for decoders) append without a search; any other insertion moves the entries after it, so
// many keys are collected and sorted once (sortedUnique) instead.
template <class Entry, class Value>
void setSorted(std::vector<Entry>& entries, std::string key, Value value) {
  // A key equal to the last one fails this test and goes to the search, which replaces its value
  // instead of adding a duplicate.
  if (entries.empty() || entries.back().first < key) {
    entries.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Finds the first entry not below the key. With a and c stored, b lands on c and is inserted
  // before it, while c lands on itself and is replaced.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries.emplace(it, std::move(key), std::move(value));
  }
}

// Sorts entries by key, keeping only the last of equal keys.
template <class Entry>
std::vector<Entry> sortedUnique(std::vector<Entry> entries) {
  SortKeepingLastOfEachKey(
      entries, [](const Entry& e) -> const auto& { return e.first; });
  return entries;
}

// Returns null when the key is absent. The pointer leads into the vector, so a later Set on the
// same map can leave it dangling.
template <class Entry>
const auto* findSorted(const std::vector<Entry>& entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != entries.end() && it->first == key ? &it->second : nullptr;
}

// Stands in for a Point without data, so that the view accessors can return references instead of
// failing. Its maps are empty and its timestamp is the zero time.
const PointData& nullPointData() {
  static const auto* const data = new PointData{"", std::make_shared<const metrics::Fields>(),
                                                std::make_shared<const metrics::Tags>(), Time()};
  return *data;
}

}  // namespace

std::string valueType::String() const {
  if (code < kFieldKindCount) return std::string(kTypeNames[code]);
  return std::to_string(code);
}

// Pass null for out to ask just whether the kind is supported. On false, out is left untouched.
bool typeOf(const Any& value, valueType* out) {
  const auto code = static_cast<uint8_t>(value.kind());
  if (code >= kFieldKindCount) return false;
  if (out != nullptr) out->code = code;
  return true;
}

// Fields

Fields::Fields(std::initializer_list<Entry> entries)
    : entries_(sortedUnique(std::vector<Entry>(entries))) {}

// Takes entries in any order and sorts once, which is cheaper than repeated Set calls when keys do
// not arrive in ascending order.
Fields Fields::FromEntries(std::vector<Entry> entries) {
  Fields f;
  f.entries_ = sortedUnique(std::move(entries));
  return f;
}

void Fields::Set(std::string key, Any value) {
  setSorted(entries_, std::move(key), std::move(value));
}

const Any* Fields::Find(std::string_view key) const { return findSorted(entries_, key); }

// Stops at the first fault in key order, so the same content gives the same error however it was
// inserted. An empty set is valid.
Result<bool> Fields::IsValid() const {
  for (const auto& [key, value] : entries_) {
    if (auto [ok, err] = IsKeyValid(key); !ok) {
      return {false, Errorf("invalid key (%s): %w", key, err)};
    }
    if (auto [ok, err] = IsFieldValueValid(value); !ok) {
      return {false, Errorf("invalid value for key %s: %w", key, err)};
    }
  }
  return {true, {}};
}

std::vector<std::string> Fields::Keys() const { return keysOf(entries_); }

std::string Fields::String() const {
  std::string out = "{";
  for (const auto& [key, value] : entries_) {
    // The opening brace alone has length 1, so the comma is skipped before the first entry.
    // Nothing is escaped: this text is for reading, not for parsing back.
    if (out.size() > 1) out += ',';
    out += key;
    out += ':';
    out += FormatValue(value);
  }
  out += '}';
  return out;
}

// Tags

Tags::Tags(std::initializer_list<Entry> entries)
    : entries_(sortedUnique(std::vector<Entry>(entries))) {}

Tags Tags::FromEntries(std::vector<Entry> entries) {
  Tags t;
  t.entries_ = sortedUnique(std::move(entries));
  return t;
}

void Tags::Set(std::string key, std::string value) {
  setSorted(entries_, std::move(key), std::move(value));
}

const std::string* Tags::Find(std::string_view key) const { return findSorted(entries_, key); }

// Checks each key before its value, so a tag with both wrong reports the key.
Result<bool> Tags::IsValid() const {
  for (const auto& [key, value] : entries_) {
    if (auto [ok, err] = IsKeyValid(key); !ok) {
      return {false, Errorf("invalid key (%s): %w", key, err)};
    }
    if (auto [ok, err] = IsTagValueValid(value); !ok) {
      return {false, Errorf("invalid value (%s) for key %s: %w", value, key, err)};
    }
  }
  return {true, {}};
}

std::vector<std::string> Tags::Keys() const { return keysOf(entries_); }

std::string Tags::String() const {
  std::string out = "{";
  for (const auto& [key, value] : entries_) {
    if (out.size() > 1) out += ',';
    out += key;
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// The rules

Result<bool> IsNameValid(std::string_view name) {
  if (name.empty()) return {false, errEmpty()};
  if (name.size() > kMaxNameLength) return {false, errTooLong()};
  // The match is exact, so "Time" or "time2" passes.
  if (name == "time") return {false, errTime()};
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (kNameBytes[c]) continue;
    // Every allowed character is ASCII, so the first byte that is not one starts the offending
    // character.
    const int32_t codePoint =
        c < 0x80 ? c : static_cast<int32_t>(strconv::DecodeRune(name.substr(i)).r);
    // Reports the code point as a number: a space gives 32, and é, two bytes in UTF-8, gives 233.
    return {false, Errorf("invalid character (%v)", codePoint)};
  }
  return {true, {}};
}

Result<bool> IsKeyValid(std::string_view key) { return IsNameValid(key); }

// The kind is tested before its accessor is used. NaN is refused, but infinities pass this check.
Result<bool> IsFieldValueValid(const Any& value) {
  if (!typeOf(value, nullptr)) {
    return {false, Errorf("value is of an unsupported type (%s)", value.TypeName())};
  }
  if (value.kind() == Kind::kFloat64 && std::isnan(value.Float64())) return {false, errNaN()};
  if (value.kind() == Kind::kString && value.Str().size() > kMaxStringFieldLength) {
    return {false, errStringTooLong()};
  }
  return {true, {}};
}

// Far looser than the key rules: empty values, spaces, commas and non-ASCII text are allowed. A
// line feed would end a line protocol record, and a final backslash would escape the separator
// after the value.
Result<bool> IsTagValueValid(std::string_view value) {
  if (value.size() > kMaxTagValueLength) return {false, errTooLong()};
  for (const char c : value) {
    if (c == '\n' || c == '\r') return {false, errLineBreak()};
  }
  if (!value.empty() && value.back() == '\\') return {false, errTrailingBackslash()};
  return {true, {}};
}

Error validatePointData(std::string_view name, const Fields& fields, const Tags& tags,
                        const Time& timestamp) {
  if (auto [ok, err] = IsNameValid(name); !ok) return Errorf("invalid name (%s): %w", name, err);
  if (auto [ok, err] = fields.IsValid(); !ok) return Errorf("invalid fields: %w", err);
  if (auto [ok, err] = tags.IsValid(); !ok) return Errorf("invalid tags: %w", err);
  // The zero time is the start of year 1, not the Unix epoch, so a timestamp of 0 s since 1970 is
  // accepted.
  if (timestamp.IsZero()) {
    static const Error* const errZero = new Error(errors::Sentinel("illegal zero timestamp"));
    return *errZero;
  }
  return {};
}

// Point

std::string Point::Name() const { return std::string(NameView()); }

// Copies the whole map; FieldsView gives a reference without copying, valid while a Point still
// shares the data.
Fields Point::Fields() const { return FieldsView(); }

Tags Point::Tags() const { return TagsView(); }

Time Point::Timestamp() const { return d_ ? d_->timestamp : Time(); }

std::string Point::String() const {
  if (!d_) return "<nil>";
  return Sprintf("timestamp=%s name=%s fields=%s tags=%s", d_->timestamp, d_->name,
                 d_->fields->String(), d_->tags->String());
}

std::string_view Point::NameView() const { return d_ ? d_->name : nullPointData().name; }

const Fields& Point::FieldsView() const { return *SharedFields(); }

const Tags& Point::TagsView() const { return d_ ? *d_->tags : *nullPointData().tags; }

// Copying the returned pointer keeps the fields alive after the Point is gone.
const std::shared_ptr<const Fields>& Point::SharedFields() const {
  return d_ ? d_->fields : nullPointData().fields;
}

// The caller must have validated the data. Null maps are replaced by the shared empty ones,
// because the view accessors dereference them unchecked.
Point Point::fromValidData(PointData data) {
  if (!data.fields) data.fields = nullPointData().fields;
  if (!data.tags) data.tags = nullPointData().tags;
  return Point(std::make_shared<const PointData>(std::move(data)));
}

Point Point::fromValidMaps(std::string name, metrics::Fields fields, metrics::Tags tags,
                           const Time& timestamp) {
  // Keeps both maps in one allocation. The types are written with metrics:: because Point's own
  // Fields and Tags methods hide them here.
  struct maps {
    maps(metrics::Fields f, metrics::Tags t) : fields(std::move(f)), tags(std::move(t)) {}
    metrics::Fields fields;
    metrics::Tags tags;
  };
  auto m = std::make_shared<const maps>(std::move(fields), std::move(tags));
  // Each pointer refers to one map but shares ownership of the pair, so holding on to the fields
  // also keeps the tags in memory.
  return Point(std::make_shared<const PointData>(
      PointData{std::move(name), std::shared_ptr<const metrics::Fields>(m, &m->fields),
                std::shared_ptr<const metrics::Tags>(m, &m->tags), timestamp}));
}

Result<Point> RawPoint(std::string_view name, const Fields& fields, const Tags& tags,
                       const Time& timestamp) {
  // Validation comes before the maps are copied, so a refused point costs no copy; the caller gets
  // an empty Point with the error.
  if (Error err = validatePointData(name, fields, tags, timestamp)) return {Point(), err};
  return {Point::fromValidMaps(std::string(name), fields, tags, timestamp), {}};
}

}  // namespace quelt::metrics
