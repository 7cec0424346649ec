/*
 * Pins down Duration's text, parsing, arithmetic and floating-point units with exact expected
 * values. String and ParseDuration each have tables of literal cases, and a round trip feeds the
 * output of one to the other. Parser failures are compared by their full message, so a change in
 * wording or quoting breaks a row.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quelt {
namespace {

// The limits differ in magnitude: kMin's is 2^63, kMax's one less. Printing and parsing work on an
// unsigned magnitude, and 2^63 is valid only behind a minus sign.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Once a larger unit appears, the smaller ones stay even at zero. An hour and 500ms leaves 3600
// whole seconds after the fraction, giving 0 seconds, 0 minutes and 1 hour: "1h0m0.5s".
TEST(Duration, String) {
  const struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1100, "1.1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {2200 * 1000, "2.2ms"},
      {300 * 1000000, "300ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1500 * 1000000, "1.5s"},
      {5 * kSecond.Nanoseconds(), "5s"},
      {90 * kSecond.Nanoseconds(), "1m30s"},
      {10 * kMinute.Nanoseconds(), "10m0s"},
      {(2 * kHour + 45 * kMinute).Nanoseconds(), "2h45m0s"},
      {(kHour + 500 * kMillisecond).Nanoseconds(), "1h0m0.5s"},
      {(4 * kMinute + 5001 * kMillisecond).Nanoseconds(), "4m5.001s"},
      {(8 * kMinute).Nanoseconds() + 1, "8m0.000000001s"},
      {-kSecond.Nanoseconds(), "-1s"},
      {-1500, "-1.5\xc2\xb5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Duration(c.ns).String());
  }
}

// Exact equality is meant here. Whole units and the remainder are converted separately: -1ns in
// minutes is 0 whole minutes plus -1 / 60e9.
TEST(Duration, FloatingUnitsKeepPrecision) {
  EXPECT_EQ(0.3, Duration(300000000).Seconds());
  EXPECT_EQ(-1, Duration(-60000000000).Minutes());
  EXPECT_EQ(-1 / 60e9, Duration(-1).Minutes());
  EXPECT_EQ(5e-8, Duration(3000).Minutes());
  EXPECT_EQ(1, Duration(3600000000000).Hours());
  EXPECT_EQ(1 / 3600e9, Duration(1).Hours());
  EXPECT_EQ(1e-11, Duration(36).Hours());
  // Converting the whole count to double first would round away its last digits.
  EXPECT_EQ(3604358849.27305, Duration(3604358849273050034).Seconds());
  // Splits into 107115543 whole minutes and 45873175974ns; both are below 2^53 and so convert to
  // double exactly.
  EXPECT_EQ(107115543.76455294, Duration(6426932625873175974).Minutes());
  EXPECT_EQ(1666670.2459280428, Duration(6000012885340954297).Hours());
}

TEST(Duration, ArithmeticWrapsAround) {
  // The operators compute in uint64_t, where overflow is defined: 0 - 2^63 is again 2^63, which
  // reads back as kMin.
  EXPECT_EQ(Duration(kMin), -Duration(kMin));
  EXPECT_EQ(Duration(kMin), Duration(kMax) + kNanosecond);
  EXPECT_EQ(Duration(kMax), Duration(kMin) - kNanosecond);
  EXPECT_EQ(Duration(90000000000), kSecond * 90);
}

// Whole digits stay in integers, which is why 2^53 + 1 survives, while a fraction goes through
// double. "1.0040s" reads its fraction as 40 with scale 10000, adding 40 * (1e9 / 10000) =
// 4000000ns. In the long row of zeros, digits after 10^18 are consumed but ignored, since the next
// step would pass 2^63.
TEST(ParseDuration, Valid) {
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kSecond.Nanoseconds()},
      {"+5s", 5 * kSecond.Nanoseconds()},
      {"-5s", -5 * kSecond.Nanoseconds()},
      {"300ms", 300 * kMillisecond.Nanoseconds()},
      {"1.5h", 90 * kMinute.Nanoseconds()},
      {"2h45m", (2 * kHour + 45 * kMinute).Nanoseconds()},
      {"1h2m3.5s", (kHour + 2 * kMinute + 3500 * kMillisecond).Nanoseconds()},
      {".5s", 500 * kMillisecond.Nanoseconds()},
      {"1.s", kSecond.Nanoseconds()},
      {"1.0040s", 1004 * kMillisecond.Nanoseconds()},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},  // U+00B5 MICRO SIGN
      {"12\xce\xbcs", 12000},  // U+03BC GREEK SMALL LETTER MU
      {"10.5s4m", (4 * kMinute + 10500 * kMillisecond).Nanoseconds()},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond).Nanoseconds()},
      {"1h2m3s4ms5us6ns",
       (kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6 * kNanosecond)
           .Nanoseconds()},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"0.3333333333333333333h", 20 * kMinute.Nanoseconds()},
      {"0.100000000000000000000h", 6 * kMinute.Nanoseconds()},
      {"0.830103483285477580700h", (49 * kMinute + 48 * kSecond).Nanoseconds() + 372539827},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [d, err] = ParseDuration(c.in);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(c.want, d.Nanoseconds());
  }
}

// The parser knows each unit String writes, the micro sign included, and the leading minus covers
// the whole text. kMin works because the parts sum to 2^63 before the sign is applied.
TEST(ParseDuration, RoundTripsItsText) {
  for (int64_t ns :
       {int64_t{1}, int64_t{1500}, int64_t{-90000000000}, int64_t{3600000000001}, kMax, kMin}) {
    auto [d, err] = ParseDuration(Duration(ns).String());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ns, d.Nanoseconds());
  }
}

// Overflow is caught at different steps: twenty nines stop in the digit loop, 9223372036854776us
// before the multiplication by 1000, and 9223372036854775808ns only at the end, for want of a
// minus. A unit runs up to the next digit or point, so the blank in "1s " belongs to it.
TEST(ParseDuration, Errors) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"s", R"(time: invalid duration "s")"},
      {"x", R"(time: invalid duration "x")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      // Quoting escapes '"' and '\' and writes every byte of other than printable ASCII in hex.
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff\tworld",
       R"(time: invalid duration "hello \xffff\x09world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [d, err] = ParseDuration(c.in);
    EXPECT_EQ(c.want, err.Message());
    // Parts read before the failure are dropped: "1h2" returns zero, not one hour.
    EXPECT_EQ(0, d.Nanoseconds());
  }
}

}  // namespace
}  // namespace quelt
