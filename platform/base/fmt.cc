/*
 * Expands printf-style formats over Any values into one string, following Go's fmt rules. doPrintf
 * copies literal text, parses each directive into a fresh flags value and hands the next argument
 * to printer::printArg, which picks a routine by the kind of the value. The scanner and the
 * printer append to the same string, so output order is simply call order. Mistakes in a format
 * become text starting with "%!" and scanning goes on where it can. SprintV, SprintlnV and
 * FormatValue skip the scanner and go straight to printer::appendValue.
 */
#include "platform/base/fmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/base/strconv.h"

namespace quelt {
namespace {

// Index 16 holds the letter of the hex prefix. fmtInteger and fmtSx read it as digits[16], so
// choosing a table sets the case of the digits and of the prefix together.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kMaxWidth = 1000000;  // larger widths and precisions are refused, as in Go

// The error ErrorfV returns when a %w matched: the text is fixed at construction, and the cause is
// kept beside it for Unwrap.
class wrapError final : public ErrorImpl {
 public:
  wrapError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  const std::string msg_;
  const Error cause_;
};

// One directive's flags, width and precision.
struct flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // Replaces sharp for %#v. It asks for quoted strings and 0x-prefixed unsigned integers, while
  // sharp itself stays off so that other values print plainly.
  bool sharpV = false;
  // Presence is kept apart from the value because an explicit zero precision differs from none:
  // %.0d of 0 prints nothing, while %d prints 0.
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Writes Go's fmt forms of values into one string.
class printer {
 public:
  explicit printer(std::string& out) : out_(out) {}

  void printArg(const Any& a, char32_t verb, const flags& fl);
  void badVerb(const Any& a, char32_t verb);
  void appendValue(const Any& a);

 private:
  // A zero or negative count writes nothing, so callers may pass width minus length without
  // checking it first.
  void writePadding(int n, const flags& fl) {
    if (n > 0) out_.append(static_cast<size_t>(n), fl.zero ? '0' : ' ');
  }
  // Pads the text written since start to the width, counting runes.
  void padFrom(size_t start, const flags& fl);
  void pad(std::string_view s, const flags& fl);
  void padNoZero(std::string_view s, flags fl) {
    fl.zero = false;
    pad(s, fl);
  }

  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits,
                  const flags& fl);
  void fmtIntegerVerb(const Any& a, uint64_t u, bool isSigned, char32_t verb, const flags& fl);
  void fmtFloat(double v, int size, char32_t verb, const flags& fl);
  void fmtString(std::string_view s, char32_t verb, const flags& fl, const Any& a);
  void fmtBytes(const Any& a, char32_t verb, const flags& fl);
  void fmtSx(std::string_view s, const char* digits, const flags& fl);
  void fmtQ(std::string_view s, const flags& fl);
  void fmtC(uint64_t c, const flags& fl);
  void fmtQc(uint64_t c, const flags& fl);
  void fmtUnicode(uint64_t u, const flags& fl);
  // The text of an error, a Stringer, a time or a duration for the string verbs. A method that
  // throws is reported in the output instead, as Go reports a panic in a String method.
  enum class method { kNone, kText, kThrew };
  method methodText(const Any& a, char32_t verb, std::string* text);

