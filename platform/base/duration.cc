#include "platform/base/duration.h"

#include <string_view>

#include "platform/base/internal/time_quote.h"

namespace quelt {

double Duration::Seconds() const {
  const int64_t sec = ns_ / kSecond.Nanoseconds();
  const int64_t nsec = ns_ % kSecond.Nanoseconds();
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  const int64_t min = ns_ / kMinute.Nanoseconds();
  const int64_t nsec = ns_ % kMinute.Nanoseconds();
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t hour = ns_ / kHour.Nanoseconds();
  const int64_t nsec = ns_ % kHour.Nanoseconds();
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

namespace {

// The text is built backwards from the end of buf; each helper returns the new start.

// Writes the prec lowest decimal digits of v as a fraction (".5"), dropping trailing zeros and
// writing nothing when they are all zero. v loses those digits.
int formatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int formatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  const bool neg = ns_ < 0;
  // Unsigned negation keeps the smallest value representable.
  uint64_t u = static_cast<uint64_t>(ns_);
  if (neg) u = -u;

  if (u < static_cast<uint64_t>(kSecond.Nanoseconds())) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond.Nanoseconds())) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond.Nanoseconds())) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60 * uint64_t{1000000000};
  if (unit == "h") return 60 * 60 * uint64_t{1000000000};
  return 0;
}

bool isDigit(char c) { return '0' <= c && c <= '9'; }

// Consumes the leading digits of s into x; false when the number exceeds 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading digits of a fraction: value = x / scale. Digits past the precision of
// 64 bits are consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] {
    return Result<Duration>{Duration(),
                            errors::New("time: invalid duration " + internal::TimeQuote(orig))};
  };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration(), Error()};
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    uint64_t v = 0;
    const size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    if (i == 0) {
      return {Duration(),
              errors::New("time: missing unit in duration " + internal::TimeQuote(orig))};
    }
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return {Duration(), errors::New("time: unknown unit " + internal::TimeQuote(unitText) +
                                      " in duration " + internal::TimeQuote(orig))};
    }
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction is below one hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  if (neg) return {Duration(static_cast<int64_t>(-d)), Error()};
  if (d > kTwo63 - 1) return invalid();
  return {Duration(static_cast<int64_t>(d)), Error()};
}

namespace internal {

// Every byte of a non-ASCII character, valid UTF-8 or not, is at least 0x80, so escaping by byte
// gives the same text as escaping by character.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace internal
}  // namespace quelt
