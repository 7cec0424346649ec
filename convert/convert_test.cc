/*
 * Checks the conversions with tables whose rows give a function, an input, the wanted value and
 * the exact error message. The run template wraps each typed result back into an Any, so a single
 * check function serves all the targets. One table holds values given directly, the other values
 * that come out of a provider, built by provides and decimal from small object types defined
 * between the tests. Two shorter tests cover the shared error instances and a provider that fails
 * or returns itself.
 */
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::convert {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A result with its static type erased, which lets rows for different targets share one table.
struct Outcome {
  // Filled in beside an error too, as text that fails to parse can leave a value other than zero.
  Any value;
  Error err;
};

// Describes one conversion function: its name for failure messages, a pointer to its wrapper, and
// the value it gives for null.
struct Member {
  const char* name;
  Outcome (*run)(const Any&);
  Any zero;
};

// The function is a template argument, not a parameter, so each instantiation has the same
// signature whatever F returns and fits the pointer in Member.
template <auto F>
Outcome run(const Any& v) {
  auto [value, err] = F(v);
  return {Any(value), err};
}

// Rows refer to these objects without copying them, so they live at namespace scope. Each zero is
// written in the type its function returns, which for ToInt is int64_t.
const Member kToInt{"ToInt", run<&ToInt>, int64_t{0}};
const Member kToInt8{"ToInt8", run<&ToInt8>, int8_t{0}};
const Member kToInt16{"ToInt16", run<&ToInt16>, int16_t{0}};
const Member kToInt32{"ToInt32", run<&ToInt32>, int32_t{0}};
const Member kToInt64{"ToInt64", run<&ToInt64>, int64_t{0}};
const Member kToUint{"ToUint", run<&ToUint>, uint64_t{0}};
const Member kToUint8{"ToUint8", run<&ToUint8>, uint8_t{0}};
const Member kToUint16{"ToUint16", run<&ToUint16>, uint16_t{0}};
const Member kToUint32{"ToUint32", run<&ToUint32>, uint32_t{0}};
const Member kToUint64{"ToUint64", run<&ToUint64>, uint64_t{0}};
const Member kToBool{"ToBool", run<&ToBool>, false};
const Member kToFloat64{"ToFloat64", run<&ToFloat64>, 0.0};
const Member kToString{"ToString", run<&ToString>, std::string()};

// One case of a table. The input and the wanted value take their kind from the type of the
// literal, so a row has to spell out int8_t{127} where 127 alone would be another kind.
struct Row {
  const Member& member;
  Any in;
  // Compared for failures as well: "300" to int8_t must give its error and also 127, the nearest
  // bound.
  Any want;
  std::string err;  // the exact message, empty for success
};

// Doubles compare by value, with NaN equal to NaN and -0.0 distinct from 0.0.
bool same(const Any& a, const Any& b) {
  // Applies only when both sides are doubles; any other pair is left to the equality of Any.
  if (a.kind() == Kind::kFloat64 && b.kind() == Kind::kFloat64) {
    const double x = a.Float64(), y = b.Float64();
    // NaN has to be settled first, because == is false for it even against itself.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // signbit separates the two zeros, which == treats as equal; the row for -0.0 from text or
    // decimals could not be told from 0.0 otherwise.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

// Gives the type along with the rendered value, since an int8 and an int64 of 5 would otherwise
// read the same in a failure message.
std::string show(const Any& v) { return Sprintf("%T(%q)", v, FormatValue(v)); }

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first, or the subtraction would wrap for an s shorter than the suffix.
  // npos makes compare take everything from there to the end of s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.npos, suffix) == 0;
}

// Runs one row and compares the value, then the message, then what kind of error it is. The last
// step is chosen from the wanted message itself, so a row needs no extra field for it.
void check(const Row& row) {
  // The rows share the same few expectations, so the trace is what tells which function and input
  // a failure belongs to.
  SCOPED_TRACE(std::string(row.member.name) + " of " + show(row.in));
  const Outcome got = row.member.run(row.in);
  EXPECT_TRUE(same(got.value, row.want))
      << "got " << show(got.value) << ", want " << show(row.want);
  // An empty message means success is wanted, and there is no error to look into further.
  if (row.err.empty()) {
    EXPECT_FALSE(got.err) << got.err.Message();
    return;
  }
  EXPECT_EQ(got.err.Message(), row.err);
  // A matching text does not prove the type: a caller must be able to get the NumError itself out
  // of the error.
  if (row.err.starts_with("strconv.")) {
    EXPECT_NE(errors::As<strconv::NumError>(got.err), nullptr);
  }
  // Matching the end of the message covers both the bare range error and a NumError that has it as
  // its cause; errors::Is finds it in either.
  if (endsWith(row.err, "value out of range")) {
    EXPECT_TRUE(errors::Is(got.err, ErrRange()));
  }
  // A syntax error appears in these tables only as the cause of a NumError, so it is looked for
  // with errors::Is as well.
  if (endsWith(row.err, "invalid syntax")) {
    EXPECT_TRUE(errors::Is(got.err, strconv::ErrSyntax()));
  }
  // The whole message is matched here and the error compared directly, because the conversions
  // return this one without wrapping it.
  if (row.err == "invalid argument") {
    EXPECT_EQ(got.err, ErrInvalidArgument());
  }
}

// An object with neither a value nor a text, which leaves convert only the fallback: an invalid
// argument for numbers and bool, and the rendering "{convert_test.plain}" for ToString.
class Plain final : public Object {
 public:
  std::string TypeName() const override { return "convert_test.plain"; }
};

// An object that has a text but no value. Given directly, its text is parsed by the target's
// rules; returned by a provider, it must be refused.
class Text final : public Object, public Stringer {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {}
  std::string TypeName() const override { return "convert_test.text"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

const char* const kRange = "value out of range";
// A row that uses this also turns on the comparison with ErrInvalidArgument() in check.
const char* const kInvalid = "invalid argument";

// Values given directly. Many rows stand in pairs on both sides of a bound, such as 127.0 and
// 128.0 for int8_t, so that a comparison off by one shows up.
TEST(Convert, Table) {
  // Exactly 2^31 seconds after 1970, one more than int32_t holds. The row that takes off one
  // second gives 2147483647.
  const Time y2038 = Date(2038, 1, 19, 3, 14, 8, 0);
  // Half a second before 1970, written as -1 second plus 500000000 nanoseconds. Rounding down
  // gives -1, where cutting off the fraction would give 0 and let the unsigned target accept it.
  const Time halfBefore1970 = Time::Unix(-1, 500000000);
  // Its text is "1m30s", which the number targets try to parse and refuse, so 90 never comes out
  // of it.
  const Any ninetySeconds = Duration(kSecond * 90);
  const Any plain = std::make_shared<Plain>();
  // The spaces stay in the text, so ToUint8, which trims, reads 12 and ToInt, which does not,
  // reports a syntax error.
  const Any spaced12 = std::make_shared<Text>(" 12 ");

  // Null has to succeed for each target. The list is written by hand, so a new function must be
  // added here to be covered.
  for (const Member* m : {&kToInt, &kToInt8, &kToInt16, &kToInt32, &kToInt64, &kToUint, &kToUint8,
                          &kToUint16, &kToUint32, &kToUint64, &kToBool, &kToFloat64, &kToString}) {
    check({*m, nullptr, m->zero, ""});
  }
  // The literal picks the kind: 127.0 is a float64, 127.0f a float32, and Int(-5) the natural
  // integer as opposed to int64_t. Two numbers are less plain: 0x1p64 - 2048 is the largest double
  // below 2^64, and 18014398509481984 is 2^54, the first integer that the double target refuses.
  const std::vector<Row> rows = {
      // Floats into integers: NaN and fractions are not numbers of the target, infinities and
      // values past the bounds are out of range.
      {kToInt8, 127.0, int8_t{127}, ""},
      {kToInt8, 128.0, int8_t{0}, kRange},
      {kToInt8, -128.0, int8_t{-128}, ""},
      {kToInt8, -129.0, int8_t{0}, kRange},
      {kToInt8, 1.5, int8_t{0}, kInvalid},
      {kToInt8, kNaN, int8_t{0}, kInvalid},
      {kToInt8, kInf, int8_t{0}, kRange},
      {kToInt8, -kInf, int8_t{0}, kRange},
      {kToInt8, 127.0f, int8_t{127}, ""},
      {kToInt8, 0.5f, int8_t{0}, kInvalid},
      {kToInt64, 0x1p63, int64_t{0}, kRange},
      {kToInt64, -0x1p63, std::numeric_limits<int64_t>::min(), ""},
      {kToUint64, 0x1p64, uint64_t{0}, kRange},
      {kToUint64, 0x1p64 - 2048, uint64_t{18446744073709549568u}, ""},
      {kToUint64, -0.0, uint64_t{0}, ""},
      {kToUint64, -1.0, uint64_t{0}, kRange},
      {kToUint8, 200.0, uint8_t{200}, ""},
      {kToUint8, 256.0, uint8_t{0}, kRange},

      // Integers of any kind, compared on their mathematical values.
      {kToUint8, uint16_t{200}, uint8_t{200}, ""},
      {kToUint8, int8_t{-1}, uint8_t{0}, kRange},
      {kToUint8, uint64_t{256}, uint8_t{0}, kRange},
      {kToInt16, int32_t{40000}, int16_t{0}, kRange},
      {kToInt32, uint32_t{4294967295u}, int32_t{0}, kRange},
      {kToUint32, uint32_t{4294967295u}, uint32_t{4294967295u}, ""},
      {kToInt64, uint64_t{9223372036854775808u}, int64_t{0}, kRange},
      {kToUint64, int64_t{-1}, uint64_t{0}, kRange},
      {kToInt, Int(-5), int64_t{-5}, ""},
      {kToInt, std::numeric_limits<uint64_t>::max(), int64_t{0}, kRange},
      {kToUint, Uint(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max(),
       ""},
      {kToInt8, true, int8_t{1}, ""},
      {kToUint16, false, uint16_t{0}, ""},

      // Text: trimmed (but not by ToInt), base 10 only, a sign only for signed targets; the
      // parser's value stands beside its error.
      {kToUint8, " 42 ", uint8_t{42}, ""},
      {kToInt, " 42 ", int64_t{0}, R"(strconv.Atoi: parsing " 42 ": invalid syntax)"},
      {kToInt, "-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {kToInt8, "0x10", int8_t{0}, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {kToInt8, "1_0", int8_t{0}, R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {kToInt8, "+5", int8_t{5}, ""},
      {kToInt8, "300", int8_t{127}, R"(strconv.ParseInt: parsing "300": value out of range)"},
      {kToInt8, "-300", int8_t{-128}, R"(strconv.ParseInt: parsing "-300": value out of range)"},
      {kToInt8, "\u00a05\u3000", int8_t{5}, ""},
      {kToInt8, "a\"b\x01", int8_t{0}, R"(strconv.ParseInt: parsing "a\"b\x01": invalid syntax)"},
      {kToInt16, Bytes{"\t-7\n"}, int16_t{-7}, ""},
      {kToInt32, " 1 2 ", int32_t{0}, R"(strconv.ParseInt: parsing "1 2": invalid syntax)"},
      {kToInt64, " 9223372036854775808", std::numeric_limits<int64_t>::max(),
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {kToUint8, "-1", uint8_t{0}, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {kToUint8, "+1", uint8_t{0}, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {kToUint32, "4294967296", uint32_t{4294967295u},
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {kToUint, "", uint64_t{0}, R"(strconv.ParseUint: parsing "": invalid syntax)"},

      // Instants: whole seconds since 1970, rounded down.
      {kToInt32, y2038, int32_t{0}, kRange},
      {kToInt32, y2038.Add(-kSecond), int32_t{2147483647}, ""},
      {kToInt64, y2038, int64_t{2147483648}, ""},
      {kToInt64, halfBefore1970, int64_t{-1}, ""},
      {kToUint64, halfBefore1970, uint64_t{0}, kRange},
      {kToUint8, Time::Unix(255, 999999999), uint8_t{255}, ""},
      {kToFloat64, halfBefore1970, -1.0, ""},

      // Durations are objects with a textual form, not integers.
      {kToInt64, ninetySeconds, int64_t{0}, R"(strconv.ParseInt: parsing "1m30s": invalid syntax)"},
      {kToFloat64, ninetySeconds, 0.0, R"(strconv.ParseFloat: parsing "1m30s": invalid syntax)"},
      {kToString, ninetySeconds, std::string("1m30s"), ""},

      // Objects: a textual form is parsed by the member's own rules; without one there is
      // nothing to convert.
      {kToUint8, spaced12, uint8_t{12}, ""},
      {kToInt, spaced12, int64_t{0}, R"(strconv.Atoi: parsing " 12 ": invalid syntax)"},
      {kToString, spaced12, std::string(" 12 "), ""},
      {kToInt8, plain, int8_t{0}, kInvalid},
      {kToBool, plain, false, kInvalid},
      {kToFloat64, plain, 0.0, kInvalid},
      {kToString, plain, std::string("{convert_test.plain}"), ""},
      {kToInt64, errors::New("boom"), int64_t{0}, kInvalid},
      {kToString, errors::New("boom"), std::string("boom"), ""},

      {kToBool, " TRUE ", true, ""},
      {kToBool, "tRUE", false, R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {kToBool, " yes ", false, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {kToBool, "", false, R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {kToBool, "T", true, ""},
      {kToBool, Bytes{" False"}, false, ""},
      {kToBool, "1", true, ""},
      {kToBool, kNaN, true, ""},
      {kToBool, -0.0, false, ""},
      {kToBool, 0.5f, true, ""},
      {kToBool, int8_t{0}, false, ""},
      {kToBool, Int(-3), true, ""},
      {kToBool, uint64_t{1} << 63, true, ""},
      {kToBool, Time(), false, ""},
      {kToBool, Time::Unix(0, 0), true, ""},
      {kToBool, Time().Add(kNanosecond), true, ""},

      // Integers become doubles only below 2^54 in magnitude.
      {kToFloat64, int64_t{18014398509481983}, 18014398509481984.0, ""},
      {kToFloat64, int64_t{18014398509481984}, 0.0, kRange},
      {kToFloat64, int64_t{-18014398509481983}, -18014398509481984.0, ""},
      {kToFloat64, int64_t{-18014398509481984}, 0.0, kRange},
      {kToFloat64, std::numeric_limits<int64_t>::min(), 0.0, kRange},
      {kToFloat64, uint64_t{18014398509481983}, 18014398509481984.0, ""},
      {kToFloat64, uint64_t{18014398509481984}, 0.0, kRange},
      {kToFloat64, true, 1.0, ""},
      {kToFloat64, 0.1f, static_cast<double>(0.1f), ""},
      {kToFloat64, -kInf, -kInf, ""},
      {kToFloat64, " 1.5 ", 1.5, ""},
      {kToFloat64, "0x1.8p1", 3.0, ""},
      {kToFloat64, "-INF", -kInf, ""},
      {kToFloat64, "nan", kNaN, ""},
      {kToFloat64, "1e400", kInf, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {kToFloat64, "-1e400", -kInf, R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {kToFloat64, "1,5", 0.0, R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},

      {kToString, true, std::string("1"), ""},
      {kToString, false, std::string("0"), ""},
      {kToString, int8_t{-5}, std::string("-5"), ""},
      {kToString, std::numeric_limits<uint64_t>::max(), std::string("18446744073709551615"), ""},
      {kToString, 1e21, std::string("1000000000000000000000"), ""},
      {kToString, 1e-6, std::string("0.000001"), ""},
      {kToString, -0.0, std::string("-0"), ""},
      {kToString, 0.1f, std::string("0.1"), ""},
      {kToString, static_cast<double>(0.1f), std::string("0.10000000149011612"), ""},
      {kToString, kNaN, std::string("NaN"), ""},
      {kToString, kInf, std::string("+Inf"), ""},
      {kToString, -kInf, std::string("-Inf"), ""},
      {kToString, Bytes{"ab"}, std::string("ab"), ""},
      {kToString, " a b ", std::string(" a b "), ""},
      {kToString, Date(2009, 11, 10, 23, 0, 0, 500000000),
       std::string("2009-11-10 23:00:00.5 +0000 UTC"), ""},
      {kToString, Date(2009, 11, 11, 0, 0, 0, 0, FixedZone("CET", 3600)),
       std::string("2009-11-11 00:00:00 +0100 CET"), ""},
  };
  // The expectations in check do not stop the test, so one bad row does not hide those after it.
  for (const Row& row : rows) check(row);
}

TEST(Convert, SharedErrors) {
  // The errors::Is tests in check lean on this: a range error from a parser matches ErrRange()
  // because both are the same error.
  EXPECT_EQ(ErrRange(), strconv::ErrRange());
  EXPECT_EQ(ErrRange().Message(), "value out of range");
  EXPECT_EQ(ErrInvalidArgument().Message(), "invalid argument");
}

// A provider whose answer is a function chosen by the test. The function is handed the provider,
// so it can return the very object being asked; capturing a shared_ptr to it instead would make
// the object own itself and never be freed. For shared_from_this to work, the object must already
// be owned by a shared_ptr.
class Provider final : public Object,
                       public ValueProvider,
                       public std::enable_shared_from_this<Provider> {
 public:
  using Func = std::function<Result<Any>(const Provider&)>;
  explicit Provider(Func f) : f_(std::move(f)) {}
  std::string TypeName() const override { return "*convert_test.provider"; }
  Result<Any> Value() const override {
    // Counted before the function runs, so a call that fails counts too.
    ++calls;
    return f_(*this);
  }
  // Mutable because Value is const. It lets a test show how often a conversion asked.
  mutable int calls = 0;

 private:
  Func f_;
};

// The function keeps the value and the error and gives out copies, so one provider can serve
// several rows. Nothing is checked here, which lets a row offer a value that the conversion must
// refuse.
Any provides(Any v, Error err = Error()) {
  return std::make_shared<Provider>([v = std::move(v), err = std::move(err)](const Provider&) {
    return Result<Any>{v, err};
  });
}

// Gives back the parts it was built with, so a row can set up cases such as leading zero bytes, a
// negative zero or an extreme exponent.
class Decimal final : public Decomposer {
 public:
  explicit Decimal(Decomposed d) : d_(std::move(d)) {}
  std::string TypeName() const override { return "*convert_test.decimal"; }
  Decomposed Decompose() const override { return d_; }

 private:
  Decomposed d_;
};

// A provider of the decimal (-1)^negative * coefficient * 10^exponent.
Any decimal(bool negative, std::vector<uint8_t> coefficient, int32_t exponent,
            Decomposer::Form form = Decomposer::Form::kFinite) {
  // The wrapping in a provider is needed: a Decomposer given directly is an ordinary object, and
  // Decompose would not be called.
  return provides(std::make_shared<Decimal>(
      Decomposer::Decomposed{form, negative, std::move(coefficient), exponent}));
}

// Values that reach the conversion through a provider. Each decimal below is aimed at one branch
// of the digit arithmetic, and several are run against more than one target.
TEST(Convert, ValueProviders) {
  const Any i300 = provides(int64_t{300});
  // 0x3039 is 12345, so this is 123.45. The digits "45" after the point make the integer targets
  // refuse it.
  const Any d123_45 = decimal(false, {0x30, 0x39}, -2);
  // 0x04b0 is 1200, so this is 12.00. Its fraction digits are zeros and can be cut off, which
  // makes it a valid integer.
  const Any d12 = decimal(false, {0x04, 0xb0}, -2);
  // -1 * 10^3, which fits int16_t but neither int8_t nor an unsigned target.
  const Any dMinus1000 = decimal(true, {1}, 3);
  // The nine bytes are 10^20, a coefficient that no 64-bit integer holds. It has 21 digits and is
  // refused by their count, one more than the largest uint64_t has.
  const Any d1e20 = decimal(false, {0x05, 0x6b, 0xc7, 0x5e, 0x2d, 0x63, 0x10, 0x00, 0x00}, 0);
  // The same coefficient divided by 10^19 is 10, so a coefficient wider than 64 bits must still
  // convert when the value itself is small.
  const Any d10 = decimal(false, {0x05, 0x6b, 0xc7, 0x5e, 0x2d, 0x63, 0x10, 0x00, 0x00}, -19);
  // 2^63, one more than the largest int64_t. With a minus sign it is exactly the lowest int64_t;
  // without one only uint64_t holds it.
  const std::vector<uint8_t> two63 = {0x80, 0, 0, 0, 0, 0, 0, 0};
  // The form alone decides here, so the coefficient stays empty and must not be mistaken for a
  // zero.
  const Any dNaN = decimal(false, {}, 0, Decomposer::Form::kNaN);
  // The sign still counts for an infinity: the double target has to give -Inf.
  const Any dMinusInf = decimal(true, {}, 0, Decomposer::Form::kInfinite);
  // One digit and exponent 400 make a magnitude of 401, just past the limit of 400, so the double
  // target refuses it before any text is parsed.
  const Any d1e400 = decimal(false, {1}, 400);
  // The lowest exponent there is, whose negation would overflow in 32 bits. An integer target sees
  // a fraction, the double target a value so small that it becomes 0.
  const Any dTiny = decimal(false, {1}, std::numeric_limits<int32_t>::min());

  // The values refused as non-Value types would all convert if given directly, int8_t{1} for
  // example, so the refusal comes from the provider step alone. The last row is a zero with the
  // largest exponent, which must be answered before that exponent is applied.
  const std::vector<Row> rows = {
      // The returned plain value goes through the member's own rules.
      {kToInt64, i300, int64_t{300}, ""},
      {kToInt8, i300, int8_t{0}, kRange},
      {kToString, i300, std::string("300"), ""},
      {kToUint8, provides(" 7 "), uint8_t{7}, ""},
      {kToInt8, provides(nullptr), int8_t{0}, ""},
      {kToInt64, provides(Time::Unix(5, 0)), int64_t{5}, ""},
      {kToString, provides(Time::Unix(5, 0)), std::string("1970-01-01 00:00:05 +0000 UTC"), ""},

      // Only null, bool, int64, float64, bytes, text, time and decimals are plain.
      {kToInt64, provides(int8_t{1}), int64_t{0}, "non-Value type int8 returned from Value."},
      {kToInt64, provides(Int(1)), int64_t{0}, "non-Value type int returned from Value."},
      {kToString, provides(1.0f), std::string(), "non-Value type float32 returned from Value."},
      {kToString, provides(Duration(kSecond)), std::string(),
       "non-Value type time.Duration returned from Value."},
      {kToInt64, provides(std::make_shared<Text>("1")), int64_t{0},
       "non-Value type convert_test.text returned from Value."},
      {kToInt64, provides(i300), int64_t{0},
       "non-Value type *convert_test.provider returned from Value."},

      // Decimals: exact for the integer targets, the nearest double otherwise.
      {kToFloat64, d123_45, 123.45, ""},
      {kToString, d123_45, std::string("123.45"), ""},
      {kToInt64, d123_45, int64_t{0}, kInvalid},
      {kToBool, d123_45, true, ""},
      {kToInt8, d12, int8_t{12}, ""},
      {kToInt16, dMinus1000, int16_t{-1000}, ""},
      {kToInt8, dMinus1000, int8_t{0}, kRange},
      {kToUint16, dMinus1000, uint16_t{0}, kRange},
      {kToInt8, d10, int8_t{10}, ""},
      {kToUint64, d1e20, uint64_t{0}, kRange},
      {kToFloat64, d1e20, 1e20, ""},
      {kToInt64, decimal(true, two63, 0), std::numeric_limits<int64_t>::min(), ""},
      {kToInt64, decimal(false, two63, 0), int64_t{0}, kRange},
      {kToUint64, decimal(false, two63, 0), uint64_t{1} << 63, ""},
      {kToUint64, decimal(true, {0}, 5), uint64_t{0}, ""},
      {kToBool, decimal(true, {0, 0}, 5), false, ""},
      {kToInt, dNaN, int64_t{0}, kInvalid},
      {kToFloat64, dNaN, kNaN, ""},
      {kToBool, dNaN, true, ""},
      {kToInt64, dMinusInf, int64_t{0}, kRange},
      {kToFloat64, dMinusInf, -kInf, ""},
      {kToFloat64, d1e400, 0.0, kRange},
      {kToString, d1e400, std::string(), kRange},
      {kToInt, d1e400, int64_t{0}, kRange},
      {kToInt, dTiny, int64_t{0}, kInvalid},
      {kToFloat64, dTiny, 0.0, ""},
      {kToInt, decimal(false, {0}, std::numeric_limits<int32_t>::max()), int64_t{0}, ""},
  };
  for (const Row& row : rows) check(row);
}

TEST(Convert, ProviderErrorsAndSelfReference) {
  const Error noValue = errors::New("no value");
  // Null stands beside the error on purpose: null alone converts to zero without an error, so a
  // conversion that overlooked the error would seem to succeed.
  const Any failing = provides(nullptr, noValue);
  auto [n, err] = ToInt64(failing);
  EXPECT_EQ(n, 0);
  // The provider's error has to come out as it went in, with no text put around it.
  EXPECT_EQ(err, noValue);
  // ToString is tried as well because its fallback renders values the other targets refuse, yet a
  // failing provider must not end up there.
  auto [s, serr] = ToString(failing);
  EXPECT_EQ(s, "");
  EXPECT_EQ(serr, noValue);

  // The provider answers with itself. If the conversion asked the answer for its value again, the
  // recursion would have no end.
  auto self = std::make_shared<Provider>([](const Provider& p) {
    return Result<Any>{Any(p.shared_from_this()), Error()};
  });
  auto [b, berr] = ToBool(self);
  EXPECT_FALSE(b);
  EXPECT_EQ(berr.Message(), "non-Value type *convert_test.provider returned from Value.");
  // A single call shows that the first answer was refused, with no second round.
  EXPECT_EQ(self->calls, 1);
}

}  // namespace
}  // namespace quelt::convert