  // Borrowed, not owned: the string must outlive the printer. Earlier text in it stays, and new
  // text goes to the end.
  std::string& out_;
};

// Cuts s to at most prec runes and returns a view into the same storage. Counting runes keeps a
// multi-byte character whole: two runes of "h\xc3\xa9llo" are 1 + 2 = 3 bytes.
std::string_view truncateRunes(std::string_view s, const flags& fl) {
  if (!fl.precPresent) return s;
  size_t i = 0;
  for (int n = 0; i < s.size() && n < fl.prec; ++n) {
    i += static_cast<size_t>(strconv::DecodeRune(s.substr(i)).width);
  }
  return s.substr(0, i);
}

// For text that is already in out_, where start is the size of out_ before that text was written.
// Left padding is inserted at start and shifts the text right, which spares a temporary string.
void printer::padFrom(size_t start, const flags& fl) {
  if (!fl.widPresent || fl.wid == 0) return;
  const int n = fl.wid - static_cast<int>(strconv::RuneCount(std::string_view(out_).substr(start)));
  if (n <= 0) return;
  if (fl.minus) {
    out_.append(static_cast<size_t>(n), fl.zero ? '0' : ' ');
  } else {
    out_.insert(start, static_cast<size_t>(n), fl.zero ? '0' : ' ');
  }
}

void printer::pad(std::string_view s, const flags& fl) {
  if (!fl.widPresent || fl.wid == 0) {
    out_ += s;
    return;
  }
  // Width is measured in runes, not bytes, so a two-byte character takes one column.
  const int n = fl.wid - static_cast<int>(strconv::RuneCount(s));
  if (!fl.minus) writePadding(n, fl);
  out_ += s;
  if (fl.minus) writePadding(n, fl);
}

// Writes sign, prefix, zeros and digits in that order. Signed values arrive as their two's
// complement bits in u, and isSigned says how to read them.
void printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits,
                         const flags& fl) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation wraps, so the smallest int64 gives its magnitude 2^63, which a signed
  // negation could not represent.
  if (negative) u = 0 - u;
  int prec = 0;
  if (fl.precPresent) {
    prec = fl.prec;
    // Zero with an explicit precision of zero has no digits at all; only the width remains, filled
    // with spaces even under the 0 flag.
    if (prec == 0 && u == 0) {
      flags s = fl;
      s.zero = false;
      writePadding(fl.widPresent ? fl.wid : 0, s);
      return;
    }
  } else if (fl.zero && !fl.minus && fl.widPresent) {
    // Zero padding is turned into a precision, so that the zeros land after the sign. For %05d of
    // -42 the precision is 5 - 1 = 4, which gives "-0042". A base prefix is not deducted: %#08x of
    // 255 gives "0x000000ff", ten characters.
    prec = fl.wid;
    if (negative || fl.plus || fl.space) --prec;
  }
  // Right to left into a buffer that fits the widest binary form and its prefixes; a larger
  // precision is written as zeros in front.
  char buf[72];
  int i = sizeof buf;
  // The body runs before the test so that zero still yields one digit.
  do {
    buf[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  int zeros = prec - static_cast<int>(sizeof buf - i);
  std::string_view prefix;
  if (fl.sharp) {
    if (base == 2) prefix = "0b";
    // The octal marker is itself a leading zero, so it is left out when the number is 0 or the
    // precision already puts zeros in front.
    if (base == 8 && buf[i] != '0' && zeros <= 0) prefix = "0";
    if (base == 16) prefix = digits[16] == 'x' ? "0x" : "0X";
  }
  // Applies with or without the # flag, and replaces the plain "0" that # would have chosen.
  if (verb == 'O') prefix = "0o";
  const size_t start = out_.size();
  if (negative) {
    out_ += '-';
  } else if (fl.plus) {
    out_ += '+';
  } else if (fl.space) {
    out_ += ' ';
  }
  out_ += prefix;
  if (zeros > 0) out_.append(static_cast<size_t>(zeros), '0');
  out_.append(buf + i, sizeof buf - static_cast<size_t>(i));
  // The 0 flag has done its work through prec; what is left of the width is filled with spaces.
  // That is why %06.3d of 7 gives "   007".
  flags s = fl;
  s.zero = false;
  padFrom(start, s);
}

void printer::fmtC(uint64_t c, const flags& fl) {
  std::string s;
  // Values above the last Unicode code point become the replacement character U+FFFD. The
  // comparison is made on 64 bits, before the cast could cut a large value down to a valid one.
  strconv::AppendRune(s, c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c));
  pad(s, fl);
}

void printer::fmtQc(uint64_t c, const flags& fl) {
  const char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  pad(fl.plus ? strconv::QuoteRuneToASCII(r) : strconv::QuoteRune(r), fl);
}

