/*
 * Converts between text and numbers, quotes text as Go literals and decodes UTF-8. Integer parsing
 * runs through one digit loop whose callers apply the sign and the bounds. Float parsing checks
 * the literal's shape first, then leaves the value to from_chars. Formatting mostly takes digits
 * from to_chars in scientific form, stores them in a decimal, and lets a layout function place the
 * point or exponent. Quoting walks the input rune by rune and escapes what IsPrint refuses. Failed
 * parses return a NumError wrapping a cause, often together with a usable bound.
 */
#include "platform/base/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quelt::strconv {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Copies s into the error, so the error stays valid after the caller's view is gone.
Error numError(const char* func, std::string_view s, const Error& cause) {
  return errors::Make<NumError>(func, std::string(s), cause);
}

Error bitSizeError(const char* func, std::string_view s, int bitSize) {
  return numError(func, s, errors::New("invalid bit size " + FormatInt(bitSize)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII letters only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Base-10 digits only. The value saturates at the uint64 maximum when it does not fit.
bool parseDigits(std::string_view s, uint64_t* out, bool* overflow) {
  // Rejects "" and also a lone sign, which parseInt has stripped by now. On a false return *out is
  // not written, so callers initialise it.
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    if (!isDigit(c)) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Scanning goes on after an overflow so that a later bad character still makes the text a
    // syntax error rather than a range error.
    if (*overflow) continue;
    // Tests v * 10 + d > max without computing the product, which would wrap. With v =
    // 1844674407370955161, d = 5 gives a limit equal to v and fits, while d = 6 lowers the limit
    // by one and overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      *overflow = true;
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  *out = v;
  return true;
}

// Shared by ParseInt and Atoi; func is just the name that goes into the error. The magnitude is
// parsed unsigned and the sign applied last, because the negative range reaches one further than
// the positive one.
Result<int64_t> parseInt(const char* func, std::string_view s, int bitSize) {
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64) return {0, bitSizeError(func, s, bitSize)};
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t u = 0;
  bool overflow = false;
  if (!parseDigits(digits, &u, &overflow)) return {0, numError(func, s, ErrSyntax())};
  // The magnitude of the smallest value. For bitSize 8 it is 128: "128" yields 127 with a range
  // error, "-128" is accepted, and "-129" yields -128 with a range error.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && (overflow || u >= cutoff)) {
    return {static_cast<int64_t>(cutoff - 1), numError(func, s, ErrRange())};
  }
  if (neg && (overflow || u > cutoff)) {
    // Negates cutoff - 1 and then subtracts 1, since for 64 bits cutoff itself (2^63) does not fit
    // in int64_t.
    return {-static_cast<int64_t>(cutoff - 1) - 1, numError(func, s, ErrRange())};
  }
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the int64 minimum
  // without signed overflow.
  return {neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), {}};
}

// "inf", "infinity" (either with a sign) and "nan" (without), in any letter case.
bool infOrNaN(std::string_view s, double* out) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    // Once a sign is removed the "nan" branch is skipped, so "+nan" fails the comparison below and
    // is later refused by scanFloat for having no digits.
    body.remove_prefix(1);
  } else if (body.size() == 3 && lower(body[0]) == 'n' && lower(body[1]) == 'a' &&
             lower(body[2]) == 'n') {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  constexpr std::string_view kInfinity = "infinity";
  // With the length limited to 3 or 8, comparing against the start of "infinity" matches exactly
  // "inf" or the whole word, and the index stays in bounds.
  if (body.size() != 3 && body.size() != kInfinity.size()) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (lower(body[i]) != kInfinity[i]) return false;
  }
  *out = sign * std::numeric_limits<double>::infinity();
  return true;
}

// The shape of a checked float literal: where the part for from_chars starts, and a rough
// magnitude (the power of two or ten of the leading digit) that tells an overflow from an
// underflow, both of which from_chars reports alike.
struct floatLiteral {
  bool neg = false;
  bool hex = false;
  // Offset just past the sign and the "0x" prefix: from_chars accepts neither a leading '+' nor
  // "0x".
  size_t body = 0;
  int64_t magnitude = 0;
};

