#include "metrics/influxdb/line_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/base/fmt.h"

namespace quelt::influxdb {
namespace {

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The bounds of kMinNanoTime and kMaxNanoTime as (seconds, nanoseconds) since 1970, the
// nanoseconds in 0..999999999: Time cannot give its nanosecond count outside them.
constexpr int64_t kMinSec = -9223372037, kMinNsec = 145224194;
constexpr int64_t kMaxSec = 9223372036, kMaxNsec = 854775806;
static_assert((kMinSec + 1) * 1000000000 - (1000000000 - kMinNsec) == kMinNanoTime);
static_assert(kMaxSec * 1000000000 + kMaxNsec == kMaxNanoTime);

bool timeInRange(const Time& t) {
  const int64_t sec = t.Unix(), nsec = t.Nanosecond();
  if (sec < kMinSec || (sec == kMinSec && nsec < kMinNsec)) return false;
  if (sec > kMaxSec || (sec == kMaxSec && nsec > kMaxNsec)) return false;
  return true;
}

// Escaping: the bytes that get a backslash in each section of a line are template arguments, so
// that a text is first tested eight bytes at a time and copied whole when it needs nothing
// (names and keys of valid points never do).

constexpr uint64_t kOnes = 0x0101010101010101;

// Whether any of the eight bytes of x equals b.
constexpr uint64_t hasByte(uint64_t x, unsigned char b) {
  const uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & (kOnes << 7);
}

// Copies n bytes to p and returns the end. The texts of a line are short, and for them a call of
// memcpy costs more than the copy: up to 16 bytes are moved in (overlapping) words.
inline char* copyBytes(char* p, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

template <char... Cs>
struct escaper {
  static bool needed(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((hasByte(x, static_cast<unsigned char>(Cs)) | ...)) return true;
    }
    for (; i < s.size(); ++i) {
      if (((s[i] == Cs) || ...)) return true;
    }
    return false;
  }

  static size_t length(std::string_view s) {
    size_t n = s.size();
    if (!needed(s)) return n;
    for (char c : s) n += ((c == Cs) || ...);
    return n;
  }

  // Writes s at p, escaped, and returns the end (the writers here all work this way: the
  // caller has made room for the bound that lineBound computes).
  static char* put(char* p, std::string_view s) {
    if (!needed(s)) return copyBytes(p, s.data(), s.size());
    for (char c : s) {
      if (((c == Cs) || ...)) *p++ = '\\';
      *p++ = c;
    }
    return p;
  }
};

using measurementEscaper = escaper<',', ' '>;
using tagEscaper = escaper<',', ' ', '='>;
using fieldKeyEscaper = escaper<',', ' ', '=', '"'>;
using stringEscaper = escaper<'"', '\\'>;

char* putQuoted(char* p, std::string_view s) {
  *p++ = '"';
  p = stringEscaper::put(p, s);
  *p++ = '"';
  return p;
}

template <class Int>
char* putInt(char* p, Int v, char suffix) {
  p = std::to_chars(p, p + 20, v).ptr;
  *p++ = suffix;
  return p;
}

// A float takes at most a sign, 309 integral digits or "0." and 340 more.
constexpr size_t kFloatBound = 350;

// The shortest digits that read back as v, laid out positionally: 1e21 is 1 followed by 21
// zeros, 1e-7 is 0.0000001. Below 2^53 the shortest fixed form of std::to_chars is exactly that;
// above, it would give the exact integer value instead (99999999999999991611392 for 1e23), so
// the shortest scientific digits are expanded here.
//
// Most measurements have few decimals (0.013, 12.5), and std::to_chars takes several times as
// long as printing an integer; so first look for the fewest decimals k such that v is m / 10^k
// for an integer m below 2^50, and print m. Below 2^50 at most one m per k can read back as v,
// the one nearest to v * 10^k; it reads back exactly when m / 10^k (correctly rounded, as parsing
// is) is v. The smallest such k gives the shortest text, as std::to_chars would.
char* putShortDecimal(char* p, double v, bool& done) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr double kLimit = 0x1p50;
  const double a = std::fabs(v);
  done = false;
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const double t = a * kPow10[k];
    if (t >= kLimit) return p;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): t >= 0, so this rounds half up
    const double m = static_cast<double>(static_cast<int64_t>(t + 0.5));
    // A near miss of the product is no candidate; only candidates pay for the division.
    if (std::fabs(t - m) > t * 0x1p-50 || m / kPow10[k] != a || (m == 0 && a != 0)) continue;
    if (std::signbit(v)) *p++ = '-';
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(m)).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    if (n > k) {
      p = copyBytes(p, digits, n - k);
      if (k > 0) {
        *p++ = '.';
        p = copyBytes(p, digits + n - k, k);
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      p = std::fill_n(p, k - n, '0');
      p = copyBytes(p, digits, n);
    }
    done = true;
    return p;
  }
  return p;
}

