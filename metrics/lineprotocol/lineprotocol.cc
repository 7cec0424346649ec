/*
 * Turns line protocol text into points and cuts input into lines or records. ParseRecord walks one
 * record from left to right with a scanner (measurement, tags, fields, optional timestamp),
 * handing raw tokens to fieldValue and timestamp for typed values. It stops at the first error,
 * and the collected entries become maps only after the whole record has been read. RecordEnd finds
 * a record's end in text already in memory, while LineReader pulls physical lines from a
 * descriptor; since string values may span lines, one of its lines can be just part of a record.
 */
#include "metrics/lineprotocol/lineprotocol.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::lineprotocol {
namespace {

// The range of Time: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kMaxUnix = 253402300799;

// The search covers N - 1 characters, leaving out the literal's terminating NUL, so a NUL byte in
// the input matches no set. With "" nothing matches, which lets token("") return the whole rest of
// the record.
template <size_t N>
bool oneOf(char c, const char (&set)[N]) {
  return std::memchr(set, c, N - 1) != nullptr;
}

// A cursor over one record.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  size_t left() const { return s_.size() - i_; }
  // Neither peek nor skip checks bounds: callers test done() first.
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skipSpaces() {
    while (!done() && s_[i_] == ' ') ++i_;
  }

  // Text up to the first unescaped stop character (or the end), with the escapes undone: a
  // backslash before one of escapes stands for that character, before anything else for itself.
  template <size_t N, size_t M>
  std::string escaped(const char (&stops)[N], const char (&escapes)[M]) {
    std::string out;
    while (!done()) {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() && oneOf(s_[i_ + 1], escapes)) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (oneOf(c, stops)) break;
      out += c;
      ++i_;
    }
    return out;
  }

  // Text up to the first of stops, as it stands.
  template <size_t N>
  std::string_view token(const char (&stops)[N]) {
    // The result is a view into the record, so it is valid only as long as the record's bytes are.
    const size_t start = i_;
    while (!done() && !oneOf(s_[i_], stops)) ++i_;
    return s_.substr(start, i_ - start);
  }

  // The body of a string value after its opening quote, up to and past the closing quote; false
  // when the record ends first.
  bool quoted(std::string& out) {
    while (!done()) {
      const char c = s_[i_];
      // Only a quote or a backslash can be escaped here; in a\nb, written with a literal backslash
      // and n, both characters stay. Real line feeds are copied like any other byte.
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '"') return true;
      out += c;
    }
    return false;
  }

 private:
  const std::string_view s_;
  size_t i_ = 0;
};

// v is written only on a match, so callers must not read it after false.
bool isBoolText(std::string_view t, bool& v) {
  for (std::string_view s : {"t", "T", "true", "True", "TRUE"}) {
    if (t == s) {
      v = true;
      return true;
    }
  }
  for (std::string_view s : {"f", "F", "false", "False", "FALSE"}) {
    if (t == s) {
      v = false;
      return true;
    }
  }
  return false;
}

// A decimal float as InfluxDB writes it: digits, a point, an exponent; no infinities, NaN or
// hexadecimal forms.
bool looksDecimal(std::string_view t) {
  // This is a filter ahead of ParseFloat, not a full grammar: "1-2" passes and is left for
  // ParseFloat to judge, while "inf", "0x1" and the digitless "-." stop here.
  bool digit = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!oneOf(c, ".eE+-")) {
      return false;
    }
  }
  return digit;
}

Result<Any> fieldValue(std::string_view t) {
  if (t.empty()) return {{}, errors::New("missing field value")};
  const char last = t.back();
  // The suffix decides the type before anything else is tried: 12i becomes int64_t and 12u
  // uint64_t, while a bare 12 ends up as a double. A lone "i" leaves no digits to parse.
  if (last == 'i' || last == 'u') {
    const std::string_view digits = t.substr(0, t.size() - 1);
    if (last == 'i') {
      auto [v, err] = strconv::ParseInt(digits, 64);
      if (!err) return {Any(int64_t{v}), {}};
      if (errors::Is(err, strconv::ErrRange())) {
        return {{}, Errorf("integer value %s out of range", t)};
      }
    } else {
      auto [v, err] = strconv::ParseUint(digits, 64);
      if (!err) return {Any(uint64_t{v}), {}};
      if (errors::Is(err, strconv::ErrRange())) {
        return {{}, Errorf("unsigned value %s out of range", t)};
      }
    }
    return {{}, Errorf("invalid field value %q", t)};
  }
  if (bool b; isBoolText(t, b)) return {Any(b), {}};
  if (looksDecimal(t)) {
    auto [v, err] = strconv::ParseFloat(t, 64);
    if (!err) return {Any(v), {}};
    if (errors::Is(err, strconv::ErrRange())) {
      return {{}, Errorf("float value %s out of range", t)};
    }
  }
  return {{}, Errorf("invalid field value %q", t)};
}

