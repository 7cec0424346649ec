/*
 * Converts a dynamic value by trying a fixed series of steps: null gives the zero value, then
 * comes the target's own rule for the exact kind, then the value a provider returns, then the
 * textual form, and last a fallback. One template, convert, walks these steps, and a member struct
 * per family of targets supplies the rules it calls. Text found on the way is fed back into the
 * same template, so it meets the same parsing rule as text given directly. A decimal leaves the
 * series in convertPlain and is worked out from its digits, so the integer targets get it without
 * passing through a double.
 */
#include "convert/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::convert {

// Handing out the strconv instance lets a caller test for one range error, whether a parser or a
// bounds check here raised it.
const Error& ErrRange() { return strconv::ErrRange(); }

// The error is allocated on first use and never freed, so the reference stays valid even while
// static objects are destroyed. The language makes the first initialisation of a local static safe
// across threads.
const Error& ErrInvalidArgument() {
  static const Error* const err = new Error(errors::Sentinel("invalid argument"));
  return *err;
}

namespace {

// Only the infinities compare beyond this, so the tests against it below report them as out of
// range and let every finite double through.
constexpr double kMaxFloat64 = std::numeric_limits<double>::max();
// Integers are exact doubles up to 2^53; the accepted bound is 2^54, one binade further.
constexpr int64_t kFloatIntBound = int64_t{1} << 54;

// Puts the zero value beside an error. Results of the text parsers do not go through here, because
// they keep the value the parser gave.
template <class T>
Result<T> fail(const Error& err) {
  return {T{}, err};
}

// The range test on mathematical values, whatever the signedness of v and T.
template <class T, class V>
Result<T> narrow(V v) {
  // std::in_range compares without converting both sides to a common type. With a plain comparison
  // an int64_t of -1 could turn into 2^64 - 1; here it is simply out of range for an unsigned
  // target.
  if (!std::in_range<T>(v)) return fail<T>(ErrRange());
  return {static_cast<T>(v), Error()};
}

Result<int64_t> float64ToInt64(double f) {
  if (std::isnan(f)) return fail<int64_t>(ErrInvalidArgument());
  if (f > kMaxFloat64 || f < -kMaxFloat64) return fail<int64_t>(ErrRange());
  if (f != std::floor(f)) return fail<int64_t>(ErrInvalidArgument());
  // The upper bound is excluded and written as 2^63 because INT64_MAX is not a double: it would
  // round up to 2^63, and casting that to int64_t is undefined. The lower bound, -2^63, is exact
  // and allowed.
  if (f < -0x1p63 || f >= 0x1p63) return fail<int64_t>(ErrRange());
  return {static_cast<int64_t>(f), Error()};
}

Result<uint64_t> float64ToUint64(double f) {
  if (std::isnan(f)) return fail<uint64_t>(ErrInvalidArgument());
  if (f > kMaxFloat64 || f < -kMaxFloat64) return fail<uint64_t>(ErrRange());
  // The fraction test stands before the sign test, so -1.5 is an invalid argument while -1.0 is
  // out of range.
  if (f != std::floor(f)) return fail<uint64_t>(ErrInvalidArgument());
  // Negative zero is not below 0, so it passes and gives 0. The largest double accepted is 2^64 -
  // 2048.
  if (f < 0 || f >= 0x1p64) return fail<uint64_t>(ErrRange());
  return {static_cast<uint64_t>(f), Error()};
}

// Decimal digits of a big-endian magnitude without leading zeros; empty for zero.
std::string coefficientDigits(std::vector<uint8_t> mag) {
  std::string digits;
  auto first = std::find_if(mag.begin(), mag.end(), [](uint8_t b) { return b != 0; });
  // Without this, {0, 5} would come out as "05", since the loop drops at most one byte a round.
  // Both callers count the digits and rely on the first not being zero.
  mag.erase(mag.begin(), first);
  // Each round divides the whole number by 10 and takes the remainder as the next digit from the
  // right. {0x04, 0xb0} is 1200: the first round leaves {0, 120} and pushes '0', and the digits
  // end up as "0021" before the reversal.
  while (!mag.empty()) {
    unsigned rem = 0;
    for (uint8_t& b : mag) {
      // The remainder is at most 9, so cur is at most 2559 and its tenth, 255, still fits the
      // byte.
      const unsigned cur = rem * 256 + b;
      b = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    // A division by 10 empties at most the first byte, so one erase keeps the front non-zero and
    // ends the loop once the number is used up.
    if (mag.front() == 0) mag.erase(mag.begin());
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Writes the decimal as text and lets ParseFloat do the rounding, once: coefficient 12345 with
// exponent -2 becomes "12345e-2" and gives 123.45.
Result<double> decimalToFloat(const Decomposer::Decomposed& d) {
  const double sign = d.negative ? -1.0 : 1.0;
  switch (d.form) {
    case Decomposer::Form::kNaN:
      return {std::numeric_limits<double>::quiet_NaN(), Error()};
    case Decomposer::Form::kInfinite:
      return {sign * std::numeric_limits<double>::infinity(), Error()};
    case Decomposer::Form::kFinite:
      break;
  }
  const std::string digits = coefficientDigits(d.coefficient);
  // The value is 0.digits * 10^magnitude; the bounds keep the parser's exponent small.
  const int64_t magnitude = static_cast<int64_t>(digits.size()) + d.exponent;
  // Zero has no digits, whatever its exponent. A value below 10^-400 is far under the smallest
  // positive double, about 4.9e-324, so it becomes a zero that keeps its sign.
  if (digits.empty() || magnitude < -400) return {sign * 0.0, Error()};
  // The value is at least 10^(magnitude - 1), so 10^400 or more here, while the largest double is
  // about 1.8e308.
  if (magnitude > 400) return fail<double>(ErrRange());
  const std::string text = (d.negative ? "-" : "") + digits + "e" + std::to_string(d.exponent);
  auto [f, err] = strconv::ParseFloat(text, 64);
  // The text is well formed, so what can fail here is an overflow, as with a magnitude of 350. The
  // infinity the parser gives is dropped for 0, and its error, which is about text the caller
  // never supplied, for the bare range error.
  if (err) return fail<double>(ErrRange());
  return {f, Error()};
}

// Sign and magnitude stay apart so that one result serves signed and unsigned targets: both -2^63
// and 2^64 - 1 fit. The sign may be set on a zero.
struct DecimalInteger {
  bool negative = false;
  uint64_t magnitude = 0;
};

// Applies the exponent to the digit string, cutting zeros off its end or appending them, and only
// then builds the number. Nothing is rounded: 1200 with exponent -2 becomes "12".
Result<DecimalInteger> decimalToInteger(const Decomposer::Decomposed& d) {
  switch (d.form) {
    case Decomposer::Form::kNaN:
      return fail<DecimalInteger>(ErrInvalidArgument());
    case Decomposer::Form::kInfinite:
      return fail<DecimalInteger>(ErrRange());
    case Decomposer::Form::kFinite:
      break;
  }
  std::string digits = coefficientDigits(d.coefficient);
  // Zero has to leave before the exponent is applied, or 0 * 10^2147483647 would count as too long
  // and be out of range.
  if (digits.empty()) return {DecimalInteger{d.negative, 0}, Error()};
  const int64_t size = static_cast<int64_t>(digits.size());
  // Widened to 64 bits so that the negation below also holds for the lowest int32_t.
  const int64_t exponent = d.exponent;
  if (exponent < 0) {
    // The leading digit is not zero, so with as many fraction digits as digits the value lies
    // strictly between 0 and 1.
    if (-exponent >= size) return fail<DecimalInteger>(ErrInvalidArgument());
    // The place of the decimal point. With exponent -2, "1200" splits into "12" and "00" and is
    // whole, while "12345" leaves "45" and is refused.
    const auto point = digits.begin() + (size + exponent);
    if (std::any_of(point, digits.end(), [](char c) { return c != '0'; })) {
      return fail<DecimalInteger>(ErrInvalidArgument());
    }
    digits.erase(point, digits.end());
  } else {
    // The largest uint64_t has 20 digits, so anything longer is out of range. Testing before the
    // append also keeps the added zeros to 19 at most, however large the exponent.
    if (size + exponent > std::numeric_limits<uint64_t>::digits10 + 1) {
      return fail<DecimalInteger>(ErrRange());
    }
    digits.append(static_cast<size_t>(exponent), '0');
  }
  uint64_t magnitude = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. After 1844674407370955161 a digit 5
    // still fits and gives the largest uint64_t; a 6 does not.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail<DecimalInteger>(ErrRange());
    }
    magnitude = magnitude * 10 + digit;
  }
  return {DecimalInteger{d.negative, magnitude}, Error()};
}

// A plain value is what a provider may return: null, bool, int64, float64, bytes, text, time, or
// a Decomposer.
bool isPlain(const Any& v) {
  // Integers and floats count only in their 64-bit kinds, so an int8 from a provider is refused.
  // The same goes for a provider that returns itself and is no Decomposer, which keeps convert
  // from asking it again without end.
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt64:
    case Kind::kFloat64:
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kTime:
      return true;
    case Kind::kObject:
      return v.As<Decomposer>() != nullptr;
    default:
      return false;
  }
}

// The value-provider step.
Result<Any> toValue(const ValueProvider& provider) {
  auto [v, err] = provider.Value();
  // The error is looked at first, so a value returned beside it is dropped unchecked.
  if (err) return {Any(), err};
  if (!isPlain(v)) return {Any(), Errorf("non-Value type %T returned from Value.", v)};
  return {std::move(v), Error()};
}

// The textual-form step: the text of a value that has one and no rule of its own.
std::optional<std::string> toString(const Any& v) {
  // A time gets here only for the string target, as the other members have a rule for it; a
  // duration gets here for all of them.
  switch (v.kind()) {
    case Kind::kTime:
      return v.TimeValue().String();
    case Kind::kDuration:
      return v.DurationValue().String();
    case Kind::kObject:
      if (auto* s = v.As<Stringer>()) return s->String();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Each member is a struct with the target Type, its Rule for the exactly matched kinds (nullopt
// when it has none), its rule for a Decimal from a provider, and its Fallback for a value
// without rule, Value or String.
template <class M>
Result<typename M::Type> convert(const Any& v);

// The Decomposer test must come before convert, which has no step for one and would treat it as an
// ordinary object.
template <class M>
Result<typename M::Type> convertPlain(const Any& v) {
  if (auto* d = v.As<Decomposer>()) return M::Decimal(d->Decompose());
  // Any other plain value has a rule or a textual form, so this never reaches toValue again.
  return convert<M>(v);
}

// An object that offers both Value and String is taken by its Value; when that fails, its String
// is not tried.
template <class M>
Result<typename M::Type> convert(const Any& v) {
  using T = typename M::Type;
  // An empty result is the zero value without an error. As null ends here, no member needs a case
  // for it.
  if (v.IsNull()) return {};
  if (auto r = M::Rule(v)) return std::move(*r);
  if (auto* provider = v.As<ValueProvider>()) {
    auto [plain, err] = toValue(*provider);
    if (err) return fail<T>(err);
    return convertPlain<M>(plain);
  }
  // This goes one level deep, because each member has a rule for text. A duration of 90 seconds
  // becomes "1m30s", which an integer target then fails to parse.
  if (auto text = toString(v)) return convert<M>(Any(std::move(*text)));
  return M::Fallback(v);
}

// Chosen apart from the target type because ToInt and ToInt64 share int64_t yet read text
// differently.
enum class Parser { kParseInt, kAtoi, kParseUint };

// Serves all the integer targets. Numbers are first brought to a 64-bit integer and then narrowed
// to T, so the bounds of T are tested in one place, narrow.
template <class T, Parser P>
struct IntegerMember {
  using Type = T;
  // digits leaves out the sign bit, which is added back for a signed type: 7 + 1 for int8_t, 8 + 0
  // for uint8_t.
  static constexpr int kBits = std::numeric_limits<T>::digits + std::is_signed_v<T>;

  static std::optional<Result<T>> Rule(const Any& v) {
    switch (v.kind()) {
      case Kind::kBool:
        return Result<T>{static_cast<T>(v.Bool() ? 1 : 0), Error()};
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        return narrow<T>(v.Int64());
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        return narrow<T>(v.Uint64());
      case Kind::kFloat32:
        return fromFloat(static_cast<double>(v.Float32()));
      case Kind::kFloat64:
        return fromFloat(v.Float64());
      case Kind::kBytes:
      case Kind::kString:
        return parse(v.Str());
      case Kind::kTime:
        // Whole seconds since 1970, so an instant from 03:14:08 UTC on 19 January 2038 on is out
        // of range for int32_t, and one before 1970 for the unsigned targets.
        return narrow<T>(v.TimeValue().Unix());
      default:
        return std::nullopt;
    }
  }

  static Result<T> Decimal(const Decomposer::Decomposed& d) {
    auto [n, err] = decimalToInteger(d);
    if (err) return fail<T>(err);
    // A negative zero takes this path too, so unsigned targets accept it.
    if (!n.negative || n.magnitude == 0) return narrow<T>(n.magnitude);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (n.magnitude > kMinMagnitude) return fail<T>(ErrRange());
    // 2^63 has no positive int64_t to negate, so the lowest value is named directly.
    const int64_t negative = n.magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(n.magnitude);
    return narrow<T>(negative);
  }

  static Result<T> Fallback(const Any&) { return fail<T>(ErrInvalidArgument()); }

 private:
  // Two stages: 1.5 stops in the first as invalid, while 128.0 for int8_t passes it as 128 and is
  // refused by narrow.
  static Result<T> fromFloat(double f) {
    auto [n, err] = [f] {
      if constexpr (std::is_signed_v<T>) {
        return float64ToInt64(f);
      } else {
        return float64ToUint64(f);
      }
    }();
    if (err) return fail<T>(err);
    return narrow<T>(n);
  }

  // On a range error the parser's value is the bound of kBits, which is T's own bound.
  static Result<T> parse(const std::string& text) {
    if constexpr (P == Parser::kAtoi) {
      auto [n, err] = strconv::Atoi(text);
      return {static_cast<T>(n), err};
    } else if constexpr (P == Parser::kParseInt) {
      // Trimmed before parsing, so an error quotes the trimmed text. The value is returned beside
      // the error: "300" for int8_t gives 127.
      auto [n, err] = strconv::ParseInt(strconv::TrimSpace(text), kBits);
      return {static_cast<T>(n), err};
    } else {
      auto [n, err] = strconv::ParseUint(strconv::TrimSpace(text), kBits);
      return {static_cast<T>(n), err};
    }
  }
};

// Any number converts, being true unless it equals zero, so NaN is true and -0.0 is false.
struct BoolMember {
  using Type = bool;

  static std::optional<Result<bool>> Rule(const Any& v) {
    switch (v.kind()) {
      case Kind::kBool:
        return Result<bool>{v.Bool(), Error()};
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        return Result<bool>{v.Int64() != 0, Error()};
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        return Result<bool>{v.Uint64() != 0, Error()};
      case Kind::kFloat32:
        return Result<bool>{v.Float32() != 0, Error()};
      case Kind::kFloat64:
        return Result<bool>{v.Float64() != 0, Error()};
      case Kind::kBytes:
      case Kind::kString:
        return strconv::ParseBool(strconv::TrimSpace(v.Str()));
      case Kind::kTime:
        // IsZero asks about the zero Time, not about 1970: Time::Unix(0, 0) gives true.
        return Result<bool>{!v.TimeValue().IsZero(), Error()};
      default:
        return std::nullopt;
    }
  }

  static Result<bool> Decimal(const Decomposer::Decomposed& d) {
    if (d.form != Decomposer::Form::kFinite) return {true, Error()};
    // The exponent is not consulted, since no power of ten turns a non-zero coefficient into zero.
    return {
        std::any_of(d.coefficient.begin(), d.coefficient.end(), [](uint8_t b) { return b != 0; }),
        Error()};
  }

  static Result<bool> Fallback(const Any&) { return fail<bool>(ErrInvalidArgument()); }
};

struct Float64Member {
  using Type = double;

  static std::optional<Result<double>> Rule(const Any& v) {
    switch (v.kind()) {
      case Kind::kBool:
        return Result<double>{v.Bool() ? 1.0 : 0.0, Error()};
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        return fromSigned(v.Int64());
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        // The bound itself is refused, as in fromSigned. Just below it 18014398509481983 is
        // accepted and becomes 18014398509481984.0, the nearest double.
        if (v.Uint64() >= static_cast<uint64_t>(kFloatIntBound)) return fail<double>(ErrRange());
        return Result<double>{static_cast<double>(v.Uint64()), Error()};
      case Kind::kFloat32:
        return Result<double>{static_cast<double>(v.Float32()), Error()};
      case Kind::kFloat64:
        return Result<double>{v.Float64(), Error()};
      case Kind::kBytes:
      case Kind::kString:
        return strconv::ParseFloat(strconv::TrimSpace(v.Str()), 64);
      case Kind::kTime:
        return fromSigned(v.TimeValue().Unix());
      default:
        return std::nullopt;
    }
  }

  static Result<double> Decimal(const Decomposer::Decomposed& d) { return decimalToFloat(d); }

  static Result<double> Fallback(const Any&) { return fail<double>(ErrInvalidArgument()); }

 private:
  // Comparing with both bounds avoids taking the absolute value, which would overflow for the
  // lowest int64_t.
  static Result<double> fromSigned(int64_t n) {
    if (n <= -kFloatIntBound || n >= kFloatIntBound) return fail<double>(ErrRange());
    return {static_cast<double>(n), Error()};
  }
};

// Time has no case here, so convert finds its text through toString. Text and bytes are passed on
// untrimmed.
struct StringMember {
  using Type = std::string;

  static std::optional<Result<std::string>> Rule(const Any& v) {
    switch (v.kind()) {
      case Kind::kBool:
        return Result<std::string>{v.Bool() ? "1" : "0", Error()};
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        return Result<std::string>{strconv::FormatInt(v.Int64()), Error()};
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        return Result<std::string>{strconv::FormatUint(v.Uint64()), Error()};
      case Kind::kFloat32:
        // Precision -1 asks for the fewest digits that read back as the same value at the given
        // size. With 32 bits 0.1f gives "0.1"; as a double it would give "0.10000000149011612".
        return Result<std::string>{strconv::FormatFloat(v.Float32(), 'f', -1, 32), Error()};
      case Kind::kFloat64:
        return Result<std::string>{strconv::FormatFloat(v.Float64(), 'f', -1, 64), Error()};
      case Kind::kBytes:
      case Kind::kString:
        return Result<std::string>{v.Str(), Error()};
      default:
        return std::nullopt;
    }
  }

  static Result<std::string> Decimal(const Decomposer::Decomposed& d) {
    auto [f, err] = decimalToFloat(d);
    if (err) return fail<std::string>(err);
    return {strconv::FormatFloat(f, 'f', -1, 64), Error()};
  }

  // Where the other members fail, this one still renders the value: an error with the message
  // "boom" gives "boom".
  static Result<std::string> Fallback(const Any& v) { return {FormatValue(v), Error()}; }
};

}  // namespace

Result<int64_t> ToInt(const Any& v) { return convert<IntegerMember<int64_t, Parser::kAtoi>>(v); }
Result<int8_t> ToInt8(const Any& v) { return convert<IntegerMember<int8_t, Parser::kParseInt>>(v); }
Result<int16_t> ToInt16(const Any& v) {
  return convert<IntegerMember<int16_t, Parser::kParseInt>>(v);
}
Result<int32_t> ToInt32(const Any& v) {
  return convert<IntegerMember<int32_t, Parser::kParseInt>>(v);
}
Result<int64_t> ToInt64(const Any& v) {
  return convert<IntegerMember<int64_t, Parser::kParseInt>>(v);
}
// The same instantiation as ToUint64, so the two cannot come to differ.
Result<uint64_t> ToUint(const Any& v) {
  return convert<IntegerMember<uint64_t, Parser::kParseUint>>(v);
}
Result<uint8_t> ToUint8(const Any& v) {
  return convert<IntegerMember<uint8_t, Parser::kParseUint>>(v);
}
Result<uint16_t> ToUint16(const Any& v) {
  return convert<IntegerMember<uint16_t, Parser::kParseUint>>(v);
}
Result<uint32_t> ToUint32(const Any& v) {
  return convert<IntegerMember<uint32_t, Parser::kParseUint>>(v);
}
Result<uint64_t> ToUint64(const Any& v) {
  return convert<IntegerMember<uint64_t, Parser::kParseUint>>(v);
}
Result<bool> ToBool(const Any& v) { return convert<BoolMember>(v); }
Result<double> ToFloat64(const Any& v) { return convert<Float64Member>(v); }
Result<std::string> ToString(const Any& v) { return convert<StringMember>(v); }

}  // namespace quelt::convert