char* putFloat(char* p, double v) {
  bool done;
  if (char* end = putShortDecimal(p, v, done); done) return end;
  if (std::fabs(v) < 9007199254740992.0) {
    return std::to_chars(p, p + kFloatBound, v, std::chars_format::fixed).ptr;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // [-]d[.ddd]e+XX, the exponent at least 15 here
  if (s.front() == '-') {
    *p++ = '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  *p++ = s[0];
  size_t frac = 0;
  if (e > 1) {
    frac = e - 2;
    p = std::copy_n(s.data() + 2, frac, p);
  }
  if (static_cast<size_t>(exp) > frac) p = std::fill_n(p, static_cast<size_t>(exp) - frac, '0');
  return p;
}

Error checkFields(const metrics::Fields& fields, bool unsignedSuffix) {
  for (const auto& [key, value] : fields) {
    if (key.empty()) return errors::New("all fields must have non-empty names");
    switch (value.kind()) {
      case Kind::kFloat64:
        if (std::isinf(value.Float64())) {
          return Errorf("+/-Inf is an unsupported value for field %s", key);
        }
        if (std::isnan(value.Float64())) {
          return Errorf("NaN is an unsupported value for field %s", key);
        }
        break;
      case Kind::kUint64:
        if (unsignedSuffix) break;
        [[fallthrough]];
      case Kind::kUint:
        if (value.Uint64() > kMaxInt64) {
          return Errorf("unsigned value %d of field %s exceeds the largest integer %d",
                        value.Uint64(), key, kMaxInt64);
        }
        break;
      default:
        if (!metrics::typeOf(value, nullptr)) {
          return Errorf("value of field %s is of an unsupported type (%s)", key, value.TypeName());
        }
        break;
    }
  }
  return {};
}

size_t tagLength(const std::string& key, const std::string& value) {
  if (value.empty()) return 0;
  return 2 + tagEscaper::length(key) + tagEscaper::length(value);
}

// The length of the escaped measurement and tags: the series key that InfluxDB limits.
size_t seriesKeyLength(const metrics::Point& point, const metrics::Tags* added) {
  size_t n = measurementEscaper::length(point.NameView());
  const metrics::Tags& own = point.TagsView();
  if (!added || added->empty()) {
    for (const auto& [k, v] : own) n += tagLength(k, v);
    return n;
  }
  // Both maps are sorted by key: walk them together, the point's own value winning.
  auto a = own.begin(), b = added->begin();
  while (a != own.end() || b != added->end()) {
    if (b == added->end() || (a != own.end() && a->first <= b->first)) {
      if (b != added->end() && a->first == b->first) ++b;
      n += tagLength(a->first, a->second);
      ++a;
    } else {
      n += tagLength(b->first, b->second);
      ++b;
    }
  }
  return n;
}

// The rules on the values: fields present, timestamp in range, field values storable.
Error checkValues(const metrics::Point& point, bool unsignedSuffix) {
  const metrics::Fields& fields = point.FieldsView();
  if (fields.empty()) {
    static const Error* const err =
        new Error(errors::Sentinel("point without fields is unsupported"));
    return *err;
  }
  const Time t = point.Timestamp();
  if (!t.IsZero() && !timeInRange(t)) {
    static const Error* const err = new Error(
        Errorf("time outside range %d - %d", int64_t{kMinNanoTime}, int64_t{kMaxNanoTime}));
    return *err;
  }
  return checkFields(fields, unsignedSuffix);
}

// The key-length rule, given the length of the series key.
Error checkKeyLength(size_t seriesKeyLength, const metrics::Fields& fields) {
  for (const auto& entry : fields) {
    // An escaped key is at most twice as long: most keys pass without counting their escapes.
    if (seriesKeyLength + 2 * entry.first.size() + 4 <= static_cast<size_t>(kMaxKeyLength)) {
      continue;
    }
    const size_t sz = seriesKeyLength + fieldKeyEscaper::length(entry.first) + 4;
    if (sz > static_cast<size_t>(kMaxKeyLength)) {
      return Errorf("max key length exceeded: %v > %v", static_cast<int64_t>(sz),
                    int64_t{kMaxKeyLength});
    }
  }
  return {};
}

// A bound on the escaped series key and field key of any field: every byte escaped.
size_t keyLengthBound(const metrics::Point& point, const metrics::Tags* added) {
  size_t n = 2 * point.NameView().size();
  for (const auto& [k, v] : point.TagsView()) n += 2 + 2 * (k.size() + v.size());
  if (added) {
    for (const auto& [k, v] : *added) n += 2 + 2 * (k.size() + v.size());
  }
  size_t longest = 0;
  for (const auto& entry : point.FieldsView()) longest = std::max(longest, entry.first.size());
  return n + 2 * longest + 4;
}

}  // namespace

Error checkPoint(const metrics::Point& point, bool unsignedSuffix, const metrics::Tags* addedTags) {
  if (Error err = checkValues(point, unsignedSuffix)) return err;
  // Most points are far from the bound: their escapes need not be counted.
  if (keyLengthBound(point, addedTags) <= static_cast<size_t>(kMaxKeyLength)) return {};
  return checkKeyLength(seriesKeyLength(point, addedTags), point.FieldsView());
}

namespace {

// Room enough for the line of a point: every byte escaped, numbers at their longest.
size_t lineBound(const metrics::Point& point, const metrics::Tags* added) {
  size_t n = 2 * point.NameView().size() + 24;  // the timestamp: space, 20 digits, line feed
  for (const auto& [key, value] : point.TagsView()) n += 2 + 2 * (key.size() + value.size());
  if (added) {
    for (const auto& [key, value] : *added) n += 2 + 2 * (key.size() + value.size());
  }
  for (const auto& [key, value] : point.FieldsView()) {
    n += 2 + 2 * key.size();
    switch (value.kind()) {
      case Kind::kFloat64:
        n += kFloatBound;
        break;
      case Kind::kString:
        n += 2 + 2 * value.Str().size();
        break;
      case Kind::kTime:
        n += 2 + 2 * (64 + value.TimeValue().ZoneOf().name.size());
        break;
      default:
        n += 2 + 2 * 32;  // integers, booleans, durations
        break;
    }
  }
  return n;
}

char* putTag(char* p, const std::string& key, const std::string& value) {
  if (value.empty()) return p;
  *p++ = ',';
  p = tagEscaper::put(p, key);
  *p++ = '=';
  return tagEscaper::put(p, value);
}

char* putSeriesKey(char* p, const metrics::Point& point, const metrics::Tags* added) {
  p = measurementEscaper::put(p, point.NameView());
  const metrics::Tags& own = point.TagsView();
  if (!added || added->empty()) {
    for (const auto& [key, value] : own) p = putTag(p, key, value);
    return p;
  }
  // As seriesKeyLength walks them: both sorted, the point's own value winning.
  auto a = own.begin(), b = added->begin();
  while (a != own.end() || b != added->end()) {
    if (b == added->end() || (a != own.end() && a->first <= b->first)) {
      if (b != added->end() && a->first == b->first) ++b;
      p = putTag(p, a->first, a->second);
      ++a;
    } else {
      p = putTag(p, b->first, b->second);
      ++b;
    }
  }
  return p;
}

char* putFields(char* p, const metrics::Fields& fields, bool unsignedSuffix) {
  char sep = ' ';
  for (const auto& [key, value] : fields) {
    *p++ = sep;
    sep = ',';
    p = fieldKeyEscaper::put(p, key);
    *p++ = '=';
    switch (value.kind()) {
      case Kind::kBool:
        p = value.Bool() ? std::copy_n("true", 4, p) : std::copy_n("false", 5, p);
        break;
      case Kind::kFloat64:
        p = putFloat(p, value.Float64());
        break;
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        p = putInt(p, value.Int64(), 'i');
        break;
      case Kind::kUint64:
        if (unsignedSuffix) {
          p = putInt(p, value.Uint64(), 'u');
          break;
        }
        [[fallthrough]];
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
        p = putInt(p, value.Uint64(), 'i');  // below 2^63: the check made sure
        break;
      case Kind::kString:
        p = putQuoted(p, value.Str());
        break;
      case Kind::kTime:
        p = putQuoted(p, value.TimeValue().String());
        break;
      case Kind::kDuration:
        p = putQuoted(p, value.DurationValue().String());
        break;
      default:
        break;  // none of the fifteen kinds: the check refused it
    }
  }
  return p;
}

char* putTimestamp(char* p, const Time& t) {
  if (t.IsZero()) {
    *p++ = '\n';  // no timestamp: the server's own time (valid points never get here)
    return p;
  }
  *p++ = ' ';
  return putInt(p, t.UnixNano(), '\n');
}

// Writes the line into buf (of at least lineBound bytes) and returns its end, or null and the
// error of a point that cannot be written.
char* encode(char* buf, const metrics::Point& point, bool unsignedSuffix,
             const metrics::Tags* added, Error& err) {
  if ((err = checkValues(point, unsignedSuffix))) return nullptr;
  char* p = putSeriesKey(buf, point, added);
  if ((err = checkKeyLength(static_cast<size_t>(p - buf), point.FieldsView()))) return nullptr;
  p = putFields(p, point.FieldsView(), unsignedSuffix);
  return putTimestamp(p, point.Timestamp());
}

}  // namespace

Error appendPoint(std::string& out, const metrics::Point& point, bool unsignedSuffix,
                  const metrics::Tags* addedTags) {
  // One append per line: the line is written into a buffer on the stack when it fits.
  const size_t bound = lineBound(point, addedTags);
  char stackBuf[2048];
  std::unique_ptr<char[]> heapBuf;
  char* buf = stackBuf;
  if (bound > sizeof stackBuf) {
    heapBuf.reset(new char[bound]);
    buf = heapBuf.get();
  }
  Error err;
  char* end = encode(buf, point, unsignedSuffix, addedTags, err);
  if (err) return err;
  out.append(buf, end);
  return {};
}

Result<bool> IsWritable(const metrics::Point& point, bool unsignedSuffix) {
  if (!point) return {true, {}};
  if (Error err = checkPoint(point, unsignedSuffix)) return {false, err};
  return {true, {}};
}

}  // namespace quelt::influxdb