Result<Time> timestamp(std::string_view t, Precision precision) {
  auto [v, err] = strconv::ParseInt(t, 64);
  if (err) return {{}, Errorf("invalid timestamp %q", t)};
  int64_t sec = 0, nsec = 0;
  switch (precision) {
    case Precision::kNanosecond:
      sec = v / 1000000000, nsec = v % 1000000000;
      break;
    case Precision::kMicrosecond:
      sec = v / 1000000, nsec = v % 1000000 * 1000;
      break;
    case Precision::kMillisecond:
      sec = v / 1000, nsec = v % 1000 * 1000000;
      break;
    case Precision::kSecond:
      sec = v;
      break;
    case Precision::kMinute:
    case Precision::kHour: {
      const int64_t unit = precision == Precision::kMinute ? 60 : 3600;
      // Checking against the divided bounds before multiplying keeps v * unit from overflowing.
      // For minutes the largest v accepted is 253402300799 / 60 = 4223371679.
      if (v > kMaxUnix / unit || v < Time::kZeroUnix / unit) {
        return {{}, Errorf("timestamp %s out of range", t)};
      }
      sec = v * unit;
      break;
    }
  }
  // C++ division truncates toward zero, so a negative v can leave a negative remainder. For v = -1
  // in nanoseconds, sec 0 and nsec -1 become sec -1 and nsec 999999999, the same instant.
  if (nsec < 0) sec -= 1, nsec += 1000000000;
  if (sec < Time::kZeroUnix || sec > kMaxUnix) return {{}, Errorf("timestamp %s out of range", t)};
  return {Time::Unix(sec, nsec), {}};
}

}  // namespace

Result<Precision> ParsePrecision(std::string_view text) {
  if (text == "ns") return {Precision::kNanosecond, {}};
  if (text == "us") return {Precision::kMicrosecond, {}};
  if (text == "ms") return {Precision::kMillisecond, {}};
  if (text == "s") return {Precision::kSecond, {}};
  // The precision returned beside the error is only a filler; callers have to check the error
  // first.
  return {Precision::kNanosecond,
          Errorf("invalid precision (%s): it must be ns, us, ms or s", text)};
}

Parsed ParseRecord(std::string_view record, Precision precision, const Time& now, size_t maxKeys) {
  auto fail = [](Error err) { return Parsed{{}, std::move(err), false}; };
  auto tooManyKeys = [&] {
    return fail(Errorf("too many keys: over %d", static_cast<uint64_t>(maxKeys)));
  };
  scanner s(record);
  while (!s.done() && (s.peek() == ' ' || s.peek() == '\t')) s.skip();
  // A lone carriage return counts as blank, so empty lines of CRLF input are skipped. The empty
  // result carries neither a point nor an error.
  if (s.done() || s.peek() == '#' || (s.peek() == '\r' && s.left() == 1)) return {};

  const std::string name = s.escaped(", ", ", ");
  if (name.empty()) return fail(errors::New("missing measurement"));
  // The keys are collected in the order written and sorted once at the end (of equal keys the
  // last wins): inserting each into the sorted map would cost O(n^2) for a line of many keys in
  // descending order.
  std::vector<metrics::Tags::Entry> tags;
  while (!s.done() && s.peek() == ',') {
    // Checked at the comma, before the key is read. Repeated keys count each time, because
    // duplicates are merged only when the maps are built.
    if (maxKeys > 0 && tags.size() >= maxKeys) return tooManyKeys();
    s.skip();
    std::string key = s.escaped("=, ", ", =");
    if (s.done() || s.peek() != '=') return fail(Errorf("missing tag value for tag key %q", key));
    if (key.empty()) return fail(errors::New("missing tag key"));
    s.skip();
    // "=" is not a stop here, so k=a=b gives the value "a=b".
    std::string value = s.escaped(", ", ", =");
    if (value.empty()) return fail(Errorf("missing tag value for tag key %q", key));
    tags.emplace_back(std::move(key), std::move(value));
  }
  if (s.done() || s.peek() != ' ') return fail(errors::New("missing fields"));
  s.skipSpaces();

  std::vector<metrics::Fields::Entry> fields;
  while (true) {
    // Tags and fields share the bound: with maxKeys 2 and two tags, the first field already fails.
    if (maxKeys > 0 && tags.size() + fields.size() >= maxKeys) return tooManyKeys();
    std::string key = s.escaped("=, ", ", =\"");
    if (s.done() || s.peek() != '=') {
      if (key.empty()) return fail(errors::New("missing fields"));
      return fail(Errorf("missing value for field key %q", key));
    }
    if (key.empty()) return fail(errors::New("missing field key"));
    s.skip();
    if (!s.done() && s.peek() == '"') {
      s.skip();
      std::string text;
      if (!s.quoted(text)) {
        // The one failure that sets unterminated, telling the caller that more text could complete
        // the record. The cursor is local, so a longer record is parsed again from its start.
        return {{}, Errorf("unterminated string value of field key %q", key), true};
      }
      fields.emplace_back(std::move(key), Any(std::move(text)));
    } else {
      // Stopping at a carriage return keeps the end of a CRLF line out of the value.
      auto [v, err] = fieldValue(s.token(", \r"));
      if (err) return fail(Errorf("field key %q: %w", key, err));
      fields.emplace_back(std::move(key), std::move(v));
    }
    if (s.done() || s.peek() != ',') break;
    s.skip();
  }

  Time ts = now;
  if (!s.done() && s.peek() == ' ') {
    s.skipSpaces();
    // An empty token means that only blanks followed the fields, so now stays in place.
    if (std::string_view t = s.token(" \t\r"); !t.empty()) {
      auto [v, err] = timestamp(t, precision);
      if (err) return fail(err);
      ts = v;
    }
  }
  while (!s.done() && oneOf(s.peek(), " \t\r")) s.skip();
  if (!s.done()) return fail(Errorf("unexpected text %q after the point", s.token("")));

  // What RawPoint does, without copying the maps built here a second time.
  metrics::Fields fieldMap = metrics::Fields::FromEntries(std::move(fields));
  metrics::Tags tagMap = metrics::Tags::FromEntries(std::move(tags));
  // Validation reads the maps, so it has to come before they are moved into the point.
  if (Error err = metrics::validatePointData(name, fieldMap, tagMap, ts)) return fail(err);
  return {
      metrics::Point::fromValidMaps(name, std::move(fieldMap), std::move(tagMap), ts), {}, false};
}

