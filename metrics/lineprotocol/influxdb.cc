// Line protocol as InfluxDB 1.x reads it (see ParseInfluxDBRecord). The scanning below follows
// the order in which InfluxDB looks at a line, so that a line it refuses is refused here with the
// reason it gives, and a line it takes is taken with the names and values it stores.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "metrics/fieldtypes.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::lineprotocol {
namespace {

constexpr int64_t kMinNano = -9223372036854775806;  // InfluxDB's range of times
constexpr int64_t kMaxNano = 9223372036854775806;
constexpr size_t kMaxKeyLength = 65535;

// The fixed reasons are made once: a refused line costs no allocation for them.
#define QUELT_LP_ERROR(fn, text)                                       \
  const Error& fn() {                                                  \
    static const Error* const err = new Error(errors::Sentinel(text)); \
    return *err;                                                       \
  }
QUELT_LP_ERROR(errMissingMeasurement, "missing measurement")
QUELT_LP_ERROR(errMissingFields, "missing fields")
QUELT_LP_ERROR(errMissingTagKey, "missing tag key")
QUELT_LP_ERROR(errMissingTagValue, "missing tag value")
QUELT_LP_ERROR(errInvalidTagFormat, "invalid tag format")
QUELT_LP_ERROR(errDuplicateTags, "duplicate tags")
QUELT_LP_ERROR(errMissingFieldKey, "missing field key")
QUELT_LP_ERROR(errMissingFieldValue, "missing field value")
QUELT_LP_ERROR(errInvalidFieldFormat, "invalid field format")
QUELT_LP_ERROR(errUnbalancedQuotes, "unbalanced quotes")
QUELT_LP_ERROR(errInvalidNumber, "invalid number")
QUELT_LP_ERROR(errInvalidFloat, "invalid float")
QUELT_LP_ERROR(errInvalidBoolean, "invalid boolean")
QUELT_LP_ERROR(errBadTimestamp, "bad timestamp")
QUELT_LP_ERROR(errPointInvalid, "point is invalid")
QUELT_LP_ERROR(errTimeRange, "time outside range -9223372036854775806 - 9223372036854775806")
QUELT_LP_ERROR(errTextAfterString, "text after the closing quote of a string value")
QUELT_LP_ERROR(errBackslashBeforeSeparator,
               "a backslash before the escaped separator of a measurement")
QUELT_LP_ERROR(errBlankFieldKey, "a field key must not begin with a tab or NUL byte")
QUELT_LP_ERROR(errLineFeedInName, "a line feed in a name must be escaped")
QUELT_LP_ERROR(errTrailingBackslash, "a name must not end with a backslash")
QUELT_LP_ERROR(errMeasurementStart, "a measurement must not begin with a tab, NUL byte or \"#\"")
#undef QUELT_LP_ERROR

// Whether text holds a line feed that no backslash escapes.
bool hasBareLineFeed(std::string_view text) {
  if (std::memchr(text.data(), '\n', text.size()) == nullptr) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '\n') {
      return true;
    }
  }
  return false;
}

// Orders entries by key as std::string does (bytes as unsigned), looking at the first bytes
// before calling memcmp: the keys of a line mostly differ there.
struct byKey {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    const std::string_view x = a.first;
    const std::string_view y = b.first;
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  }
};

// Sorts entries by key, keeping the order of equal keys: an insertion sort for the few keys of
// a usual line, which allocates nothing.
template <class Entry>
void sortByKey(std::vector<Entry>& entries) {
  if (entries.size() > 32) {
    std::stable_sort(entries.begin(), entries.end(), byKey{});
    return;
  }
  for (size_t k = 1; k < entries.size(); ++k) {
    if (!byKey{}(entries[k], entries[k - 1])) continue;
    Entry e = std::move(entries[k]);
    size_t j = k;
    for (; j > 0 && byKey{}(e, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
    entries[j] = std::move(e);
  }
}

// Digits after an optional "-", fewer than 19 of them: an int64 without a range check.
bool shortInt(std::string_view t, int64_t& v) {
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.size() >= 19) return false;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  v = negative ? -n : n;
  return true;
}

// A float the scan let through without an exponent and in fewer than 25 bytes: within range, so
// std::from_chars reads it (correctly rounded) as strconv::ParseFloat would.
bool shortFloat(std::string_view t, double& v) {
  if (t.size() >= 25 || t.find_first_of("eE") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

size_t skipBlanks(std::string_view b, size_t i) {
  while (i < b.size() && isBlank(b[i])) ++i;
  return i;
}

bool isNumeric(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Removes the backslash just before each byte of codes (a measurement's, tag's or field key's
// escapes); every other backslash is itself.
template <size_t N>
std::string unescape(std::string_view raw, const char (&codes)[N]) {
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && std::memchr(codes, raw[i + 1], N - 1)) continue;
    out += raw[i];
  }
  return out;
}

// A string value's text: \" and \\ stand for the character after the backslash.
std::string unescapeString(std::string_view raw) {
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '"')) ++i;
    out += raw[i];
  }
  return out;
}

