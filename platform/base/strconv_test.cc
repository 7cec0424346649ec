/*
 * Checks the strconv functions against tables of inputs and exact results, covering parsing,
 * formatting, quoting, rune handling and space trimming. Most tests loop over a local table, and
 * SCOPED_TRACE names the row so that a failure can be tied to its input. The table-driven number
 * parsers are checked on both halves of their result: the value, which is defined even on failure,
 * and the error, which goes through one shared helper. The float round-trip test feeds formatted
 * text back into the parser, so it depends on both directions agreeing.
 */
#include "platform/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelt::strconv {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();

// The expected outcome of a parse. The causes are kept as an enum so that table rows stay plain
// data, and ExpectCause maps them to the shared error instances.
enum class Want { kOK, kSyntax, kRange };

// Checks an error completely: that it is absent for kOK, otherwise that its cause matches and that
// the NumError names the right function and input. The ASSERT macros return from this helper only,
// so the calling loop goes on with its next row after a fatal failure here.
void ExpectCause(const Error& err, Want want, const char* func, std::string_view s) {
  if (want == Want::kOK) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  ASSERT_TRUE(err);
  const Error& cause = want == Want::kSyntax ? ErrSyntax() : ErrRange();
  // The returned error is a NumError wrapping the cause, so the cause is looked for through the
  // chain rather than compared with err directly.
  EXPECT_TRUE(errors::Is(err, cause)) << err.Message();
  const NumError* ne = errors::As<NumError>(err);
  // The pointer is dereferenced next, so a null has to end the helper here.
  ASSERT_NE(nullptr, ne);
  EXPECT_EQ(func, ne->Func);
  // Num must hold the input exactly as the caller passed it, with its sign, spaces and trailing
  // characters, because the message quotes it.
  EXPECT_EQ(s, ne->Num);
  EXPECT_EQ("*strconv.NumError", err.Impl()->TypeName());
}