void printer::fmtUnicode(uint64_t u, const flags& fl) {
  char hex[24];
  const auto res = std::to_chars(hex, hex + sizeof hex, u, 16);
  std::string s = "U+";
  // At least four digits are shown, so 1 prints as U+0001; a precision matters only when it is
  // above four.
  int prec = fl.precPresent && fl.prec > 4 ? std::min(fl.prec, kMaxWidth) : 4;
  const int n = static_cast<int>(res.ptr - hex);
  if (n < prec) s.append(static_cast<size_t>(prec - n), '0');
  for (const char* p = hex; p < res.ptr; ++p) {
    s += *p >= 'a' ? static_cast<char>(*p - 'a' + 'A') : *p;
  }
  // The range test must come before the cast to char32_t, which would drop the high bits of a
  // larger value.
  if (fl.sharp && u <= 0x10FFFF && strconv::IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    strconv::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  padNoZero(s, fl);
}

void printer::fmtIntegerVerb(const Any& a, uint64_t u, bool isSigned, char32_t verb,
                             const flags& fl) {
  switch (verb) {
    case 'v':
      // %#v writes unsigned integers as 0x hex and signed ones in decimal. doPrintf has cleared
      // sharp for the v verb, so it is set again here to get the prefix.
      if (fl.sharpV && !isSigned) {
        flags s = fl;
        s.sharp = true;
        fmtInteger(u, 16, false, 'v', kLowerDigits, s);
      } else {
        fmtInteger(u, 10, isSigned, verb, kLowerDigits, fl);
      }
      return;
    case 'd':
      fmtInteger(u, 10, isSigned, verb, kLowerDigits, fl);
      return;
    case 'b':
      fmtInteger(u, 2, isSigned, verb, kLowerDigits, fl);
      return;
    case 'o':
    case 'O':
      fmtInteger(u, 8, isSigned, verb, kLowerDigits, fl);
      return;
    case 'x':
      fmtInteger(u, 16, isSigned, verb, kLowerDigits, fl);
      return;
    case 'X':
      fmtInteger(u, 16, isSigned, verb, kUpperDigits, fl);
      return;
    case 'c':
      // A negative number is no code point, so %c and %q show U+FFFD for it.
      fmtC(isSigned && static_cast<int64_t>(u) < 0 ? 0xFFFD : u, fl);
      return;
    case 'q':
      fmtQc(isSigned && static_cast<int64_t>(u) < 0 ? 0xFFFD : u, fl);
      return;
    case 'U':
      fmtUnicode(u, fl);
      return;
    default:
      badVerb(a, verb);
      return;
  }
}

void printer::fmtFloat(double v, int size, char32_t verb, const flags& fl) {
  char fmt = 'g';
  // A precision of -1 asks FormatFloat for the shortest digits that read back as the same value;
  // %v, %g and %G use it, while %f and %e default to six decimals.
  int prec = -1;
  switch (verb) {
    case 'v':
      break;
    case 'g':
    case 'G':
      fmt = static_cast<char>(verb);
      break;
    case 'f':
    case 'F':
      fmt = 'f';
      prec = 6;
      break;
    case 'e':
    case 'E':
      fmt = static_cast<char>(verb);
      prec = 6;
      break;
    default:
      return;
  }
  if (fl.precPresent) prec = fl.prec;
  // size is 32 or 64 and decides how many digits are needed: 0.1f prints as 0.1 at 32 bits but
  // would show its conversion error at 64.
  std::string num = strconv::FormatFloat(v, fmt, prec, size);
  if (std::isnan(v) || std::isinf(v)) {
    // Infinities and NaN do not look like numbers: no zero padding, and NaN has no sign unless
    // one is asked for.
    if (std::isinf(v) && v > 0 && fl.space && !fl.plus) num[0] = ' ';
    if (std::isnan(v) && (fl.plus || fl.space)) num.insert(0, 1, fl.plus ? '+' : ' ');
    padNoZero(num, fl);
    return;
  }
  // The sign is split from the digits so that zero padding can go between them. For %08.2f of
  // -3.14159 the text is "-3.14", five characters, so three zeros follow the sign: "-0003.14".
  const bool negative = num[0] == '-';
  const std::string_view digits = std::string_view(num).substr(negative ? 1 : 0);
  const char sign = negative ? '-' : fl.plus ? '+' : fl.space ? ' ' : '\0';
  const int len = static_cast<int>(digits.size()) + (sign ? 1 : 0);
  if (fl.zero && !fl.minus && fl.widPresent && fl.wid > len) {
    if (sign) out_ += sign;
    out_.append(static_cast<size_t>(fl.wid - len), '0');
    out_ += digits;
    return;
  }
  const size_t start = out_.size();
  if (sign) out_ += sign;
  out_ += digits;
  flags s = fl;
  s.zero = false;
  padFrom(start, s);
}

// Writes two hex digits for each byte; precision counts input bytes here, not runes or output
// digits. The final width is computed first, so left padding can be written before the digits.
void printer::fmtSx(std::string_view s, const char* digits, const flags& fl) {
  size_t length = s.size();
  if (fl.precPresent && static_cast<size_t>(fl.prec) < length)
    length = static_cast<size_t>(fl.prec);
  size_t width = 2 * length;
  // Empty input prints only its padding, with no 0x prefix. Returning here also keeps length - 1
  // below from wrapping around.
  if (width == 0) {
    if (fl.widPresent) writePadding(fl.wid, fl);
    return;
  }
  // With the space flag, # puts a prefix on each byte, so a byte takes four characters plus
  // separators: three bytes make 3 * 4 + 2 = 14. Without the space flag there is a single prefix
  // for the whole string.
  if (fl.space) {
    if (fl.sharp) width *= 2;
    width += length - 1;
  } else if (fl.sharp) {
    width += 2;
  }
  const int padding = fl.widPresent ? fl.wid - static_cast<int>(width) : 0;
  if (!fl.minus) writePadding(padding, fl);
  if (fl.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (fl.space && i > 0) {
      out_ += ' ';
      if (fl.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (fl.minus) writePadding(padding, fl);
}

void printer::fmtQ(std::string_view s, const flags& fl) {
  // Precision limits the source text before quoting, so the quotes and escapes are extra and an
  // escape sequence is not cut in half.
  s = truncateRunes(s, fl);
  // # prefers a raw backquoted string; text that cannot be written that way, such as one
  // containing a backquote, falls through to the double-quoted form.
  if (fl.sharp && strconv::CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(q, fl);
    return;
  }
  const size_t start = out_.size();
  strconv::AppendQuote(out_, s, fl.plus);
  padFrom(start, fl);
}

// The argument a is needed only to report a verb that does not fit; s may be the text of an error
// or object instead of a string argument.
void printer::fmtString(std::string_view s, char32_t verb, const flags& fl, const Any& a) {
  switch (verb) {
    case 'v':
      if (fl.sharpV) {
        fmtQ(s, fl);
      } else {
        pad(truncateRunes(s, fl), fl);
      }
      return;
    case 's':
      pad(truncateRunes(s, fl), fl);
      return;
    case 'x':
      fmtSx(s, kLowerDigits, fl);
      return;
    case 'X':
      fmtSx(s, kUpperDigits, fl);
      return;
    case 'q':
      fmtQ(s, fl);
      return;
    default:
      badVerb(a, verb);
      return;
  }
}

void printer::fmtBytes(const Any& a, char32_t verb, const flags& fl) {
  const std::string& b = a.Str();
  switch (verb) {
    case 's':
    case 'x':
    case 'X':
    case 'q':
      fmtString(b, verb, fl, a);
      return;
    default:
      break;
  }
  // Every other verb applies to each byte, as to a list of uint8.
  out_ += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out_ += ' ';
    const auto c = static_cast<uint8_t>(b[i]);
    // Flags and width apply to each element, not to the bracketed list. The byte is wrapped in an
    // Any so that a wrong verb is reported per element, as in [%!t(uint8=1) %!t(uint8=2)].
    fmtIntegerVerb(Any(c), c, false, verb == 'v' ? 'd' : verb, fl);
  }
  out_ += ']';
}

printer::method printer::methodText(const Any& a, char32_t verb, std::string* text) {
  // The name shown in the report if the call throws; only errors use Error.
  const char* name = "String";
  try {
    switch (a.kind()) {
      case Kind::kError:
        name = "Error";
        *text = a.Err().Message();
        return method::kText;
      case Kind::kTime:
        *text = a.TimeValue().String();
        return method::kText;
      case Kind::kDuration:
        *text = a.DurationValue().String();
        return method::kText;
      case Kind::kObject:
        if (const auto* s = a.As<Stringer>()) {
          *text = s->String();
          return method::kText;
        }
        return method::kNone;
      default:
        return method::kNone;
    }
  } catch (...) {
    // The report goes straight to out_, without width or precision, so after kThrew the caller
    // must print nothing more for this argument.
    out_ += "%!";
    strconv::AppendRune(out_, verb);
    out_ += "(PANIC=";
    out_ += name;
    out_ += " method: ";
    out_ += CurrentExceptionText();
    out_ += ')';
    return method::kThrew;
  }
}

// Prints one argument for one verb. The checks are ordered: null and %T apply to any kind, then
// integers, then the kinds with their own formats, and last the values that are shown through a
// method.
void printer::printArg(const Any& a, char32_t verb, const flags& fl) {
  // Coming first, this also catches an empty Error, so methodText is not asked for the message of
  // an error that is not there.
  if (a.IsNull()) {
    if (verb == 'T' || verb == 'v') {
      pad("<nil>", fl);
    } else {
      badVerb(a, verb);
    }
    return;
  }
  if (verb == 'T') {
    pad(a.TypeName(), fl);
    return;
  }
  if (a.IsInteger()) {
    fmtIntegerVerb(a, a.IsSigned() ? static_cast<uint64_t>(a.Int64()) : a.Uint64(), a.IsSigned(),
                   verb, fl);
    return;
  }
  switch (a.kind()) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        pad(a.Bool() ? "true" : "false", fl);
      } else {
        badVerb(a, verb);
      }
      return;
    case Kind::kFloat64:
    case Kind::kFloat32:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
          if (a.kind() == Kind::kFloat64) {
            fmtFloat(a.Float64(), 64, verb, fl);
          } else {
            fmtFloat(a.Float32(), 32, verb, fl);
          }
          return;
        default:
          badVerb(a, verb);
          return;
      }
    case Kind::kString:
      fmtString(a.Str(), verb, fl, a);
      return;
    case Kind::kBytes:
      fmtBytes(a, verb, fl);
      return;
    default:
      break;
  }
  // Errors, Stringers, times and durations print their text for the string verbs.
  if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    std::string text;
    switch (methodText(a, verb, &text)) {
      case method::kText:
        // The text is formatted like a string argument, flags included, so %x of a duration gives
        // the hex of its text and not of its number.
        fmtString(text, verb, fl, a);
        return;
      case method::kThrew:
        return;
      case method::kNone:
        break;
    }
  }
  if (a.kind() == Kind::kDuration) {
    // Verbs outside the string group see a duration as its signed integer count, so %d of
    // Duration(1500) prints 1500.
    fmtIntegerVerb(a, static_cast<uint64_t>(a.Int64()), true, verb, fl);
  } else if (a.kind() == Kind::kObject && (verb == 'v' || verb == 's')) {
    pad(a.Obj()->DefaultText(), fl);
  } else {
    badVerb(a, verb);
  }
}

