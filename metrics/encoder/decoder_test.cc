/*
 * Checks the decoder against exact error texts and decoded values. Two tests run tables of hex
 * strings, which Unhex turns into bytes, one table for refused input and one for accepted input.
 * The other two follow times through a round trip with the encoder and test that a byte view
 * borrows. Each decoder reads from a named string that outlives it, since it does not copy its
 * input.
 */
#include "metrics/encoder/decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "metrics/encoder/encoder.h"

namespace quelt::encoder {
namespace {

// Reads two digits at a time, so an odd last digit is dropped. Testing i + 1 < size() rather than
// i < size() - 1 keeps an empty string from wrapping the unsigned length.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

using Read = std::function<Error(Decoder&)>;

// Keeps the error and drops the value, so that reads with different result types share one table.
// kind is captured by value because the lambda outlives this call.
Read Value(Kind kind) {
  return [kind](Decoder& d) { return d.DecodeValue(kind).err; };
}
Error StringList(Decoder& d) { return d.DecodeStringList().err; }
Error StringMap(Decoder& d) { return d.DecodeStringMap().err; }

TEST(Decoder, RefusesWhatDoesNotFit) {
  struct Case {
    std::string_view hex;
    Read read;
    std::string_view want;
  };
  // The rows run from range and type errors through damaged input to extensions. The full text is
  // compared, so changing a message in the decoder means changing it here.
  const Case cases[] = {
      {"d1012c", Value(Kind::kInt8), "msgpack: integer 300 overflows int8"},
      {"ff", Value(Kind::kUint8), "msgpack: integer -1 overflows uint8"},
      {"ff", Value(Kind::kUint), "msgpack: integer -1 overflows uint"},
      {"cfffffffffffffffff", Value(Kind::kInt64),
       "msgpack: integer 18446744073709551615 overflows int64"},
      {"ce00010000", Value(Kind::kUint16), "msgpack: integer 65536 overflows uint16"},
      {"05", Value(Kind::kFloat64), "msgpack: expected float64, found integer"},
      {"cb3ff8000000000000", Value(Kind::kFloat32), "msgpack: expected float32, found float64"},
      {"c0", Value(Kind::kBool), "msgpack: expected bool, found nil"},
      {"c3", Value(Kind::kInt), "msgpack: expected int, found bool"},
      {"c40161", Value(Kind::kString), "msgpack: expected string, found binary"},
      {"a161", Value(Kind::kBytes), "msgpack: expected []uint8, found string"},
      {"a161", Value(Kind::kTime), "msgpack: expected time.Time, found string"},
      {"9101", Value(Kind::kInt), "msgpack: expected int, found array"},
      {"a161", StringList, "msgpack: expected array, found string"},
      {"92a16101", StringList, "msgpack: expected string, found integer"},
      {"9191a161", StringList, "msgpack: expected string, found array"},
      {"91a161", StringMap, "msgpack: expected map, found array"},
      {"81a16101", StringMap, "msgpack: expected string, found integer"},
      {"8101a161", StringMap, "msgpack: expected string, found integer"},
      // Truncated, malformed, or claiming more than the input holds.
      {"", Value(Kind::kInt), "msgpack: unexpected end of data"},
      {"a5616263", Value(Kind::kString), "msgpack: unexpected end of data"},
      {"d300000000", Value(Kind::kInt), "msgpack: unexpected end of data"},
      {"92a161", StringList, "msgpack: unexpected end of data"},
      {"c1", Value(Kind::kInt), "msgpack: invalid data at offset 0"},
      {"92a161c1", StringList, "msgpack: invalid data at offset 3"},
      {"ddffffffff", StringList, "msgpack: array length 4294967295 exceeds the input"},
      {"df7fffffff", StringMap, "msgpack: map length 2147483647 exceeds the input"},
      {"c6ffffffff", Value(Kind::kBytes), "msgpack: unexpected end of data"},
      {"c9ffffffff01", Value(Kind::kTime), "msgpack: unexpected end of data"},
      // Extensions other than the time, and times out of range.
      {"d40500", Value(Kind::kTime),
       "msgpack: expected time.Time, found extension type 5 of 1 bytes"},
      {"d7010000000000000000", Value(Kind::kTime),
       "msgpack: expected time.Time, found extension type 1 of 8 bytes"},
      {"d80100000000000000003b9aca0000000000", Value(Kind::kTime),
       "msgpack: time nanoseconds 1000000000 out of range"},
      {"d80100000000000000000000000000015180", Value(Kind::kTime),
       "msgpack: time zone offset 86400 out of range"},
      {"d801000000000000000000000000fffeae80", Value(Kind::kTime),
       "msgpack: time zone offset -86400 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Unhex(c.hex);
    Decoder d(bytes);
    EXPECT_EQ(c.want, c.read(d).Message());
    // The stream ends at the first error.
    EXPECT_EQ(c.want, d.DecodeValue(Kind::kInt).err.Message());
  }
  // The byte is a valid integer, so the error comes from the kind check in DecodeValue, before any
  // parsing.
  const std::string one = Unhex("01");
  Decoder d(one);
  EXPECT_EQ("msgpack: cannot decode a value of kind object",
            d.DecodeValue(Kind::kObject).err.Message());
}

TEST(Decoder, AcceptsAnyIntegerWidthThatFits) {
  struct Case {
    std::string_view hex;
    Kind kind;
    Any want;
  };
  const Case cases[] = {
      {"05", Kind::kUint16, uint16_t{5}},
      {"e0", Kind::kInt8, int8_t{-32}},
      {"d10005", Kind::kUint8, uint8_t{5}},
      {"ccff", Kind::kInt, Int(255)},
      {"d0ff", Kind::kInt64, int64_t{-1}},
      {"cf7fffffffffffffff", Kind::kInt64, std::numeric_limits<int64_t>::max()},
      {"d38000000000000000", Kind::kDuration, Duration(std::numeric_limits<int64_t>::min())},
      {"cfffffffffffffffff", Kind::kUint, Uint(std::numeric_limits<uint64_t>::max())},
      {"ca3fc00000", Kind::kFloat64, 1.5},
      {"c0", Kind::kNull, Any()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Unhex(c.hex);
    Decoder d(bytes);
    auto [v, err] = d.DecodeValue(c.kind);
    ASSERT_EQ(Error(), err);
    EXPECT_EQ(c.want, v);
    // Checks the type apart from the number: 5 read as kUint8 must come back as a uint8, not
    // merely as some integer 5.
    EXPECT_EQ(c.want.kind(), v.kind());
    EXPECT_TRUE(d.AtEnd());
  }
}

TEST(Decoder, TimeKeepsInstantAndOffset) {
  auto e = NewEncoder();
  // 19800 seconds is 5 hours 30 minutes east of UTC.
  const Time ist = Date(2020, 5, 1, 10, 0, 0, 123456789, FixedZone("IST", 19800));
  // Far before 1970, so the Unix seconds are negative and have to survive the cast to uint64_t and
  // back.
  const Time utc = Date(1, 1, 1, 0, 0, 0, 1);
  // The offset is what is negative: 23:59:59 at eleven hours west is 10:59:59 UTC on 1 January
  // 1970, so the Unix seconds are 39599.
  const Time negative = Date(1969, 12, 31, 23, 59, 59, 999999999, FixedZone("X", -3600 * 11));
  for (const Time& t : {ist, utc, negative}) ASSERT_EQ(Error(), e->EncodeTime(t));
  // Bytes() copies, which has to happen before ReuseEncoder empties the buffer.
  const std::string bytes = e->Bytes();
  ReuseEncoder(std::move(e));

  Decoder d(bytes);
  auto [a, errA] = d.DecodeTime();
  auto [b, errB] = d.DecodeTime();
  auto [c, errC] = d.DecodeTime();
  ASSERT_EQ(Error(), errA);
  ASSERT_EQ(Error(), errB);
  ASSERT_EQ(Error(), errC);
  EXPECT_EQ(ist, a);
  // Compares addresses: FixedZone must return the same zone object for the same name and offset.
  EXPECT_EQ(FixedZone("", 19800), &a.ZoneOf());
  EXPECT_EQ("2020-05-01 10:00:00.123456789 +0530 +0530", a.String());
  EXPECT_EQ(utc, b);
  EXPECT_EQ(UTC(), &b.ZoneOf());
  EXPECT_EQ(negative, c);
  EXPECT_EQ(-39600, c.ZoneOf().offset);
}

TEST(Decoder, BytesViewBorrowsTheInput) {
  const std::string bytes = Unhex("c403616263a0");
  Decoder d(bytes);
  auto [view, err] = d.DecodeBytesView();
  ASSERT_EQ(Error(), err);
  EXPECT_EQ("abc", view);
  // The header is two bytes, the bin format and the length 3, so the text starts at index 2 of the
  // input itself. A copy would have another address.
  EXPECT_EQ(bytes.data() + 2, view.data());
  auto [s, err2] = d.DecodeString();
  ASSERT_EQ(Error(), err2);
  EXPECT_EQ("", s);
  // Five bytes for the binary value and one for the string.
  EXPECT_EQ(6u, d.Offset());
}

}  // namespace
}  // namespace quelt::encoder