TEST(Strconv, ErrorsAreSharedAndReadLikeGo) {
  EXPECT_EQ(ErrSyntax(), ErrSyntax());
  EXPECT_EQ(ErrRange(), ErrRange());
  EXPECT_EQ("invalid syntax", ErrSyntax().Message());
  EXPECT_EQ("value out of range", ErrRange().Message());
  // Full message texts, which pin down the wording as well as the cause. The row with a quote, a
  // tab and byte 0xff shows that the input is escaped as Quote does it. Bit size 65 gives a third
  // cause that is neither syntax nor range, so ExpectCause could not describe it.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {ParseInt("300", 8).err, R"(strconv.ParseInt: parsing "300": value out of range)"},
      {ParseUint("-1", 8).err, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {ParseBool("yes").err, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {Atoi(" 42 ").err, R"(strconv.Atoi: parsing " 42 ": invalid syntax)"},
      {ParseFloat("1e400", 64).err, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {ParseInt("\"\t\xff", 64).err, R"(strconv.ParseInt: parsing "\"\t\xff": invalid syntax)"},
      {ParseInt("1", 65).err, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.err.Message());
  }
}

TEST(Strconv, ParseInt) {
  // Range rows expect the nearest bound: "-129" in 8 bits gives -128 and "128" gives 127. The
  // lowest int64 has a magnitude one above the highest, so parsing it as a positive number and
  // then negating would overflow. In the last row the digits overflow before the "x" is reached,
  // yet the result must be a syntax error with value 0, so the parser cannot stop at the overflow.
  struct Case {
    std::string_view s;
    int bitSize;
    int64_t want;
    Want err;
  } cases[] = {
      {"0", 64, 0, Want::kOK},
      {"+5", 8, 5, Want::kOK},
      {"-0", 8, 0, Want::kOK},
      {"007", 8, 7, Want::kOK},
      {"127", 8, 127, Want::kOK},
      {"-128", 8, -128, Want::kOK},
      {"128", 8, 127, Want::kRange},
      {"-129", 8, -128, Want::kRange},
      {"32767", 16, 32767, Want::kOK},
      {"-32769", 16, -32768, Want::kRange},
      {"2147483648", 32, 2147483647, Want::kRange},
      {"9223372036854775807", 0, kMaxInt64, Want::kOK},
      {"-9223372036854775808", 64, kMinInt64, Want::kOK},
      {"9223372036854775808", 64, kMaxInt64, Want::kRange},
      {"-9223372036854775809", 64, kMinInt64, Want::kRange},
      {"123456789012345678901234567890", 64, kMaxInt64, Want::kRange},
      {"-123456789012345678901234567890", 16, -32768, Want::kRange},
      {"", 64, 0, Want::kSyntax},
      {"+", 64, 0, Want::kSyntax},
      {"-", 64, 0, Want::kSyntax},
      {"+-1", 64, 0, Want::kSyntax},
      {"0x10", 64, 0, Want::kSyntax},
      {"1_0", 64, 0, Want::kSyntax},
      {" 1", 64, 0, Want::kSyntax},
      {"1 ", 64, 0, Want::kSyntax},
      {"1.0", 64, 0, Want::kSyntax},
      {"1e3", 64, 0, Want::kSyntax},
      {"\xd9\xa1", 64, 0, Want::kSyntax},  // ARABIC-INDIC DIGIT ONE
      {"99999999999999999999x", 64, 0, Want::kSyntax},
  };
  for (const Case& c : cases) {
    // The quotes around the input make an empty string and leading or trailing spaces visible in a
    // failure.
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" bits " << c.bitSize);
    auto [v, err] = ParseInt(c.s, c.bitSize);
    // The value is compared on failing rows too, since callers may rely on the clamped bound after
    // a range error and on 0 after a syntax error.
    EXPECT_EQ(c.want, v);
    ExpectCause(err, c.err, "ParseInt", c.s);
  }
}

// Covers success, range and syntax once each; the point is that the error reports "Atoi" and not
// "ParseInt", while value and clamping stay those of a 64-bit parse.
TEST(Strconv, AtoiIsParseInt64UnderItsOwnName) {
  auto [v, err] = Atoi("-42");
  EXPECT_EQ(-42, v);
  EXPECT_FALSE(err);
  auto [big, rangeErr] = Atoi("9223372036854775808");
  EXPECT_EQ(kMaxInt64, big);
  ExpectCause(rangeErr, Want::kRange, "Atoi", "9223372036854775808");
  ExpectCause(Atoi("4 2").err, Want::kSyntax, "Atoi", "4 2");
}

TEST(Strconv, ParseUint) {
  // Signs are refused outright, even in "+1" and "-0", whose values would fit. Too large a value
  // clamps to the maximum of the width, so "256" in 8 bits gives 255.
  struct Case {
    std::string_view s;
    int bitSize;
    uint64_t want;
    Want err;
  } cases[] = {
      {"0", 8, 0, Want::kOK},
      {"255", 8, 255, Want::kOK},
      {"256", 8, 255, Want::kRange},
      {"65536", 16, 65535, Want::kRange},
      {"4294967295", 32, 4294967295u, Want::kOK},
      {"18446744073709551615", 0, kMaxUint64, Want::kOK},
      {"18446744073709551616", 64, kMaxUint64, Want::kRange},
      {"99999999999999999999999", 64, kMaxUint64, Want::kRange},
      {"+1", 64, 0, Want::kSyntax},
      {"-1", 64, 0, Want::kSyntax},
      {"-0", 64, 0, Want::kSyntax},
      {"", 64, 0, Want::kSyntax},
      {"0b1", 64, 0, Want::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" bits " << c.bitSize);
    auto [v, err] = ParseUint(c.s, c.bitSize);
    EXPECT_EQ(c.want, v);
    ExpectCause(err, c.err, "ParseUint", c.s);
  }
}

TEST(Strconv, ParseBool) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(s);
    auto [v, err] = ParseBool(s);
    EXPECT_TRUE(v);
    EXPECT_FALSE(err);
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(s);
    auto [v, err] = ParseBool(s);
    EXPECT_FALSE(v);
    EXPECT_FALSE(err);
  }
  // Spellings such as "tRUE" and "truE" must fail, so a case-insensitive comparison would be
  // wrong. A failed parse yields false.
  for (std::string_view s : {"", "tRUE", "yes", " true", "2", "truE"}) {
    SCOPED_TRACE(s);
    auto [v, err] = ParseBool(s);
    EXPECT_FALSE(v);
    ExpectCause(err, Want::kSyntax, "ParseBool", s);
  }
}

