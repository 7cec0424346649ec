/*
 * Checks the binary form of points and fields in both directions: round trips through EncodeBinary
 * and DecodeBinary, exact bytes for small inputs, and the error text and the receiver's state
 * after bad input. Streams that EncodeBinary would refuse or not produce are put together value by
 * value with the encoder, either as fields alone or as a whole point from its four parts. The last
 * test damages valid encodings at random and accepts an error or a valid point as the outcome.
 */
#include "metrics/encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metrics/encoder/encoder.h"
#include "platform/base/duration.h"
#include "platform/base/fmt.h"
#include "platform/base/time.h"

namespace quelt::metrics {
namespace {

using TagPairs = std::vector<std::pair<std::string, std::string>>;

// Success gets a text of its own, so a test that expects an error message fails with a readable
// mismatch when no error came.
std::string messageOf(const Error& err) { return err ? err.Message() : "<ok>"; }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A stream written value by value, for inputs that EncodeBinary would never produce.
class Stream {
 public:
  // A default-constructed encoder is uninitialised, and the first Add would panic without this.
  Stream() { e_.Reset(); }
  // The C++ type picks the wire form through Encode: Add("a") writes a str, and a
  // std::vector<uint8_t> writes the array of uint 8 that serves as the code list.
  template <class T>
  Stream& Add(const T& v) {
    EXPECT_EQ(Error(), e_.Encode(v));
    return *this;
  }
  // Needed beside Add, which would write a string_view as str, while a point carries its fields as
  // bin.
  Stream& AddBytes(std::string_view b) {
    EXPECT_EQ(Error(), e_.EncodeBytes(b));
    return *this;
  }
  std::string Bytes() const { return e_.Bytes(); }

