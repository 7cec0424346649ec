/*
 * Checks the exact text that appendPoint writes for a point, and that points which break a rule
 * are refused. Tests build a Point through the helper point(), encode it through line(), and
 * compare the whole line, separators and line feed included. Float output is also compared with
 * std::to_chars over thousands of generated values. The refusal table runs IsWritable and
 * appendPoint on the same points, so the check and the encoder cannot drift apart unnoticed.
 */
#include "metrics/influxdb/line_protocol.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/base/time.h"

namespace quelt::influxdb {
namespace {

using metrics::Fields;
using metrics::Point;
using metrics::Tags;

// The default time is one second after 1970, which is why so many expected lines end in
// 1000000000. A failure of RawPoint is recorded but does not stop the test, since EXPECT_FALSE
// carries on.
Point point(std::string name, Fields fields, Tags tags = {}, Time t = Time::Unix(1, 0)) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, t);
  EXPECT_FALSE(err) << err;
  return p;
}

// For points that should be writable. A refused point leaves the result empty, so the caller's
// comparison fails as well.
std::string line(const Point& p, bool unsignedSuffix = false) {
  std::string out;
  Error err = appendPoint(out, p, unsignedSuffix);
  EXPECT_FALSE(err) << err;
  return out;
}

TEST(LineProtocol, TheExampleLine) {
  Point p = point("cpu", {{"f", 1.5}, {"n", int64_t{42}}, {"u", uint64_t{7}}}, {{"host", "web1"}});
  EXPECT_EQ("cpu,host=web1 f=1.5,n=42i,u=7u 1000000000\n", line(p, true));
  // Without the unsigned form (servers such as InfluxDB 1.6) every unsigned value is an integer.
  EXPECT_EQ("cpu,host=web1 f=1.5,n=42i,u=7i 1000000000\n", line(p, false));
}