// Validates the whole text and fills lit, but computes no value. Refusing a second sign here
// matters, since from_chars would itself take a '-' at body.
bool scanFloat(std::string_view s, floatLiteral* lit) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    lit->neg = s[i] == '-';
    ++i;
  }
  if (n - i >= 2 && s[i] == '0' && lower(s[i + 1]) == 'x') {
    lit->hex = true;
    i += 2;
  }
  lit->body = i;
  bool sawDigits = false, sawDot = false, sawNonZero = false;
  int64_t intDigits = 0, leadingFractionZeros = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
      continue;
    }
    if (!(lit->hex ? isHexDigit(c) : isDigit(c))) break;
    sawDigits = true;
    if (c != '0') sawNonZero = true;
    // Leading zeros do not count: "007" has one integer digit. For a value below one, the zeros
    // right after the point are counted instead, two for "0.001".
    if (!sawDot && sawNonZero) {
      ++intDigits;
    } else if (sawDot && !sawNonZero) {
      ++leadingFractionZeros;
    }
  }
  if (!sawDigits) return false;
  int64_t exp = 0;
  bool sawExp = false;
  if (i < n && lower(s[i]) == (lit->hex ? 'p' : 'e')) {
    ++i;
    bool expNeg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    if (i >= n || !isDigit(s[i])) return false;
    for (; i < n && isDigit(s[i]); ++i) {
      // Further exponent digits are consumed but no longer accumulated, so a very long exponent
      // cannot overflow int64_t and still keeps its huge size.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (expNeg) exp = -exp;
    sawExp = true;
  }
  // A hexadecimal literal must have its 'p' exponent, so "0x1.8" is a syntax error.
  if (lit->hex && !sawExp) return false;
  if (i != n) return false;
  const int64_t digitPosition = intDigits > 0 ? intDigits : -leadingFractionZeros;
  // A hex digit is worth four powers of two, and exp is already in powers of two there. "1e400"
  // gives 1 + 400 = 401, "0.001e-400" gives -2 - 400 = -402; the sign is what parseFloatAs looks
  // at.
  lit->magnitude = (lit->hex ? 4 * digitPosition : digitPosition) + exp;
  return true;
}

// F sets the precision at which from_chars rounds. Parsing a 32-bit value as double and narrowing
// it afterwards would round twice and could be off in the last bit. Expects lit to come from a
// successful scanFloat on the same s.
template <class F>
Result<double> parseFloatAs(std::string_view s, const floatLiteral& lit) {
  const char* first = s.data() + lit.body;
  const char* last = s.data() + s.size();
  F v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v,
                                   lit.hex ? std::chars_format::hex : std::chars_format::general);
  // The sign was skipped before from_chars, so it is multiplied back in; this also turns "-0" into
  // negative zero.
  const double sign = lit.neg ? -1.0 : 1.0;
  if (ec == std::errc::result_out_of_range) {
    if (lit.magnitude > 0) {
      return {sign * std::numeric_limits<double>::infinity(),
              numError("ParseFloat", s, ErrRange())};
    }
    return {sign * 0.0, {}};
  }
  if (ec != std::errc() || ptr != last) return {0, numError("ParseFloat", s, ErrSyntax())};
  return {sign * static_cast<double>(v), {}};
}

// Decimal digits of a finite value, as Go's strconv lays them out: d[0..nd) with the decimal
// point dp digits from the start; zero has nd == 0 and dp == 0.
struct decimal {
  // ASCII digits without a terminator. A double's exact value has at most 767 significant digits,
  // so 800 hold it in full.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Parses the output of to_chars(scientific): "-d.ddde+XX".
void readScientific(const char* first, const char* last, decimal* dec) {
  dec->nd = 0;
  const char* p = first;
  if (p < last && *p == '-') ++p;
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.' && dec->nd < static_cast<int>(sizeof dec->d)) dec->d[dec->nd++] = *p;
  }
  int exp = 0;
  // from_chars reads a '-' but not a '+', so a plus sign is stepped over.
  if (p < last) std::from_chars(p + (p[1] == '+' ? 2 : 1), last, exp);
  while (dec->nd > 0 && dec->d[dec->nd - 1] == '0') --dec->nd;
  // Scientific form has one digit before the point, hence the + 1: "1.5e+03" becomes digits "15"
  // with dp 4, that is 0.15 * 10^4.
  dec->dp = dec->nd == 0 ? 0 : exp + 1;
}