 private:
  encoder::Encoder e_;
};

std::string encodedFields(const Fields& f) {
  auto [bytes, err] = EncodeBinary(f);
  EXPECT_EQ(Error(), err);
  return bytes;
}

// The point stream from its four parts.
std::string pointStream(std::string_view name, std::string_view fieldBytes, const TagPairs& tags,
                        const Time& t) {
  // The calls chain on a temporary Stream that lives to the end of this expression; Bytes copies
  // the result out before it is destroyed. The order of the calls is the order on the wire.
  return Stream().Add(name).AddBytes(fieldBytes).Add(tags).Add(Any(t)).Bytes();
}

// Goes through RawPoint and its validation, so it suits valid points only; invalid ones are built
// with pointStream.
Point mustPoint(std::string_view name, const Fields& f, const Tags& t, const Time& ts) {
  auto [p, err] = RawPoint(name, f, t, ts);
  EXPECT_EQ(Error(), err);
  return p;
}

// Nonzero nanoseconds and a zone that is not a whole number of hours make the loss of either
// visible after a round trip.
const Time kWhen = Date(2021, 3, 4, 5, 6, 7, 123456789, FixedZone("IST", 19800));

// One entry for each kind a field may have. Many values sit at the end of their range, such as
// -128 for int8 or the largest uint64 for uint, where a wrong width or sign would change them. The
// time has a negative offset, -12600 or three and a half hours west, to cover the signed part of
// the extension.
Fields everyKind() {
  return Fields{
      {"int", Int(std::numeric_limits<int64_t>::min())},
      {"int8", int8_t{-128}},
      {"int16", int16_t{32767}},
      {"int32", int32_t{-5}},
      {"int64", std::numeric_limits<int64_t>::max()},
      {"uint", Uint(std::numeric_limits<uint64_t>::max())},
      {"uint8", uint8_t{255}},
      {"uint16", uint16_t{65535}},
      {"uint32", uint32_t{7}},
      {"uint64", uint64_t{8}},
      {"bool", true},
      {"float64", -std::numeric_limits<double>::infinity()},
      {"string", std::string("héllo\nwörld")},
      {"when", Date(1999, 12, 31, 23, 59, 59, 1, FixedZone("", -12600))},
      {"duration", Duration(-1500)},
  };
}

TEST(EncodeBinary, PointRoundTripKeepsEveryKindZoneAndNanoseconds) {
  const Fields fields = everyKind();
  // Guards the test data: a repeated key would collapse into one entry and silently drop a kind.
  ASSERT_EQ(15u, fields.size());
  const Point p = mustPoint("cpu.load_1-min", fields, Tags{{"host", "a"}, {"empty", ""}}, kWhen);

  auto [bytes, err] = EncodeBinary(p);
  ASSERT_EQ(Error(), err);
  Point got;
  ASSERT_EQ(Error(), DecodeBinary(got, bytes));

  EXPECT_EQ("cpu.load_1-min", got.Name());
  EXPECT_EQ(fields, got.FieldsView());
  for (const auto& [key, value] : got.FieldsView()) {
    SCOPED_TRACE(key);
    // Checked key by key as well, so a value that came back in another width, say int8 as int64,
    // is reported under its key.
    EXPECT_EQ(fields.Find(key)->kind(), value.kind());
  }
  EXPECT_EQ(-12600, got.FieldsView().Find("when")->TimeValue().ZoneOf().offset);
  EXPECT_EQ((Tags{{"host", "a"}, {"empty", ""}}), got.TagsView());
  EXPECT_EQ(kWhen, got.Timestamp());
  EXPECT_EQ(123456789, got.Timestamp().Nanosecond());
  // The zone keeps its offset; its name is not carried.
  EXPECT_EQ(19800, got.Timestamp().ZoneOf().offset);
  // 19800 seconds are 5 hours 30 minutes. With the name gone, the offset is printed in the name's
  // place too.
  EXPECT_EQ("2021-03-04 05:06:07.123456789 +0530 +0530", got.Timestamp().String());

  // A UTC timestamp comes back in UTC.
  const Point utc = mustPoint("m", Fields{}, Tags{}, Time::Unix(1, 0));
  // got still holds the previous point here, so this also shows that a successful decode replaces
  // the old contents.
  ASSERT_EQ(Error(), DecodeBinary(got, EncodeBinary(utc).value));
  // Compares addresses: offset 0 has to give the UTC zone itself, not some other zone that happens
  // to have offset 0.
  EXPECT_EQ(UTC(), &got.Timestamp().ZoneOf());
}

// Floats keep their width and every bit whatever their value: integral ones, a negative zero,
// the extremes and subnormals are written as MessagePack floats and read back as they were.
TEST(EncodeBinary, FloatsRoundTripBitForBit) {
  using D = std::numeric_limits<double>;
  using F = std::numeric_limits<float>;
  // The literal's type chooses the kind, 3.0 for float64 and 3.0f for float32. 0x1p-1040 and
  // 0x1p-140f lie below the smallest normal double (2^-1022) and float (2^-126), so they are
  // subnormal.
  const std::vector<Any> values = {
      0.0,
      -0.0,
      3.0,
      -2.0,
      1e15,
      D::max(),
      D::lowest(),
      D::min(),
      -D::min(),
      D::denorm_min(),
      -D::denorm_min(),
      0x1p-1040,
      D::infinity(),
      0.0f,
      -0.0f,
      3.0f,
      -2.0f,
      16777216.0f,
      F::max(),
      F::lowest(),
      F::min(),
      F::denorm_min(),
      -F::denorm_min(),
      0x1p-140f,
  };
  // Compares bit patterns because == calls 0.0 and -0.0 equal. A float's 32 bits are widened so
  // that both branches return uint64_t.
  const auto bits = [](const Any& v) {
    return v.kind() == Kind::kFloat64 ? std::bit_cast<uint64_t>(v.Float64())
                                      : uint64_t{std::bit_cast<uint32_t>(v.Float32())};
  };
  for (const Any& v : values) {
    SCOPED_TRACE(Sprintf("%T %v", v, v));
    const std::string bytes = Stream().Add(v).Bytes();
    ASSERT_FALSE(bytes.empty());
    // The first byte names the width, cb for float64 and ca for float32, and an integral value
    // written as an integer would start differently.
    EXPECT_EQ(v.kind() == Kind::kFloat64 ? '\xcb' : '\xca', bytes[0]);
    encoder::Decoder d(bytes);
    auto [got, err] = d.DecodeValue(v.kind());
    ASSERT_EQ(Error(), err);
    ASSERT_EQ(v.kind(), got.kind());
    EXPECT_EQ(bits(v), bits(got));
    // Fields refuse float32, so the second trip, through encoded fields, is for float64 alone.
    if (v.kind() != Kind::kFloat64) continue;
    Fields decoded;
    ASSERT_EQ(Error(), DecodeBinary(decoded, encodedFields(Fields{{"f", v}})));
    ASSERT_EQ(1u, decoded.size());
    EXPECT_EQ(bits(v), bits(*decoded.Find("f")));
  }

  // {d: 3.0} as written by hand.
  const std::string d3("\x91\xa1\x64\x91\xcc\x0b\xcb\x40\x08\0\0\0\0\0\0", 15);
  Fields f;
  ASSERT_EQ(Error(), DecodeBinary(f, d3));
  EXPECT_EQ((Fields{{"d", 3.0}}), f);
  EXPECT_EQ(Hex(d3), Hex(encodedFields(f)));
}

TEST(EncodeBinary, WireLayout) {
  const Point p = mustPoint("m", Fields{{"a", Int(1)}}, Tags{{"t", "v"}}, Time::Unix(1, 2));
  // The fields are a bin of 0x0f = 15 bytes: 3 for the key list, 3 for the code list and 9 for the
  // int 64. The timestamp's 16 bytes are 8 for the seconds, 4 for the nanoseconds and 4 for the
  // offset.
  EXPECT_EQ(
      "a16d"  // name
      "c40f"
      "91a161"
      "91cc00"
      "d30000000000000001"  // fields as their own stream
      "81a174a176"          // tags
      "d801"
      "0000000000000001"
      "00000002"
      "00000000",  // timestamp
      Hex(EncodeBinary(p).value));
}

TEST(EncodeBinary, EmptyFieldsAreTwoEmptyLists) {
  auto [bytes, err] = EncodeBinary(Fields{});
  ASSERT_EQ(Error(), err);
  EXPECT_EQ("9090", Hex(bytes));

  // Starts with an entry so that the test tells a replaced map from one that was merely not added
  // to.
  Fields into{{"old", Int(1)}};
  ASSERT_EQ(Error(), DecodeBinary(into, bytes));
  EXPECT_TRUE(into.empty());
}

TEST(EncodeBinary, RefusesAValueOfNoFieldKind) {
  // The entry a could be encoded by itself; the refusal of b must still leave an empty result and
  // no partial stream.
  Fields f{{"a", Int(1)}, {"b", 1.5f}};
  auto [bytes, err] = EncodeBinary(f);
  EXPECT_EQ("unsupported value type: float32", messageOf(err));
  EXPECT_EQ("", bytes);
}

TEST(DecodeBinary, FieldsFailures) {
  const Fields old{{"old", Int(1)}};
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
    // What the receiver must hold afterwards: the old map when the key or code list fails or their
    // lengths differ, otherwise a new map with the values read before the failure.
    Fields after;
  };
  // For code 15, a is read as 1 before k fails, so the map is {a: 1} and the old entry is gone.
  // For the missing value, z comes before b in the stream and is kept, which shows that decoding
  // follows stream order and not key order. The value 300 fits neither uint8 (up to 255) as a code
  // nor int8 (up to 127) as a value.
  const std::vector<Case> cases = {
      {"three keys, two codes",
       Stream()
           .Add(std::vector<std::string>{"a", "b", "c"})
           .Add(std::vector<uint8_t>{0, 0})
           .Add(Any(Int(1)))
           .Bytes(),
       "the number of keys (3) does not equal the number of values (2)", old},
      {"keys not a list", Stream().Add("a").Bytes(), "msgpack: expected array, found string", old},
      {"code too wide",
       Stream().Add(std::vector<std::string>{"a"}).Add(std::vector<Any>{int16_t{300}}).Bytes(),
       "msgpack: integer 300 overflows uint8", old},
      {"code 15",
       Stream()
           .Add(std::vector<std::string>{"a", "k"})
           .Add(std::vector<uint8_t>{0, 15})
           .Add(Any(Int(1)))
           .Add(Any(Int(2)))
           .Bytes(),
       "unable to decode value for key k: error decoding type 15: unknown type code",
       Fields{{"a", Int(1)}}},
      {"value out of range",
       Stream()
           .Add(std::vector<std::string>{"k"})
           .Add(std::vector<uint8_t>{1})
           .Add(Any(int16_t{300}))
           .Bytes(),
       "unable to decode value for key k: error decoding type int8: msgpack: integer 300 "
       "overflows int8",
       Fields{}},
      {"value missing",
       Stream()
           .Add(std::vector<std::string>{"z", "b"})
           .Add(std::vector<uint8_t>{12, 13})
           .Add("text")
           .Bytes(),
       "unable to decode value for key b: error decoding type time.Time: msgpack: unexpected end "
       "of data",
       Fields{{"z", "text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, since a failing decode may already have replaced the map.
    Fields into = old;
    EXPECT_EQ(c.want, messageOf(DecodeBinary(into, c.bytes)));
    EXPECT_EQ(c.after, into);
  }
}

TEST(DecodeBinary, UnknownCodeErrorIsWrapped) {
  const std::string bytes = Stream().Add(Any(Int(1))).Bytes();
  encoder::Decoder d(bytes);
  auto [v, err] = Decode(valueType{15}, d);
  EXPECT_EQ("error decoding type 15: unknown type code", messageOf(err));
  EXPECT_EQ("unknown type code", messageOf(errors::Unwrap(err)));
  // The unknown code was refused without reading from the stream, so the value 1 is still there to
  // be decoded.
  auto [one, err2] = Decode(valueType{0}, d);
  ASSERT_EQ(Error(), err2);
  EXPECT_EQ(Any(Int(1)), one);
}

TEST(DecodeBinary, DecodedKeysInAnyOrderAndRepeated) {
  const std::string bytes = Stream()
                                .Add(std::vector<std::string>{"c", "a", "c", "b"})
                                .Add(std::vector<uint8_t>{0, 0, 0, 10})
                                .Add(Any(Int(1)))
                                .Add(Any(Int(2)))
                                .Add(Any(Int(3)))
                                .Add(Any(true))
                                .Bytes();
  Fields into;
  ASSERT_EQ(Error(), DecodeBinary(into, bytes));
  // The key c gets 1 and later 3, and the later value wins, so four stream entries leave three in
  // the map. Code 10 is bool.
  EXPECT_EQ((Fields{{"a", Int(2)}, {"b", true}, {"c", Int(3)}}), into);
}

TEST(DecodeBinary, InvalidPointLeavesTheReceiverUnchanged) {
  const Point before = mustPoint("before", Fields{{"x", Int(1)}}, Tags{}, kWhen);
  const std::string goodFields = encodedFields(Fields{{"x", Int(1)}});
  // Encoding fields does not validate them, so NaN gets into the stream and is refused when the
  // point is decoded.
  const std::string nanFields =
      encodedFields(Fields{{"load", std::numeric_limits<double>::quiet_NaN()}});
  const std::string good = pointStream("m", goodFields, {{"t", "v"}}, kWhen);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The empty-name case also has a zero timestamp, and the expected text shows that the name is
  // checked first. In the broken fields, 91 a1 announces one key of one character that never
  // comes. The case with a str for the fields can stop after two parts because decoding fails
  // there. The truncated case loses the last byte of the zone offset.
  const std::vector<Case> cases = {
      {"zero timestamp", pointStream("m", goodFields, {}, Time()), "illegal zero timestamp"},
      {"zero instant in another zone",
       pointStream("m", goodFields, {}, Time().In(FixedZone("", 3600))), "illegal zero timestamp"},
      {"invalid name", pointStream("bad name", goodFields, {}, kWhen),
       "invalid name (bad name): invalid character (32)"},
      {"empty name", pointStream("", goodFields, {}, Time()), "invalid name (): must not be empty"},
      {"invalid field value", pointStream("m", nanFields, {}, kWhen),
       "invalid fields: invalid value for key load: NaN is an unsupported value for float64"},
      {"invalid tag key", pointStream("m", goodFields, {{"my tag", "v"}}, kWhen),
       "invalid tags: invalid key (my tag): invalid character (32)"},
      {"broken fields", pointStream("m", "\x91\xa1", {}, kWhen), "msgpack: unexpected end of data"},
      {"fields not bytes", Stream().Add("m").Add("fields").Bytes(),
       "msgpack: expected []uint8, found string"},
      {"truncated", good.substr(0, good.size() - 1), "msgpack: unexpected end of data"},
      {"empty", "", "msgpack: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Point into = before;
    EXPECT_EQ(c.want, messageOf(DecodeBinary(into, c.bytes)));
    EXPECT_EQ(before, into);
  }

  Point into = before;
  // The complete point is followed by extra text, which must neither cause an error nor alter what
  // was decoded.
  ASSERT_EQ(Error(), DecodeBinary(into, good + "trailing bytes are ignored"));
  EXPECT_EQ("m", into.Name());
  EXPECT_EQ((Tags{{"t", "v"}}), into.TagsView());
}

TEST(EncodeBinary, NullPointDoesNotDecode) {
  auto [bytes, err] = EncodeBinary(Point());
  ASSERT_EQ(Error(), err);
  Point into;
  // Encoding accepts the null point, so it is the name check on decoding that stops it, and the
  // receiver stays null.
  EXPECT_EQ("invalid name (): must not be empty", messageOf(DecodeBinary(into, bytes)));
  EXPECT_FALSE(into);
}

// Random damage to valid encodings gives an error or a valid point, never a crash (this test
// earns its keep under the sanitizers).
TEST(DecodeBinary, SurvivesDamagedInput) {
  std::vector<std::string> seeds;
  for (const Point& p : {
           mustPoint("cpu", everyKind(), Tags{{"host", "a"}, {"dc", "eu-1"}}, kWhen),
           mustPoint("m", Fields{}, Tags{}, Time::Unix(1, 0)),
           mustPoint("disk", Fields{{"free", uint64_t{1} << 40}, {"ok", true}}, Tags{{"d", "sda"}},
                     Time::Unix(1600000000, 5)),
       }) {
    seeds.push_back(EncodeBinary(p).value);
  }
  // The fixed seed makes the engine produce the same numbers on each run, so a failing round can
  // be reproduced with the same standard library.
  std::mt19937 rng(20240229);
  // Draws from 0 to n - 1, so n must be at least 1; with n at 0 the upper bound would wrap around.
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int decoded = 0;
  int refused = 0;
  for (int round = 0; round < 6000; round++) {
    std::string b = seeds[below(seeds.size())];
    // Applies one to three changes and stops early once a truncation has emptied b, because
    // below(b.size()) needs at least one byte.
    for (size_t m = 0, count = 1 + below(3); m < count && !b.empty(); m++) {
      const auto byte = static_cast<char>(below(256));
      switch (below(4)) {
        case 0:
          // XOR with 1 to 255 is sure to change the byte, whereas the default case may write the
          // value that was already there.
          b[below(b.size())] ^= static_cast<char>(1 + below(255));
          break;
        case 1:
          // The new size is below the old one, so this cuts off at least one byte and possibly all
          // of them.
          b.resize(below(b.size()));
          break;
        case 2:
          // The position may equal b.size(), hence the + 1, so a byte can also be appended after
          // the last one.
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), byte);
          break;
        default:
          b[below(b.size())] = byte;
          break;
      }
    }
    // A null receiver in each round, so a refused input can be checked for having left it null.
    Point into;
    if (Error err = DecodeBinary(into, b)) {
      EXPECT_FALSE(into);
      refused++;
    } else {
      ASSERT_TRUE(into);
      // Runs the validation again on the decoded parts: damage that still decodes must not bring
      // in a point that RawPoint would refuse.
      EXPECT_EQ(Error(), validatePointData(into.NameView(), into.FieldsView(), into.TagsView(),
                                           into.Timestamp()));
      decoded++;
    }
  }
  // Without both counts the loop could pass while exercising just one of the two outcomes.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quelt::metrics