// The measurement: from 0 to the first comma or space that does not follow a backslash. Sets
// end to that separator's offset.
const Error* scanMeasurement(std::string_view b, size_t& end, bool& tags) {
  if (b.empty() || b[0] == ',') return &errMissingMeasurement();
  for (size_t i = 1;; ++i) {
    if (i >= b.size()) return &errMissingFields();
    if (b[i - 1] == '\\') continue;
    if (b[i] == ',' || b[i] == ' ') {
      end = i;
      tags = b[i] == ',';
      return nullptr;
    }
  }
}

struct rawTag {
  std::string_view key, value;
};

// A field as written: its key and its value.
using rawField = std::pair<std::string_view, std::string_view>;

// A thread's scratch list for one record: empty to begin with, and given back at the end when
// a record of many keys grew it, so that no thread keeps the room of the largest line it saw.
template <class T>
class scratch {
 public:
  explicit scratch(std::vector<T>& v) : v_(v) { v_.clear(); }
  ~scratch() {
    v_.clear();
    if (v_.capacity() > kKeep) std::vector<T>().swap(v_);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

 private:
  static constexpr size_t kKeep = 256;
  std::vector<T>& v_;
};

// The tags after the measurement's comma at i; sets i to the space that ends them.
const Error* scanTags(std::string_view b, size_t& i, std::vector<rawTag>& out, size_t maxKeys,
                      bool& tooMany) {
  while (true) {
    if (maxKeys > 0 && out.size() >= maxKeys) {
      tooMany = true;
      return nullptr;
    }
    const size_t keyStart = i;
    if (i >= b.size() || b[i] == ' ' || b[i] == ',' || b[i] == '=') return &errMissingTagKey();
    while (true) {
      ++i;
      if (i >= b.size() || ((b[i] == ' ' || b[i] == ',') && b[i - 1] != '\\')) {
        return &errMissingTagValue();
      }
      if (b[i] == '=' && b[i - 1] != '\\') break;
    }
    const std::string_view key = b.substr(keyStart, i - keyStart);
    ++i;
    const size_t valueStart = i;
    if (i >= b.size() || b[i] == ',' || b[i] == ' ') return &errMissingTagValue();
    while (true) {
      ++i;
      if (i >= b.size()) return &errMissingFields();
      if (b[i - 1] == '\\') continue;
      if (b[i] == '=') return &errInvalidTagFormat();
      if (b[i] == ',' || b[i] == ' ') break;
    }
    out.push_back({key, b.substr(valueStart, i - valueStart)});
    if (b[i] == ' ') return nullptr;
    ++i;
  }
}

// A number after a field's "=" at i (InfluxDB's rules of form and range); sets i past it.
Error scanNumber(std::string_view b, size_t& i, bool unsignedValues) {
  const size_t start = i;
  bool isInt = false, isUnsigned = false, decimal = false, scientific = false;
  if (i < b.size() && b[i] == '-') {
    ++i;
    if (i == b.size()) return errInvalidNumber();
  }
  for (; i < b.size(); ++i) {
    const char c = b[i];
    if (c == ',' || c == ' ') break;
    if ((c == 'i' || c == 'u') && i > start && !(isInt || isUnsigned)) {
      (c == 'i' ? isInt : isUnsigned) = true;
      continue;
    }
    if (c == '.') {
      if (decimal) return errInvalidNumber();
      decimal = true;
    }
    if (i > start && (c == 'e' || c == 'E')) {
      scientific = true;
      continue;
    }
    if ((c == '+' || c == '-') && (b[i - 1] == 'e' || b[i - 1] == 'E')) continue;
    if (!isNumeric(c)) return errInvalidNumber();
  }
  if ((isInt || isUnsigned) && (decimal || scientific)) return errInvalidNumber();
  size_t digits = i - start;
  if (isInt) --digits;
  if (decimal) --digits;
  if (b[start] == '-') --digits;
  if (digits == 0) return errInvalidNumber();
  const std::string_view text = b.substr(start, i - start);
  if (isInt) {
    if (b[i - 1] != 'i') return errInvalidNumber();
    const std::string_view n = text.substr(0, text.size() - 1);
    if (n.size() >= 19) {
      if (auto [v, err] = strconv::ParseInt(n, 64); err) {
        return Errorf(
            "unable to parse integer %s: strconv.ParseInt: parsing %q: value out of "
            "range",
            n, n);
      }
    }
  } else if (isUnsigned) {
    if (!unsignedValues || b[i - 1] != 'u' || b[start] == '-') return errInvalidNumber();
    const std::string_view n = text.substr(0, text.size() - 1);
    if (n.size() >= 20) {
      if (auto [v, err] = strconv::ParseUint(n, 64); err) {
        return Errorf(
            "unable to parse unsigned %s: strconv.ParseUint: parsing %q: value out "
            "of range",
            n, n);
      }
    }
  } else if (scientific || text.size() >= 25) {
    if (auto [v, err] = strconv::ParseFloat(text, 64); err) return errInvalidFloat();
  }
  return {};
}

// A boolean after a field's "=" at i; sets i past it.
const Error* scanBoolean(std::string_view b, size_t& i) {
  const size_t start = i;
  if (i < b.size() && b[i] != 't' && b[i] != 'f' && b[i] != 'T' && b[i] != 'F') {
    return &errInvalidBoolean();
  }
  ++i;
  while (i < b.size() && b[i] != ',' && b[i] != ' ') ++i;
  const std::string_view t = b.substr(start, std::min(i, b.size()) - start);
  if (t.size() == 1) return nullptr;
  for (std::string_view s : {"true", "True", "TRUE", "false", "False", "FALSE"}) {
    if (t == s) return nullptr;
  }
  return &errInvalidBoolean();
}

// The field section from i (at the blanks after the key): checks its form as InfluxDB does and
// sets end to where it stops (a space outside quotes, or the end of the record).
Error scanFields(std::string_view b, size_t& i, bool unsignedValues) {
  i = skipBlanks(b, i);
  bool quoted = false;
  size_t equals = 0, commas = 0;
  while (i < b.size()) {
    const char c = b[i];
    if (c == '\\' && i + 1 < b.size()) {
      i += 2;
      continue;
    }
    if (c == '"' && equals > commas) {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (c == '=' && !quoted) {
      ++equals;
      if (i >= 2 && (b[i - 1] == ' ' || b[i - 1] == ',') && b[i - 2] != '\\') {
        return errMissingFieldKey();
      }
      if (i + 1 >= b.size() || b[i + 1] == ',' || b[i + 1] == ' ') return errMissingFieldValue();
      const char v = b[i + 1];
      if (isNumeric(v) || v == '-' || v == 'N' || v == 'n') {
        ++i;
        if (Error err = scanNumber(b, i, unsignedValues)) return err;
        continue;
      }
      if (v != '"') {
        ++i;
        if (const Error* err = scanBoolean(b, i)) return *err;
        continue;
      }
    }
    if (c == ',' && !quoted) ++commas;
    if (c == ' ' && !quoted) break;
    ++i;
  }
  if (quoted) return errUnbalancedQuotes();
  if (equals == 0 || commas != equals - 1) return errInvalidFieldFormat();
  return {};
}

Result<Time> timestamp(std::string_view t, Precision precision) {
  int64_t v = 0;
  if (!shortInt(t, v)) {
    auto [parsed, err] = strconv::ParseInt(t, 64);
    if (err) {
      return {
          {},
          Errorf("strconv.ParseInt: parsing %q: %s", t,
                 errors::Is(err, strconv::ErrRange()) ? "value out of range" : "invalid syntax")};
    }
    v = parsed;
  }
  int64_t unit = 1;
  switch (precision) {
    case Precision::kNanosecond:
      break;
    case Precision::kMicrosecond:
      unit = 1000;
      break;
    case Precision::kMillisecond:
      unit = 1000000;
      break;
    case Precision::kSecond:
      unit = 1000000000;
      break;
    case Precision::kMinute:
      unit = int64_t{60} * 1000000000;
      break;
    case Precision::kHour:
      unit = int64_t{3600} * 1000000000;
      break;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(v, unit, &ns) || ns < kMinNano || ns > kMaxNano) {
    return {{}, errTimeRange()};
  }
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) sec -= 1, nsec += 1000000000;
  return {Time::Unix(sec, nsec), {}};
}

// now, truncated to the unit of precision (InfluxDB's time for a line without one).
Time truncated(const Time& now, Precision precision) {
  int64_t unit = 1;
  switch (precision) {
    case Precision::kNanosecond:
      return now;
    case Precision::kMicrosecond:
      unit = 1000;
      break;
    case Precision::kMillisecond:
      unit = 1000000;
      break;
    case Precision::kSecond:
    case Precision::kMinute:
    case Precision::kHour:
      unit = 1000000000;
      break;
  }
  int64_t sec = now.Unix(), nsec = now.Nanosecond() / unit * unit;
  if (precision == Precision::kMinute || precision == Precision::kHour) {
    const int64_t step = precision == Precision::kMinute ? 60 : 3600;
    int64_t r = sec % step;
    if (r < 0) r += step;
    sec -= r;
    nsec = 0;
  }
  return Time::Unix(sec, nsec);
}

}  // namespace