// The fewest digits that read back as the same value. The cast to float matters: 0.1f needs the
// single digit 1 as a float, but 0.10000000149011612 as a double.
void shortestDigits(double f, int bitSize, decimal* dec) {
  char buf[64];
  const auto r = bitSize == 32
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  readScientific(buf, r.ptr, dec);
}

// n significant digits, correctly rounded (to_chars rounds the exact binary value).
void fixedDigits(double f, int n, decimal* dec) {
  // Requests beyond the array size are cut here; appendE fills the missing places with zeros.
  n = std::clamp(n, 1, static_cast<int>(sizeof dec->d));
  // The extra 16 bytes leave room for the sign, the point and the exponent.
  char buf[sizeof dec->d + 16];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, n - 1);
  readScientific(buf, r.ptr, dec);
}

// prec counts digits after the point, and places beyond the stored digits become zeros. Digits
// "15" with dp 4 and prec 3 give "1.500e+03".
void appendE(std::string& out, bool neg, const decimal& d, int prec, char e) {
  if (neg) out += '-';
  out += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, d.d + m);
      i = m;
    }
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): i <= prec, nothing is lost
    if (i <= prec) out.append(static_cast<size_t>(prec - i + 1), '0');
  }
  out += e;
  // The first digit stands before the point, so the exponent is one less than dp. Zero is handled
  // apart, or its dp of 0 would print as e-01.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits, as in "1e+06"; a double's needs no more than three.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void appendF(std::string& out, bool neg, const decimal& d, int prec) {
  if (neg) out += '-';
  if (d.dp > 0) {
    const int m = std::min(d.nd, d.dp);
    out.append(d.d, d.d + m);
    // Trimmed or unavailable integer places are refilled with zeros: digits "15" with dp 4 print
    // as "1500".
    if (m < d.dp) out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is negative for zeros between the point and the first digit, and nd or more past the
      // last one. For 0.05 (digits "5", dp -1) with prec 2, j runs over -1 and 0, giving "0.05".
      const int j = d.dp + i - 1;
      out += 0 <= j && j < d.nd ? d.d[j] : '0';
    }
  }
}

// 'f' with an explicit precision: to_chars(fixed) lays it out exactly as Go does.
void appendFixed(std::string& out, double f, int prec) {
  constexpr int kMaxExact = 1100;  // a double's exact expansion has fewer fraction digits
  const int exact = std::min(prec, kMaxExact);
  const size_t start = out.size();
  // Makes room to write in place: 320 covers the sign, the point and the up to 309 integer digits
  // of a double. The string is cut back to the written length afterwards.
  out.resize(start + 320 + static_cast<size_t>(exact));
  const auto r = std::to_chars(out.data() + start, out.data() + out.size(), f,
                               std::chars_format::fixed, exact);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  if (prec > exact) out.append(static_cast<size_t>(prec - exact), '0');
}

void appendUTF8(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 encoding, so the replacement character is
  // written for them.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes exactly the given number of hex digits, zero-padded, most significant first. Higher bits
// of v would be dropped, so callers choose a width that fits.
void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Comes before the printable test, because the quote and the backslash are printable themselves.
  // Only the quote in use is escaped: an apostrophe stays plain inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    appendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Two-digit escapes are kept for ASCII controls. U+0080 to U+009F take the four-digit form
  // instead, since AppendQuote uses two-digit escapes of high bytes for invalid UTF-8.
  if (r < ' ' || r == 0x7F) {
    appendHexEscape(out, 'x', r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    appendHexEscape(out, 'u', kRuneError, 4);
  } else if (r < 0x10000) {
    appendHexEscape(out, 'u', r, 4);
  } else {
    appendHexEscape(out, 'U', r, 8);
  }
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  // Replaced up front so that an invalid rune prints as the character U+FFFD when non-ASCII is
  // allowed; left as it is, it would fail IsPrint and come out as an escape.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers tab to carriage return and the run of typographic spaces; the zero-width space
      // U+200B lies just outside and is not trimmed.
      return (r >= '\t' && r <= '\r') || (r >= 0x2000 && r <= 0x200A);
  }
}

}  // namespace