// Reports an argument that does not suit its verb, as in %!d(string=x). The value is printed with
// default flags, so the directive's width and precision have no effect on the report.
void printer::badVerb(const Any& a, char32_t verb) {
  out_ += "%!";
  strconv::AppendRune(out_, verb);
  out_ += '(';
  if (a.IsNull()) {
    out_ += "<nil>";
  } else {
    out_ += a.TypeName();
    out_ += '=';
    appendValue(a);
  }
  out_ += ')';
}

// The default form without flags. Strings, booleans and integers are appended directly, giving the
// same text as the v verb; the rest goes through printArg.
void printer::appendValue(const Any& a) {
  switch (a.kind()) {
    case Kind::kString:
      out_ += a.Str();
      return;
    case Kind::kBool:
      out_ += a.Bool() ? "true" : "false";
      return;
    default:
      break;
  }
  if (a.IsInteger()) {
    // Large enough for the 20 characters of the longest 64-bit decimal, sign included.
    char buf[24];
    const auto r = a.IsSigned() ? std::to_chars(buf, buf + sizeof buf, a.Int64())
                                : std::to_chars(buf, buf + sizeof buf, a.Uint64());
    out_.append(buf, r.ptr);
    return;
  }
  printArg(a, 'v', flags{});
}

// Reads a decimal number at format[i]; false when there is none or it is too large, in which case
// Go gives up on the rest of the format.
bool parseNum(std::string_view format, size_t& i, int* num) {
  *num = 0;
  bool isNum = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // The limit is tested before another digit is added, so num stays at or below 10000009 and the
    // multiplication cannot overflow. Moving i to the end makes doPrintf report NOVERB.
    if (*num > kMaxWidth) {
      i = format.size();
      return false;
    }
    *num = *num * 10 + (format[i] - '0');
    isNum = true;
  }
  return isNum;
}