TEST(Strconv, ParseFloat) {
  // A zero mantissa wins over any exponent, so "0e999999999999" is 0, while
  // "0.000001e99999999999999" is a range error although its exponent does not fit in 32 bits. In
  // "0x1.fffffffffffff8p0" the thirteen f digits fill the 52 fraction bits and the 8 is exactly
  // half a unit more, so the tie goes to the even neighbour, 2.
  struct Case {
    std::string_view s;
    double want;
    Want err;
  } cases[] = {
      {"1.5", 1.5, Want::kOK},
      {"+3", 3, Want::kOK},
      {"-0", -0.0, Want::kOK},
      {".5", 0.5, Want::kOK},
      {"5.", 5, Want::kOK},
      {"1e3", 1000, Want::kOK},
      {"1E-2", 0.01, Want::kOK},
      {"-1e+2", -100, Want::kOK},
      {"000123.4500", 123.45, Want::kOK},
      {"0.1", 0.1, Want::kOK},
      {"1.7976931348623157e308", 1.7976931348623157e308, Want::kOK},
      {"4.9e-324", 4.9406564584124654e-324, Want::kOK},
      {"1e-400", 0, Want::kOK},  // underflow is no error
      {"-1e-400", -0.0, Want::kOK},
      {"0e999999999999", 0, Want::kOK},
      {"1e400", kInf, Want::kRange},
      {"-1e400", -kInf, Want::kRange},
      {"1.7976931348623159e308", kInf, Want::kRange},  // rounds up past the largest double
      {"0.000001e99999999999999", kInf, Want::kRange},
      // Hexadecimal mantissa with binary exponent.
      {"0x1.8p3", 12, Want::kOK},
      {"-0X1P-2", -0.25, Want::kOK},
      {"0x.8p1", 1, Want::kOK},
      {"0x1.p0", 1, Want::kOK},
      {"0xAbCp0", 0xABC, Want::kOK},
      {"0x1p-1074", 4.9406564584124654e-324, Want::kOK},
      {"0x1.fffffffffffff8p0", 2, Want::kOK},  // ties to even
      {"0x1p1024", kInf, Want::kRange},
      {"0x0.0001p-1070", 0, Want::kOK},
      // Words, in any case.
      {"inf", kInf, Want::kOK},
      {"+Inf", kInf, Want::kOK},
      {"-infinity", -kInf, Want::kOK},
      {"INFINITY", kInf, Want::kOK},
      // Syntax errors.
      {"", 0, Want::kSyntax},
      {".", 0, Want::kSyntax},
      {"-.", 0, Want::kSyntax},
      {"e1", 0, Want::kSyntax},
      {"1e", 0, Want::kSyntax},
      {"1e+", 0, Want::kSyntax},
      {"1e1.5", 0, Want::kSyntax},
      {"1.2.3", 0, Want::kSyntax},
      {"1p3", 0, Want::kSyntax},
      {"0x1.8", 0, Want::kSyntax},  // the binary exponent is required
      {"0x1e3", 0, Want::kSyntax},
      {"0x", 0, Want::kSyntax},
      {"0xp1", 0, Want::kSyntax},
      {"0x1p", 0, Want::kSyntax},
      {"0x1.8e3", 0, Want::kSyntax},
      {"1_000", 0, Want::kSyntax},
      {"0x1_0p0", 0, Want::kSyntax},
      {" 1", 0, Want::kSyntax},
      {"1 ", 0, Want::kSyntax},
      {"--1", 0, Want::kSyntax},
      {"1f", 0, Want::kSyntax},
      {"+nan", 0, Want::kSyntax},
      {"infin", 0, Want::kSyntax},
      {"infinityx", 0, Want::kSyntax},
      {"in", 0, Want::kSyntax},
      {"nan(1)", 0, Want::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    auto [v, err] = ParseFloat(c.s, 64);
    EXPECT_EQ(c.want, v);
    // -0.0 == 0.0 holds, so the comparison above cannot tell the zeros apart. This line makes "-0"
    // and "-1e-400" keep their sign, and makes a syntax error such as "-." return positive zero.
    EXPECT_EQ(std::signbit(c.want), std::signbit(v));
    ExpectCause(err, c.err, "ParseFloat", c.s);
  }
  // NaN compares unequal to itself, so these spellings cannot be rows of the table above. A signed
  // NaN is a syntax error and is listed there.
  for (std::string_view s : {"nan", "NaN", "NAN", "nAn"}) {
    SCOPED_TRACE(s);
    auto [v, err] = ParseFloat(s, 64);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(err);
  }
}

TEST(Strconv, ParseFloat32RoundsOnceToFloat) {
  // A float has 23 fraction bits, so 0x1.000001p0 (1 + 2^-24) lies midway between 1 and the next
  // float and goes to the even one, 1. 0x1.000003p0 is the next midpoint up and goes to 1 + 2^-22.
  // 3.5e38 fits a double but not a float, so it must be a range error here.
  struct Case {
    std::string_view s;
    double want;
    Want err;
  } cases[] = {
      // Just above the midpoint between 1 and the next float: a detour through double would
      // land exactly on the midpoint and round down to 1.
      {"1.0000000596046447755", 1.00000011920928955078125, Want::kOK},
      {"1.000000059604644775390625", 1, Want::kOK},  // the exact midpoint: ties to even
      {"0.1", static_cast<double>(0.1f), Want::kOK},
      {"3.4028234e38", static_cast<double>(std::numeric_limits<float>::max()), Want::kOK},
      {"3.5e38", kInf, Want::kRange},
      {"-3.5e38", -kInf, Want::kRange},
      {"1e-50", 0, Want::kOK},
      {"0x1.000001p0", 1, Want::kOK},
      {"0x1.000003p0", 1.0000002384185791015625, Want::kOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    // The result is a double even for 32 bits; it holds the rounded float widened, which is why
    // the expected values are written as exact doubles.
    auto [v, err] = ParseFloat(c.s, 32);
    EXPECT_EQ(c.want, v);
    ExpectCause(err, c.err, "ParseFloat", c.s);
  }
}

TEST(Strconv, FormatIntegers) {
  EXPECT_EQ("0", FormatInt(0));
  // The lowest int64 has no positive counterpart, so a formatter that negates first would overflow
  // on it.
  EXPECT_EQ("-9223372036854775808", FormatInt(kMinInt64));
  EXPECT_EQ("9223372036854775807", FormatInt(kMaxInt64));
  EXPECT_EQ("18446744073709551615", FormatUint(kMaxUint64));
}

TEST(Strconv, FormatFloat) {
  // 5e-324 written positionally: 323 zeros after the point put the 5 in the 324th decimal place.
  const std::string kSmallestFixed = "0." + std::string(323, '0') + "5";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For 'g', 123456 has exponent 5 and stays positional, while 1e6 has exponent 6 and switches;
  // with precision 3, 100000 already switches. Precision 0 counts as 1 for 'g', so 123 gives
  // "1e+02". Exact ties go to even (2.5 to "2", 3.5 to "4"), but 1.005 is stored slightly below
  // its decimal text and so gives "1.00". With bitSize 32 the value is rounded to float first:
  // 16777217 becomes 16777216.
  struct Case {
    double f;
    char fmt;
    int prec;
    int bitSize;
    std::string_view want;
  } cases[] = {
      // Shortest 'g': %e when exp < -4 || exp >= 6.
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {2.5, 'g', -1, 64, "2.5"},
      {100, 'g', -1, 64, "100"},
      {1e21, 'g', -1, 64, "1e+21"},
      {-0.0, 'g', -1, 64, "-0"},
      {0, 'g', -1, 64, "0"},
      {1.5e-7, 'g', -1, 64, "1.5e-07"},
      {1e100, 'g', -1, 64, "1e+100"},
      {1.0 / 3, 'g', -1, 64, "0.3333333333333333"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {1e6, 'G', -1, 64, "1E+06"},
      // Shortest 'e' and 'f'.
      {1e6, 'e', -1, 64, "1e+06"},
      {1.5e-7, 'e', -1, 64, "1.5e-07"},
      {0, 'e', -1, 64, "0e+00"},
      {123.456, 'e', -1, 64, "1.23456e+02"},
      {123.456, 'E', -1, 64, "1.23456E+02"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {1e-6, 'f', -1, 64, "0.000001"},
      {-2.5, 'f', -1, 64, "-2.5"},
      {0, 'f', -1, 64, "0"},
      {123456789.125, 'f', -1, 64, "123456789.125"},
      {5e-324, 'f', -1, 64, kSmallestFixed},
      // Explicit precision, correctly rounded from the exact binary value.
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {0.125, 'f', 2, 64, "0.12"},
      {1.005, 'f', 2, 64, "1.00"},
      {-0.0, 'f', 2, 64, "-0.00"},
      {1e21, 'f', 1, 64, "1000000000000000000000.0"},
      {0.1, 'f', 20, 64, "0.10000000000000000555"},
      {123456, 'e', 3, 64, "1.235e+05"},
      {1.5, 'e', 0, 64, "2e+00"},
      {1, 'e', 3, 64, "1.000e+00"},
      {0, 'e', 2, 64, "0.00e+00"},
      {1234.5678, 'g', 3, 64, "1.23e+03"},
      {0.0001234, 'g', 3, 64, "0.000123"},
      {1, 'g', 5, 64, "1"},
      {123, 'g', 0, 64, "1e+02"},
      {1e6, 'g', 10, 64, "1000000"},
      {100000, 'g', 3, 64, "1e+05"},
      {0, 'g', 3, 64, "0"},
      // float32: the shortest text that reads back as the same float.
      {0.1f, 'g', -1, 32, "0.1"},
      {0.1f, 'g', -1, 64, "0.10000000149011612"},
      {1e10f, 'f', -1, 32, "10000000000"},
      {16777217.0, 'g', -1, 32, "1.6777216e+07"},
      {3.4028234663852886e38, 'e', -1, 32, "3.4028235e+38"},
      {0.1f, 'f', 3, 32, "0.100"},
      // Not numbers, in every format.
      {nan, 'g', -1, 64, "NaN"},
      {nan, 'f', 3, 32, "NaN"},
      {kInf, 'e', -1, 64, "+Inf"},
      {-kInf, 'f', 2, 64, "-Inf"},
      {1, 'z', -1, 64, "%z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << " '" << c.fmt << "' " << c.prec << " " << c.bitSize);
    EXPECT_EQ(c.want, FormatFloat(c.f, c.fmt, c.prec, c.bitSize));
  }
}

// Shortest output need not be the exact decimal value, only text that parses to the same double.
// The inputs include the smallest subnormal, the smallest normal and the largest finite double,
// where too few digits or an early overflow would show.
TEST(Strconv, ShortestFormatReadsBack) {
  for (double f : {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 123456789.123456789, 5e-324, 9007199254740993.0,
                   1.7976931348623157e308, 2.2250738585072014e-308}) {
    for (char fmt : {'e', 'f', 'g'}) {
      SCOPED_TRACE(testing::Message() << f << " " << fmt);
      auto [back, err] = ParseFloat(FormatFloat(f, fmt, -1, 64), 64);
      EXPECT_FALSE(err);
      EXPECT_EQ(f, back);
    }
  }
}

TEST(Strconv, Quote) {
  struct Case {
    std::string_view s;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a well-formed U+FFFD is printable
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x98", R"("\xe2\x98")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80x", R"("\x80x")"},
      // Non-printable runes.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Quote(c.s));
  }
}

TEST(Strconv, QuoteVariants) {
  EXPECT_EQ("'a'", QuoteRune('a'));
  // Only the delimiter in use is escaped: the single quote here, and not the double quote in the
  // next check.
  EXPECT_EQ(R"('\'')", QuoteRune('\''));
  EXPECT_EQ(R"('"')", QuoteRune('"'));
  EXPECT_EQ(R"('\n')", QuoteRune('\n'));
  EXPECT_EQ(R"('\x00')", QuoteRune(0));
  EXPECT_EQ("'\xe2\x98\xba'", QuoteRune(0x263A));
  EXPECT_EQ("'\xef\xbf\xbd'", QuoteRune(0x110000));
  EXPECT_EQ("'\xef\xbf\xbd'", QuoteRune(0xD800));
  EXPECT_EQ(R"("h\u00e9\u263a\U0001f600\n\xff")",
            QuoteToASCII("h\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\n\xff"));
  // AppendQuote must keep what dst already holds and add the quoted text after it.
  std::string dst = "x=";
  AppendQuote(dst, "a\"");
  EXPECT_EQ(R"(x="a\"")", dst);

  struct Case {
    std::string_view s;
    bool want;
  } cases[] = {{"abc", true},   {"a\tb", true},  {"h\xc3\xa9", true},
               {"", true},      {"a`b", false},  {"a\nb", false},
               {"\x7f", false}, {"\xff", false}, {"\xef\xbb\xbf", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.s));
    EXPECT_EQ(c.want, CanBackquote(c.s));
  }
}

TEST(Strconv, IsPrint) {
  // The pairs sit on either side of a rule: U+FFFD is an ordinary symbol but U+FFFE is a
  // non-character, and U+E0001 is a format character while U+E0100 is a combining mark. Surrogates
  // and values above U+10FFFF must be answered with false as well.
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {{' ', true},     {'~', true},       {'\t', false},    {0x7F, false},
               {0x9F, false},   {0xA0, false},     {0xA1, true},     {0xAD, false},
               {0xE9, true},    {0x0600, false},   {0x0627, true},   {0x200B, false},
               {0x2028, false}, {0x20AC, true},    {0x3000, false},  {0x4E2D, true},
               {0xD800, false}, {0xE000, false},   {0xFEFF, false},  {0xFFFD, true},
               {0xFFFE, false}, {0x1F600, true},   {0x1FFFF, false}, {0xE0001, false},
               {0xE0100, true}, {0x10FFFF, false}, {0x110000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(c.want, IsPrint(c.r));
  }
}

TEST(Strconv, DecodeRune) {
  // U+FFFD alone does not signal an error: properly encoded as EF BF BD it has width 3, a bad
  // sequence has width 1 and empty input has width 0. Width 1 lets a caller step past one bad byte
  // and resume. C1 BF and E0 80 80 are overlong, ED BF BF is a surrogate, and F4 90 80 80 would be
  // U+110000.
  struct Case {
    std::string_view s;
    char32_t r;
    int width;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x98\xba", 0x263A, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xc3", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\x80", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xbf", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    // Quote turns invalid bytes into readable escapes, so the trace stays legible for malformed
    // inputs.
    SCOPED_TRACE(Quote(c.s));
    const Rune r = DecodeRune(c.s);
    EXPECT_EQ(static_cast<uint32_t>(c.r), static_cast<uint32_t>(r.r));
    EXPECT_EQ(c.width, r.width);
  }
  // The six are a, U+00E9, the bad byte ff, U+263A, and then f0 and 9f counted separately because
  // their sequence is cut short.
  EXPECT_EQ(6u, RuneCount("a\xc3\xa9\xff\xe2\x98\xba\xf0\x9f"));  // "\xf0\x9f" is two
  std::string s;
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x263A}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(s, r);
  }
  // The surrogate and the value above U+10FFFF each append EF BF BD, so the result ends with that
  // sequence twice.
  EXPECT_EQ("a\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd", s);
}

TEST(Strconv, TrimSpace) {
  // Trimming has to work on whole runes at both ends. C2 A0 after x is one space and goes
  // completely, but a lone A0 byte is invalid UTF-8 and stays, even though its value equals the
  // code point U+00A0. Likewise "\xc2 " loses only the space and keeps the incomplete lead byte.
  // Input made up entirely of white space gives an empty view.
  struct Case {
    std::string_view s;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \r\n", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // U+00A0 and U+3000
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81"
       "\x9f",
       "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B ZERO WIDTH SPACE is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // nor is U+FEFF
      {"\xff ", "\xff"},
      {" \xa0", "\xa0"},  // a lone continuation byte, not U+00A0
      {"\xc2 ", "\xc2"},
      {"x\xc2\xa0", "x"},
      {"\xe3\x80", "\xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.s));
    EXPECT_EQ(c.want, TrimSpace(c.s));
  }
}

}  // namespace
}  // namespace quelt::strconv