const Error& ErrSyntax() {
  // Created once on first use, which C++ makes thread-safe, and not freed, so references stay
  // valid even while static objects are destroyed at exit.
  static const Error* const err = new Error(errors::Sentinel("invalid syntax"));
  return *err;
}

const Error& ErrRange() {
  static const Error* const err = new Error(errors::Sentinel("value out of range"));
  return *err;
}

std::string NumError::Message() const {
  std::string out = "strconv." + Func + ": parsing ";
  // The input is quoted so that control characters and invalid bytes in it show up as escapes in
  // the message.
  AppendQuote(out, Num);
  out += ": ";
  out += Err.Message();
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int bitSize) {
  return parseInt("ParseInt", s, bitSize);
}

Result<int64_t> Atoi(std::string_view s) { return parseInt("Atoi", s, 64); }

Result<uint64_t> ParseUint(std::string_view s, int bitSize) {
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64) return {0, bitSizeError("ParseUint", s, bitSize)};
  uint64_t u = 0;
  bool overflow = false;
  // No sign is stripped here, so "+5" and "-5" both end as syntax errors.
  if (!parseDigits(s, &u, &overflow)) return {0, numError("ParseUint", s, ErrSyntax())};
  const uint64_t max =
      bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  if (overflow || u > max) return {max, numError("ParseUint", s, ErrRange())};
  return {u, {}};
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return {true, {}};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return {false, {}};
  }
  return {false, numError("ParseBool", s, ErrSyntax())};
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  double v = 0;
  // The words are tried first, as scanFloat accepts nothing without digits.
  if (infOrNaN(s, &v)) return {v, {}};
  floatLiteral lit;
  if (!scanFloat(s, &lit)) return {0, numError("ParseFloat", s, ErrSyntax())};
  // A bitSize other than 32 is parsed as double, without a bit size error.
  return bitSize == 32 ? parseFloatAs<float>(s, lit) : parseFloatAs<double>(s, lit);
}

std::string FormatInt(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatUint(uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatFloat(double f, char fmt, int prec, int bitSize) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Narrowing first makes an explicit precision show the digits of the float value rather than
  // those of the wider input.
  if (bitSize == 32) f = static_cast<float>(f);
  // Unlike f < 0, signbit also catches negative zero, which prints with its minus sign.
  const bool neg = std::signbit(f);
  const bool shortest = prec < 0;
  std::string out;
  // Here prec counts fraction digits, while fixedDigits counts significant ones, so this case goes
  // straight to to_chars.
  if (fmt == 'f' && !shortest) {
    appendFixed(out, f, prec);
    return out;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    return std::string("%") + fmt;
  }
  decimal digs;
  if (shortest) {
    shortestDigits(f, bitSize, &digs);
    // Derives the precision that shows the shortest digits in full. For 1500 (digits "15", dp 4),
    // 'e' gets 1 and prints "1.5e+03", while 'f' gets 0 and prints "1500".
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(digs.nd - 1, 0);
        break;
      case 'f':
        prec = std::max(digs.nd - digs.dp, 0);
        break;
      default:
        prec = digs.nd;
        break;
    }
  } else if (fmt == 'e' || fmt == 'E') {
    // One more than prec, for the digit before the point.
    fixedDigits(f, prec + 1, &digs);
  } else {
    // For 'g' prec counts significant digits, and at least one is needed.
    if (prec == 0) prec = 1;
    fixedDigits(f, prec, &digs);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      appendE(out, neg, digs, prec, fmt);
      break;
    case 'f':
      appendF(out, neg, digs, prec);
      break;
    default: {
      int eprec = prec;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      if (shortest) eprec = 6;
      // The exponent the value would have in 'e' form. 0.0001 gives -4 and stays positional;
      // 0.00001 gives -5 and prints as "1e-05".
      const int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Limits the output to the digits present, so 'g' pads no zeros: 1000 with prec 3 has
        // exponent 3, takes this branch and prints "1e+03".
        if (prec > digs.nd) prec = digs.nd;
        appendE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        // Same for the positional form: 123.5 with prec 10 has four digits and dp 3, leaving one
        // fraction digit.
        if (prec > digs.dp) prec = digs.nd;
        appendF(out, neg, digs, std::max(prec - digs.dp, 0));
      }
    }
  }
  return out;
}

