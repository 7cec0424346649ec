#pragma once

// Number and text conversions with the errors of Go's strconv package.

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
// sign; bitSize 32 rounds to float. Overflow gives ±Inf with ErrRange.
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

// Unicode white-space trimming (space, \t \n \v \f \r, U+0085, U+00A0 and the other Unicode
// space characters) at both ends, decoding UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace quelt::strconv