// The value of a '*' width or precision argument, if it is an integer that is not too large.
bool intArg(std::span<const Any> args, size_t& argNum, int* out) {
  if (argNum >= args.size()) return false;
  // The argument is used up even when it is refused, so the verb takes the next one: %*d with "x"
  // and 42 prints "%!(BADWIDTH)42". On refusal out keeps its old value.
  const Any& a = args[argNum++];
  int64_t v;
  if (a.IsSigned()) {
    v = a.Int64();
  } else if (a.IsUnsigned()) {
    // Compared while still unsigned, because a huge value would turn negative in the cast below.
    if (a.Uint64() > static_cast<uint64_t>(kMaxWidth)) return false;
    v = static_cast<int64_t>(a.Uint64());
  } else {
    return false;
  }
  if (v > kMaxWidth || v < -kMaxWidth) return false;
  *out = static_cast<int>(v);
  return true;
}

// Appends the expansion of format to out. With errorf set, the first error matched by %w is stored
// in *wrapped, which must point to an empty Error at the start.
void doPrintf(std::string& out, std::string_view format, std::span<const Any> args, bool errorf,
              Error* wrapped) {
  printer p(out);
  size_t argNum = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    flags fl;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        fl.sharp = true;
      } else if (c == '0') {
        // Minus wins over 0 in either order, since zeros added on the right would change how a
        // number reads.
        fl.zero = !fl.minus;
      } else if (c == '+') {
        fl.plus = true;
      } else if (c == '-') {
        fl.minus = true;
        fl.zero = false;
      } else if (c == ' ') {
        fl.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      fl.widPresent = intArg(args, argNum, &fl.wid);
      if (!fl.widPresent) out += "%!(BADWIDTH)";
      // A negative width argument means left alignment: -4 acts like the flag - with width 4. The
      // limit in intArg keeps the negation in range.
      if (fl.wid < 0) {
        fl.wid = -fl.wid;
        fl.minus = true;
        fl.zero = false;
      }
    } else {
      fl.widPresent = parseNum(format, i, &fl.wid);
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        fl.precPresent = intArg(args, argNum, &fl.prec);
        // A negative precision counts as none and is reported as BADPREC, but the value is still
        // printed.
        if (fl.prec < 0) {
          fl.prec = 0;
          fl.precPresent = false;
        }
        if (!fl.precPresent) out += "%!(BADPREC)";
      } else {
        fl.precPresent = parseNum(format, i, &fl.prec);
        if (!fl.precPresent) {
          // A dot without digits means precision zero, so %.d is the same as %.0d.
          fl.prec = 0;
          fl.precPresent = true;
        }
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb < 0x80) {
      ++i;
    } else {
      const strconv::Rune r = strconv::DecodeRune(format.substr(i));
      verb = r.r;
      i += static_cast<size_t>(r.width);
    }
    // Prints a bare percent sign and takes no argument for the verb; flags and width are dropped,
    // so %5% gives "%".
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      strconv::AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Any& a = args[argNum++];
    if (verb == 'w') {
      if (!errorf || a.kind() != Kind::kError) {
        p.badVerb(a, verb);
        continue;
      }
      // Only the first %w supplies the cause; later ones still print their message. From here on
      // the directive is handled as %v.
      if (!*wrapped) *wrapped = a.Err();
      verb = 'v';
    }
    if (verb == 'v') {
      // v has its own meaning for #, so the flag moves to sharpV and sharp is cleared. Plus is
      // dropped as well: %+v of 5 prints "5".
      fl.sharpV = fl.sharp;
      fl.sharp = false;
      fl.plus = false;
    }
    p.printArg(a, verb, fl);
  }
  // Arguments that no directive used are listed with type and value, as in %!(EXTRA int=3,
  // string=x).
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].IsNull()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        p.appendValue(args[k]);
      }
    }
    out += ')';
  }
}

}  // namespace