void AppendQuote(std::string& dst, std::string_view s, bool asciiOnly) {
  dst.reserve(dst.size() + s.size() + 2);
  dst += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        dst += static_cast<char>(c);
      } else {
        appendEscapedRune(dst, c, '"', asciiOnly);
      }
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    // A byte of 0x80 or above that decodes with width 1 is invalid UTF-8, and its raw value is
    // escaped so that it is not lost. A genuine U+FFFD in the input has width 3 and goes the other
    // way.
    if (r.width == 1) {
      appendHexEscape(dst, 'x', c, 2);
    } else {
      appendEscapedRune(dst, r.r, '"', asciiOnly);
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  dst += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) { return quoteRune(r, false); }

std::string QuoteRuneToASCII(char32_t r) { return quoteRune(r, true); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.width));
    if (r.width > 1) {
      if (r.r == 0xFEFF) return false;
      continue;
    }
    // Multi-byte runes were dealt with above, so U+FFFD can only mean an invalid byte here.
    if (r.r == kRuneError) return false;
    if ((r.r < ' ' && r.r != '\t') || r.r == '`' || r.r == 0x7F) return false;
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;  // DEL, C1 controls, no-break space, soft hyphen
  if (r < 0x0600) return true;
  // Format characters, space and separator characters, surrogates, private use areas and
  // non-characters.
  struct range {
    char32_t lo, hi;
  };
  // Must stay sorted and free of overlaps: the loop below stops at the first range that starts
  // above r.
  static constexpr range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  // The mask catches the last two code points of each plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || r > 0x10FFFF) return false;
  for (const range& x : kNotPrint) {
    // r lies in the gap before this range, so no later one can hold it: U+2010 is past 200F and
    // below 2028, hence printable.
    if (r < x.lo) return true;
    if (r <= x.hi) return false;
  }
  return true;
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Checks the length before reading, so a sequence cut off by the end of s fails like one with a
  // wrong byte.
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes; as first bytes
  // they fall through to the error at the end.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The tighter second-byte limits exclude overlong forms below U+0800 (after E0) and the
    // surrogates U+D800 to U+DFFF (after ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    // A failure consumes one byte, so decoding resumes at the next: E2 82 followed by 'A' yields
    // two errors and then 'A'.
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 the limit excludes overlong forms below U+10000, after F4 values above U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& dst, char32_t r) { appendUTF8(dst, r); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    // DecodeRune gives width 0 just for empty input, so the loop makes progress on each pass.
    s.remove_prefix(c < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s).width));
    ++n;
  }
  return n;
}

// Returns a view into the same buffer as s, which must outlive the result.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!isSpace(r.r) || (r.r == kRuneError && r.width == 1)) break;
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  while (!s.empty()) {
    // The last rune starts at the one position from which it decodes to the end exactly.
    Rune last{kRuneError, 1};
    // Tries suffixes of 1 to 4 bytes. For a final U+00A0 (C2 A0), k = 1 sees a stray A0 and is
    // passed over, and k = 2 decodes with width 2 and is trimmed. If none fits, last stays U+FFFD,
    // which is no space, and trimming stops.
    for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
      const Rune r = DecodeRune(s.substr(s.size() - k));
      if (r.width == static_cast<int>(k) && !(k == 1 && r.r == kRuneError)) {
        last = r;
        break;
      }
    }
    if (!isSpace(last.r)) break;
    s.remove_suffix(static_cast<size_t>(last.width));
  }
  return s;
}

}  // namespace quelt::strconv