// Each value goes through the encoder as the single field v. The large floats exercise the digit
// expansion: the largest double has 17 shortest digits and exponent 308, so 308 - 16 = 292 zeros
// follow. The suffix flag changes only uint64_t values; Uint and uint8_t keep "i" even when it is
// set.
TEST(LineProtocol, ValueForms) {
  constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
  struct Case {
    Any value;
    std::string written;
    bool unsignedSuffix = false;
  } cases[] = {
      {true, "true"},
      {false, "false"},
      {3.0, "3"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {123456.789, "123456.789"},
      {1e-7, "0.0000001"},
      {9007199254740991.0, "9007199254740991"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {-1.2345e25, "-12345000000000000000000000"},  // exactly -12344999999999999704301568
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {Int(-5), "-5i"},
      {int8_t{-128}, "-128i"},
      {int16_t{32767}, "32767i"},
      {int32_t{-2147483647 - 1}, "-2147483648i"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808i"},
      {uint8_t{255}, "255i"},
      {uint16_t{65535}, "65535i"},
      {uint32_t{4294967295}, "4294967295i"},
      {Uint(kMaxInt), "9223372036854775807i"},
      {Uint(kMaxInt), "9223372036854775807i", true},
      {uint64_t{kMaxInt}, "9223372036854775807i"},
      {uint64_t{kMaxInt}, "9223372036854775807u", true},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615u", true},
      {uint8_t{1}, "1i", true},
      {std::string("plain"), R"("plain")"},
      {std::string(R"(say "hi" \o/)"), R"("say \"hi\" \\o/")"},
      {std::string("two\nlines, a=b"), "\"two\nlines, a=b\""},
      {std::string(), R"("")"},
      {Date(2020, 5, 1, 10, 0, 0, 500000000), R"("2020-05-01 10:00:00.5 +0000 UTC")"},
      {Date(2020, 5, 1, 10, 0, 0, 0, FixedZone("CET", 3600)), R"("2020-05-01 10:00:00 +0100 CET")"},
      {Duration(90 * kSecond), R"("1m30s")"},
      {Duration(1500), R"("1.5µs")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ("m v=" + c.written + " 1000000000\n",
              line(point("m", {{"v", c.value}}), c.unsignedSuffix));
  }
}

// Below 2^53 the shortest positional form is what std::to_chars gives; the encoder's own quicker
// path for values with few decimals must agree with it everywhere, near misses included.
TEST(LineProtocol, FloatsAgreeWithToChars) {
  // The fixed seed gives the same values on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(42);
  std::vector<double> values;
  static constexpr double kPow10[] = {1,    1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  for (int i = 0; i < 20000; ++i) {
    // Up to 17 digits over a power of ten up to 1e18 gives values with few decimals as well as
    // values too long for the quick path, which stops at 15 decimals or at 2^50.
    const int digits = 1 + static_cast<int>(rng() % 17);
    const double m = static_cast<double>(rng() % static_cast<uint64_t>(kPow10[digits]));
    const double v = m / kPow10[rng() % std::size(kPow10)] * (rng() % 2 ? 1 : -1);
    values.push_back(v);
    // The neighbours of a short decimal are the near misses. The double just above 0.1, times 10,
    // is close enough to 1 to be a candidate, and only the division 1 / 10, which gives 0.1 and
    // not the value, rejects it.
    values.push_back(std::nextafter(v, 1e300));
    values.push_back(std::nextafter(v, -1e300));
    // Random bit patterns spread over the exponents, reaching tiny values that the quotients above
    // do not.
    uint64_t bits = rng();
    double r;
    std::memcpy(&r, &bits, sizeof r);
    if (std::isfinite(r) && std::fabs(r) < 9007199254740992.0) values.push_back(r);
  }
  // Edges of the quick path: 2^50 is refused at once, while 2^50 - 0.5 rounds to the candidate
  // 2^50, fails the division, and passes the limit at the next power.
  for (double v : {0.3, 0.1, 0.7, 1e-5, 123.456, 0x1p50, 0x1p50 - 0.5, 0x1p52 + 1, 5e-324}) {
    values.push_back(v);
  }
  int mismatches = 0;
  for (double v : values) {
    // From 2^53 up the two forms differ by design: std::to_chars prints the exact integer, the
    // encoder the shortest digits padded with zeros.
    if (std::fabs(v) >= 9007199254740992.0) continue;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    const std::string want = "m v=" + std::string(buf, r.ptr) + " 1000000000\n";
    const std::string got = line(point("m", {{"v", v}}));
    // Counts all mismatches but prints only the first ten.
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << "want " << want << " got " << got;
  }
  EXPECT_EQ(0, mismatches);
}

TEST(LineProtocol, EscapesOrderAndTimestamps) {
  // Tag keys and values get a backslash before comma, space and "="; a double quote or a
  // backslash stays as it is; a tag with an empty value is left out; keys are sorted.
  Point p = point("weather", {{"z", int64_t{1}}, {"a", 2.5}},
                  {{"where", "New York, NY"}, {"eq", "a=b"}, {"q", R"("x" \y)"}, {"empty", ""}});
  // A raw literal would keep \n as two characters, so the line feed comes from a second, ordinary
  // literal.
  EXPECT_EQ(R"(weather,eq=a\=b,q="x"\ \y,where=New\ York\,\ NY a=2.5,z=1i 1000000000)"
            "\n",
            line(p));

  // Before 1970 the count is negative; nanoseconds are kept.
  EXPECT_EQ("m v=1i -500000000\n",
            line(point("m", {{"v", int64_t{1}}}, {}, Time::Unix(-1, 500000000))));
  EXPECT_EQ("m v=1i 1600000000123456789\n",
            line(point("m", {{"v", int64_t{1}}}, {}, Time::Unix(1600000000, 123456789))));
  // A tag whose value is empty leaves a bare measurement.
  EXPECT_EQ("m v=1i 1000000000\n", line(point("m", {{"v", int64_t{1}}}, {{"t", ""}})));
}

TEST(LineProtocol, LinesAppendToTheBody) {
  std::string body = "first\n";
  ASSERT_FALSE(appendPoint(body, point("m", {{"v", true}}), false));
  EXPECT_EQ("first\nm v=true 1000000000\n", body);
}

// Added tags merge into the key in order, the point's own value winning, and count towards the
// key length exactly as checkPoint counts them.
TEST(LineProtocol, AddedTags) {
  const Tags added{{"dc", "west 1"}, {"host", "global"}, {"z", "last"}, {"skip", ""}};
  std::string out;
  ASSERT_FALSE(
      appendPoint(out, point("m", {{"v", 1.0}}, {{"host", "own"}, {"a", "1"}}), false, &added));
  // The merge takes a, then dc, then host from the point while the added host is skipped; skip has
  // an empty value and writes nothing, and z follows once the point's tags run out.
  EXPECT_EQ("m,a=1,dc=west\\ 1,host=own,z=last v=1 1000000000\n", out);

  const Point p = point("m", {{"v", 1.0}});
  // The series key is 1 + 2 + 1 + 65530 = 65534 bytes; with the field key and 4 more it comes to
  // 65539, over 65535.
  const Tags over{{"k", std::string(65530, 'x')}};
  Error checkErr = checkPoint(p, false, &over);
  ASSERT_TRUE(checkErr);
  std::string body;
  // checkPoint computes the length and appendPoint measures what it wrote, so equal messages show
  // that both arrive at the same number.
  EXPECT_EQ(checkErr.Message(), appendPoint(body, p, false, &over).Message());
  EXPECT_EQ("", body);
}

// Tags whose series key (escaped measurement and tags) is exactly n bytes long, with commas in
// the values so that the escaping counts: each comma takes two bytes.
Tags tagsOfSeriesKeyLength(size_t n, std::string_view name) {
  Tags tags;
  // Bytes still to fill. The name is counted unescaped, so it must hold no comma or space.
  size_t room = n - name.size();
  // The counter keeps keys distinct, as long as keyLength does not cut it off; a repeated key
  // would not add a tag.
  auto add = [&](size_t keyLength, size_t commas, size_t plain) {
    std::string key = "k" + std::to_string(10000 + tags.size());
    key.resize(keyLength, 'x');
    tags.Set(key, std::string(commas, ',') + std::string(plain, 'v'));
    room -= 2 + keyLength + 2 * commas + plain;
  };
  // One full tag is 612 escaped bytes. The loop stops with 8 to 619 bytes left, always enough for
  // one more tag.
  constexpr size_t kFull = 2 + 255 + 2 * 100 + 155;
  while (room >= kFull + 8) add(255, 100, 155);
  // The last tag takes the rest: a key, then a value of one to 510 escaped bytes.
  const size_t keyLength = std::min<size_t>(255, room - 3);
  // At least 1, because an empty value would drop the tag from the line. For n = 65530, 107 full
  // tags leave 45 bytes: a key of 42 and a value of 1.
  const size_t rest = room - 2 - keyLength;
  if (rest <= 255) {
    add(keyLength, 0, rest);
  } else {
    // Keeps the raw value at 255 bytes: a rest of 362 gives 107 commas and 148 plain bytes, and 2
    // * 107 + 148 = 362.
    add(keyLength, rest - 255, 510 - rest);
  }
  // An overshoot would wrap the unsigned count to a huge number and fail here too.
  EXPECT_EQ(0u, room);
  return tags;
}

// The length cases sit on the boundary: 65530 + 1 + 4 = 65535 passes, while one more byte in the
// series key or in the field key gives 65536.
TEST(LineProtocol, UnwritablePointsAreRefusedWithTheEncodersMessage) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string range = "time outside range -9223372036854775806 - 9223372036854775806";
  // 2^63 is the first value past the largest int64_t.
  const uint64_t big = uint64_t{1} << 63;
  struct Case {
    std::string what;
    Point p;
    std::string message;  // empty: writable
    bool unsignedSuffix = false;
  } cases[] = {
      {"no fields", point("m", {}, {{"t", "x"}}), "point without fields is unsupported"},
      {"+Inf", point("m", {{"a", 1.0}, {"f", inf}}), "+/-Inf is an unsupported value for field f"},
      {"-Inf", point("m", {{"g", -inf}}), "+/-Inf is an unsupported value for field g"},
      {"largest time", point("m", {{"v", true}}, {}, Time::Unix(9223372036, 854775806)), ""},
      {"after it", point("m", {{"v", true}}, {}, Time::Unix(9223372036, 854775807)), range},
      {"far after", point("m", {{"v", true}}, {}, Date(9999, 1, 1, 0, 0, 0, 0)), range},
      {"smallest time", point("m", {{"v", true}}, {}, Time::Unix(-9223372037, 145224194)), ""},
      {"before it", point("m", {{"v", true}}, {}, Time::Unix(-9223372037, 145224193)), range},
      {"year 1", point("m", {{"v", true}}, {}, Date(1, 1, 1, 0, 0, 0, 1)), range},
      {"uint64 2^63", point("m", {{"u", uint64_t{big}}}),
       "unsigned value 9223372036854775808 of field u exceeds the largest integer "
       "9223372036854775807"},
      {"uint64 2^63, unsigned form", point("m", {{"u", uint64_t{big}}}), "", true},
      {"uint 2^64-1", point("m", {{"n", Uint(~uint64_t{0})}}),
       "unsigned value 18446744073709551615 of field n exceeds the largest integer "
       "9223372036854775807"},
      {"uint 2^63, unsigned form", point("m", {{"n", Uint(big)}}),
       "unsigned value 9223372036854775808 of field n exceeds the largest integer "
       "9223372036854775807",
       true},
      {"series key at the limit", point("m", {{"f", 1.0}}, tagsOfSeriesKeyLength(65530, "m")), ""},
      {"one byte over", point("m", {{"f", 1.0}}, tagsOfSeriesKeyLength(65531, "m")),
       "max key length exceeded: 65536 > 65535"},
      {"a longer field key",
       point("m", {{"f", 1.0}, {"ff", 1.0}}, tagsOfSeriesKeyLength(65530, "m")),
       "max key length exceeded: 65536 > 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ok, err] = IsWritable(c.p, c.unsignedSuffix);
    // Existing text shows that a refusal leaves the buffer as it was.
    std::string body = "kept\n";
    Error encodeErr = appendPoint(body, c.p, c.unsignedSuffix);
    if (c.message.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(err) << err;
      EXPECT_FALSE(encodeErr) << encodeErr;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.message, err.Message());
      EXPECT_EQ(c.message, encodeErr.Message());
      EXPECT_EQ("kept\n", body);
    }
  }
  // Kept out of the table because appendPoint requires a non-null point; IsWritable answers before
  // reading it.
  EXPECT_TRUE(IsWritable(Point()).value);
}

}  // namespace
}  // namespace quelt::influxdb
