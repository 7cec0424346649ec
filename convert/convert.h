#pragma once

// Conversion of a dynamic value to one target type, with range checking and without ever
// changing a value silently.
//
// Every function takes an Any and returns its value in the target type, or the zero value with
// an error. The one exception to "zero on error" is text that fails to parse: the value is then
// whatever the strconv parser gave (zero after a syntax error, the target's nearest bound after a
// range error, an infinity after a float overflow). The errors are:
//   - ErrInvalidArgument(): the value cannot be a number of the target at all (NaN, a fraction,
//     an object with no rule, no Value and no String);
//   - ErrRange(): a number outside the target's range;
//   - a *strconv.NumError over the text given to the parser, whose cause is strconv::ErrSyntax()
//     or ErrRange();
//   - a value provider's own error, unchanged, or "non-Value type T returned from Value." when
//     the provider returns something other than a plain value.
//
// Kinds are matched exactly: a Duration is not an integer but an object with a textual form
// ("1m30s"), and an Error is an object with neither a value nor a textual form. An object is
// probed for ValueProvider first, then Stringer.
//
// The functions keep no state and are safe to call from any thread; Value and String run on the
// caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/any.h"
#include "platform/base/error.h"

namespace quelt::convert {

// "value out of range": the same instance as strconv::ErrRange().
const Error& ErrRange();
// "invalid argument": one shared instance.
const Error& ErrInvalidArgument();

// A decimal number that can take itself apart, accepted as a plain value when a ValueProvider
// returns it. Its value is (negative ? -1 : 1) * coefficient * 10^exponent. ToFloat64 and
// ToString see it as the nearest double (a finite decimal beyond the double range gives
// ErrRange()); the integer targets take it exactly, so a fraction gives ErrInvalidArgument(), a
// value outside the target ErrRange(), NaN ErrInvalidArgument() and an infinity ErrRange();
// ToBool gives true unless it is a finite zero. Given directly rather than from a provider, it is
// an ordinary object.
class Decomposer : public Object {
 public:
  enum class Form : uint8_t { kFinite, kInfinite, kNaN };
  struct Decomposed {
    Form form = Form::kFinite;
    bool negative = false;
    std::vector<uint8_t> coefficient;  // big-endian magnitude; leading zero bytes allowed
    int32_t exponent = 0;
  };
  virtual Decomposed Decompose() const = 0;
};

// ToInt and ToUint are the natural integers (64 bits): the Int/Uint distinction lives in Any,
// so they return int64_t and uint64_t. ToInt alone parses text without trimming white space and
// reports its parser as "Atoi".
Result<int64_t> ToInt(const Any& v);
Result<int8_t> ToInt8(const Any& v);
Result<int16_t> ToInt16(const Any& v);
Result<int32_t> ToInt32(const Any& v);
Result<int64_t> ToInt64(const Any& v);
Result<uint64_t> ToUint(const Any& v);
Result<uint8_t> ToUint8(const Any& v);
Result<uint16_t> ToUint16(const Any& v);
Result<uint32_t> ToUint32(const Any& v);
Result<uint64_t> ToUint64(const Any& v);
Result<bool> ToBool(const Any& v);
Result<double> ToFloat64(const Any& v);
// Fails only when a value provider does; a value with no rule, Value or String gives its default
// rendering (FormatValue).
Result<std::string> ToString(const Any& v);

}  // namespace quelt::convert