size_t RecordEnd(std::string_view text, size_t from) {
  // Up to the next line feed without a backslash or double quote, the record ends there.
  {
    const char* p = text.data() + from;
    const size_t n = text.size() - from;
    const void* nl = std::memchr(p, '\n', n);
    const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : n;
    // Without a backslash or quote no line feed can be escaped or quoted, so the scan below is
    // needed only for the other records.
    if (!std::memchr(p, '\\', len) && !std::memchr(p, '"', len)) {
      return nl ? from + len + 1 : text.size();
    }
  }
  bool fields = false, quoted = false;
  size_t equals = 0, commas = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    // Skipping the escaped byte also hides it from the tests below: an escaped space does not
    // start the fields, and an escaped quote does not toggle quoted.
    if (c == '\\' && i + 2 < text.size()) {
      ++i;
      continue;
    }
    if (c == ' ') fields = true;
    if (fields) {
      if (!quoted && c == '=') {
        ++equals;
        continue;
      }
      if (!quoted && c == ',') {
        ++commas;
        continue;
      }
      // In m f="a,b",g="c" the comma inside the quotes is not counted, so each quote sees more "="
      // than ",". In m f=1,g"x=2 the counts are 1 and 1 at the quote, which is therefore plain
      // text.
      if (c == '"' && equals > commas) {
        quoted = !quoted;
        continue;
      }
    }
    if (c == '\n' && !quoted) return i + 1;
  }
  return text.size();
}

Result<bool> LineReader::Next(std::string& line, int64_t& number) {
  while (true) {
    const char* start = buf_.data() + pos_;
    const size_t avail = buf_.size() - pos_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const size_t n = static_cast<const char*>(nl) - start;
      line.assign(start, n);
      pos_ += n + 1;
      number = ++lines_;
      return {true, {}};
    }
    // The last line may lack a line feed. Consuming it empties the buffer, so later calls return
    // false.
    if (eof_) {
      if (avail == 0) return {false, {}};
      line.assign(start, avail);
      pos_ = buf_.size();
      number = ++lines_;
      return {true, {}};
    }
    // Handed-out lines are dropped before reading, leaving just the unfinished line, to which the
    // next 64 KiB are appended. This invalidates start.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t old = buf_.size();
    buf_.resize(old + (64 << 10));
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + old, buf_.size() - old);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // errno is saved before other calls can change it. Shrinking the buffer removes the unfilled
      // space, so the partial line survives the error intact.
      const int e = errno;
      buf_.resize(old);
      return {false, errors::New(::strerror(e))};
    }
    buf_.resize(old + static_cast<size_t>(got));
    if (got == 0) eof_ = true;
  }
}

}  // namespace quelt::lineprotocol