const Error* CheckInfluxDBName(Name kind, std::string_view text) {
  if (text.empty()) {
    switch (kind) {
      case Name::kMeasurement:
        return &errMissingMeasurement();
      case Name::kTagKey:
        return &errMissingTagKey();
      case Name::kTagValue:
        return &errMissingTagValue();
    }
  }
  if (hasBareLineFeed(text)) return &errLineFeedInName();
  // Most names hold no backslash: one scan for it.
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) {
    if (text.back() == '\\') return &errTrailingBackslash();
    if (kind == Name::kMeasurement) {
      for (size_t k = 1; k < text.size(); ++k) {
        if ((text[k] == ',' || text[k] == ' ') && text[k - 1] == '\\') {
          return &errBackslashBeforeSeparator();
        }
      }
    }
  }
  if (kind == Name::kMeasurement && (text[0] == '\t' || text[0] == '\0' || text[0] == '#')) {
    return &errMeasurementStart();
  }
  return nullptr;
}

Parsed ParseInfluxDBRecord(std::string_view record, Precision precision, const Time& now,
                           const InfluxDBRules& rules) {
  auto fail = [](Error err) { return Parsed{{}, std::move(err), false}; };
  auto tooManyKeys = [&] {
    return fail(Errorf("too many keys: over %d", static_cast<uint64_t>(rules.maxKeys)));
  };
  const size_t first = skipBlanks(record, 0);
  if (first >= record.size() || record[first] == '#') return {};
  const std::string_view b = record.substr(first);

  size_t i = 0;
  bool hasTags = false;
  if (const Error* err = scanMeasurement(b, i, hasTags)) return fail(*err);
  const std::string_view rawName = b.substr(0, i);
  // Reused by the calls of one thread: a line costs no allocation for it.
  static thread_local std::vector<rawTag> rawTags;
  const scratch tagsScratch(rawTags);
  if (hasTags) {
    ++i;
    bool tooMany = false;
    if (const Error* err = scanTags(b, i, rawTags, rules.maxKeys, tooMany)) return fail(*err);
    if (tooMany) return tooManyKeys();
  }
  const size_t keyLength = i;

  // Tags: sorted by key, of which none may repeat. The escapes are one-to-one (a separator in a
  // key always follows its backslash), so unescaped keys repeat where written ones do.
  std::vector<metrics::Tags::Entry> tags;
  tags.reserve(rawTags.size());
  for (const rawTag& t : rawTags) {
    tags.emplace_back(unescape(t.key, ", ="), unescape(t.value, ", ="));
  }
  sortByKey(tags);
  for (size_t k = 1; k < tags.size(); ++k) {
    if (tags[k].first == tags[k - 1].first) return fail(errDuplicateTags());
  }
  if (keyLength > kMaxKeyLength) {
    return fail(Errorf("max key length exceeded: %v > %v", static_cast<int64_t>(keyLength),
                       static_cast<int64_t>(kMaxKeyLength)));
  }

  const size_t fieldsStart = skipBlanks(b, i);
  size_t fieldsEnd = i;
  if (Error err = scanFields(b, fieldsEnd, rules.unsignedValues)) return fail(err);
  if (fieldsEnd == fieldsStart) return fail(errMissingFields());

  // The fields, as InfluxDB reads back what the scan let through: a key up to the first "="
  // after a byte other than a backslash, a value up to a comma outside quotes.
  // First the fields as written, each checked; then, when no key holds a backslash (so that the
  // written keys sort as the stored ones), put in key order before any value is built.
  static thread_local std::vector<rawField> rawFields;
  const scratch fieldsScratch(rawFields);
  bool escapedKeys = false, bareLineFeedInKey = false;
  for (size_t at = fieldsStart; at < fieldsEnd;) {
    if (rules.maxKeys > 0 && tags.size() + rawFields.size() >= rules.maxKeys) {
      return tooManyKeys();
    }
    size_t eq = at;
    while (eq < fieldsEnd && !(b[eq] == '=' && (eq == at || b[eq - 1] != '\\'))) ++eq;
    // Where the scan saw this key end: a backslash there escapes the next byte.
    size_t scanned = at;
    while (scanned < fieldsEnd && b[scanned] != '=') scanned += b[scanned] == '\\' ? 2 : 1;
    const std::string_view rawKey = b.substr(at, eq - at);
    size_t end = std::min(eq + 1, fieldsEnd);
    bool quoted = false;
    while (end < fieldsEnd) {
      const char c = b[end];
      if (c == '\\' && end + 1 < fieldsEnd && (b[end + 1] == '"' || b[end + 1] == '\\')) {
        end += 2;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) break;
      ++end;
    }
    const std::string_view value = eq < fieldsEnd ? b.substr(eq + 1, end - eq - 1) : "";
    // A key that ends in an escaped backslash, read back as InfluxDB reads it, runs past the "="
    // the scan saw: InfluxDB refuses some such lines and stores others under keys nobody wrote.
    if (value.empty() || scanned != eq) {
      return fail(Errorf("invalid value: field-key=%s", b.substr(at, end - at)));
    }
    if (keyLength + 4 + rawKey.size() > kMaxKeyLength) {
      return fail(Errorf("max key length exceeded: %v > %v",
                         static_cast<int64_t>(keyLength + 4 + rawKey.size()),
                         static_cast<int64_t>(kMaxKeyLength)));
    }
    // The fields are written in key order, and a blank at the start of the field section is
    // skipped: a key that begins with a tab or NUL byte would lose it when written first.
    if (!rawKey.empty() && (rawKey.front() == '\t' || rawKey.front() == '\0')) {
      return fail(errBlankFieldKey());
    }
    if (std::memchr(rawKey.data(), '\\', rawKey.size()) != nullptr) {
      escapedKeys = true;
      bareLineFeedInKey = bareLineFeedInKey || hasBareLineFeed(rawKey);
    } else if (std::memchr(rawKey.data(), '\n', rawKey.size()) != nullptr) {
      bareLineFeedInKey = true;
    }
    if (value.front() == '"' && (value.size() < 2 || value.back() != '"')) {
      // InfluxDB would store the text before the last byte of the value as the string.
      return fail(errTextAfterString());
    }
    rawFields.push_back({rawKey, value});
    at = end + 1;
  }
  if (!escapedKeys) sortByKey(rawFields);

  std::vector<metrics::Fields::Entry> fields;
  fields.reserve(rawFields.size());
  for (const rawField& f : rawFields) {
    std::string key = escapedKeys ? unescape(f.first, ",\"= ") : std::string(f.first);
    const std::string_view value = f.second;
    const char c = value.front();
    if (c == '"') {
      fields.emplace_back(std::move(key), Any(unescapeString(value.substr(1, value.size() - 2))));
    } else if (std::strchr("0123456789-.nNiIu", c) != nullptr) {
      if (value.back() == 'i') {
        const std::string_view digits = value.substr(0, value.size() - 1);
        int64_t v = 0;
        if (!shortInt(digits, v)) {
          auto [parsed, err] = strconv::ParseInt(digits, 64);
          if (err) return fail(errInvalidNumber());
          v = parsed;
        }
        fields.emplace_back(std::move(key), Any(v));
      } else if (value.back() == 'u') {
        auto [v, err] = strconv::ParseUint(value.substr(0, value.size() - 1), 64);
        if (err) return fail(errInvalidNumber());
        fields.emplace_back(std::move(key), Any(uint64_t{v}));
      } else {
        double v = 0;
        if (!shortFloat(value, v)) {
          auto [parsed, err] = strconv::ParseFloat(value, 64);
          if (err) return fail(errInvalidFloat());
          v = parsed;
        }
        fields.emplace_back(std::move(key), Any(v));
      }
    } else {
      fields.emplace_back(std::move(key), Any(c == 't' || c == 'T'));
    }
  }

  Time ts = truncated(now, precision);
  size_t t = skipBlanks(b, fieldsEnd);
  const size_t tsStart = t;
  for (; t < b.size() && b[t] != ' '; ++t) {
    if (t == tsStart && b[t] == '-') continue;
    if (b[t] < '0' || b[t] > '9') return fail(errBadTimestamp());
  }
  if (t > tsStart) {
    auto [v, err] = timestamp(b.substr(tsStart, t - tsStart), precision);
    if (err) return fail(err);
    ts = v;
    for (; t < b.size(); ++t) {
      if (b[t] != ' ') return fail(errPointInvalid());
    }
  }

  // The names as stored must be written back as they came. A line feed in a name that no
  // backslash escapes gets there only when a line starts with a blank (InfluxDB then looks for
  // quoted values from its first byte on): written back without the blank, it would end the
  // line.
  std::string name = unescape(rawName, ", ");
  if (const Error* err = CheckInfluxDBName(Name::kMeasurement, name)) return fail(*err);
  for (const auto& [key, value] : tags) {
    if (const Error* err = CheckInfluxDBName(Name::kTagKey, key)) return fail(*err);
    if (const Error* err = CheckInfluxDBName(Name::kTagValue, value)) return fail(*err);
  }
  if (bareLineFeedInKey) return fail(errLineFeedInName());

  // What InfluxDB drops when it stores the point.
  auto dropped = [](Error err) { return Parsed{{}, std::move(err), false, true}; };
  if (std::binary_search(tags.begin(), tags.end(), metrics::Tags::Entry{"time", ""}, byKey{})) {
    return dropped(
        Errorf("invalid tag key: input tag \"time\" on measurement \"%s\" is invalid", name));
  }

  // Of repeated field keys the last wins, as InfluxDB stores them; two values of different
  // types would fail InfluxDB's whole request.
  sortByKey(fields);
  size_t out = 0;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (out > 0 && fields[out - 1].first == fields[k].first) {
      const auto was = metrics::FieldTypeOf(fields[out - 1].second, rules.unsignedValues);
      const auto is = metrics::FieldTypeOf(fields[k].second, rules.unsignedValues);
      if (was != is) {
        return dropped(Errorf(
            "field type conflict: input field \"%s\" on measurement \"%s\" is type %s, already "
            "exists as type %s",
            fields[k].first, name, metrics::FieldTypeName(*is), metrics::FieldTypeName(*was)));
      }
      fields[out - 1] = std::move(fields[k]);
      continue;
    }
    if (out != k) fields[out] = std::move(fields[k]);
    ++out;
  }
  fields.resize(out);
  if (std::binary_search(fields.begin(), fields.end(), metrics::Fields::Entry{"time", Any()},
                         byKey{})) {
    return dropped(
        Errorf("invalid field name: input field \"time\" on measurement \"%s\" is invalid", name));
  }

  metrics::Fields fieldMap = metrics::Fields::FromEntries(std::move(fields));
  metrics::Tags tagMap = metrics::Tags::FromEntries(std::move(tags));
  return {
      metrics::Point::fromValidMaps(std::move(name), std::move(fieldMap), std::move(tagMap), ts),
      {},
      false};
}

}  // namespace quelt::lineprotocol