std::string FormatValue(const Any& value) {
  std::string out;
  printer(out).appendValue(value);
  return out;
}

std::string SprintfV(std::string_view format, std::span<const Any> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Stays empty: with errorf false, doPrintf reports %w as a wrong verb before it would store
  // anything.
  Error ignored;
  doPrintf(out, format, args, false, &ignored);
  return out;
}

Error ErrorfV(std::string_view format, std::span<const Any> args) {
  std::string msg;
  msg.reserve(format.size() + 16 * args.size());
  Error wrapped;
  doPrintf(msg, format, args, true, &wrapped);
  // A cause was stored, so the result must expose it through Unwrap; otherwise a plain error with
  // only the text is enough.
  if (wrapped) return errors::Make<wrapError>(std::move(msg), std::move(wrapped));
  return errors::New(std::move(msg));
}

std::string SprintV(std::span<const Any> args) {
  std::string out;
  printer p(out);
  bool prevString = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the string kind counts as text. Bytes and errors do not, so they are separated by
    // spaces even though they may print as words.
    const bool isString = args[i].kind() == Kind::kString;
    if (i > 0 && !isString && !prevString) out += ' ';
    p.appendValue(args[i]);
    prevString = isString;
  }
  return out;
}

std::string SprintlnV(std::span<const Any> args) {
  std::string out;
  printer p(out);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    p.appendValue(args[i]);
  }
  out += '\n';
  return out;
}

}  // namespace quelt
