#pragma once

// Number and text conversions with the errors of Go's strconv package.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace quelt::strconv {

// "invalid syntax" and "value out of range": the causes a NumError carries. Shared instances.
const Error& ErrSyntax();
const Error& ErrRange();

// A failed parse: "strconv." + func + ": parsing " + Quote(num) + ": " + cause.
class NumError final : public ErrorImpl {
 public:
  NumError(std::string func, std::string num, Error cause)
      : Func(std::move(func)), Num(std::move(num)), Err(std::move(cause)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }
  std::string TypeName() const override { return "*strconv.NumError"; }

  const std::string Func;
  const std::string Num;
  const Error Err;
};

// Base-10 integers of bitSize bits (0 means 64): an optional sign ("+"/"-", ParseInt only) and
// digits; nothing else. On a range error the value is the nearest bound.
Result<int64_t> ParseInt(std::string_view s, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int bitSize);
// ParseInt(s, 64) reporting "Atoi" as the function.
Result<int64_t> Atoi(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and the matching false spellings.
Result<bool> ParseBool(std::string_view s);
// Decimal or hexadecimal (0x1.8p3) floats, "inf"/"infinity"/"nan" in any case, with an optional
// sign; no digit separators ("_"). bitSize 32 rounds once, directly to float. Overflow gives
// ±Inf with ErrRange; underflow gives ±0 without an error.
Result<double> ParseFloat(std::string_view s, int bitSize);

std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);
// As Go's strconv.FormatFloat: fmt is 'f' (positional), 'e' (exponent, "1e+06") or 'g' (exponent
// when exp < -4 || exp >= precision, precision 6 for the shortest form: "1e+06", "123456").
// prec -1 gives the shortest text that reads back as the same value of bitSize (32 or 64) bits.
// NaN, +Inf and -Inf print as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f, char fmt, int prec, int bitSize);

// A double-quoted Go string literal: \" \\ \a \b \f \n \r \t \v, other non-printable runes as
// \x.. \u.... \U........, invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);

// QuoteRune: a single-quoted Go rune literal ('a', '\n', '\u00a0'); an invalid rune reads as
// U+FFFD. QuoteToASCII, QuoteRuneToASCII: Quote and QuoteRune that also escape every non-ASCII
// rune. CanBackquote: whether s can
// be written as a back-quoted literal unchanged (valid UTF-8, no control characters but tab, no
// back quote, no U+FEFF).
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
std::string QuoteToASCII(std::string_view s);
bool CanBackquote(std::string_view s);
// Appends Quote(s) (or QuoteToASCII(s) when asciiOnly) to dst.
void AppendQuote(std::string& dst, std::string_view s, bool asciiOnly = false);

// Whether r is printable as Go's strconv.IsPrint defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Exact for ASCII and Latin-1; above that the control,
// format, space, separator, surrogate, private-use and non-character code points are refused,
// but unassigned code points inside assigned blocks count as printable.
bool IsPrint(char32_t r);

// The first UTF-8 encoded rune of s and its width in bytes. An empty s gives (U+FFFD, 0); an
// invalid or incomplete sequence, an overlong form or a surrogate gives (U+FFFD, 1).
struct Rune {
  char32_t r;
  int width;
};
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& dst, char32_t r);
// The number of runes in s, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// Unicode white-space trimming (space, \t \n \v \f \r, U+0085, U+00A0 and the other Unicode
// space characters) at both ends, decoding UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace quelt::strconv
