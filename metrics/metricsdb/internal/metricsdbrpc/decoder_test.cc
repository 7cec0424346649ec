/*
 * Checks DecodePoint against a reference: the generated parser followed by FromPoint, run on the
 * same bytes. One test feeds it random points from generator, whole, joined in pairs and damaged
 * by mutate; another feeds it encodings put together by hand from the varint, tag, num and len
 * helpers. Both go through expectSameAsGenerated, which also counts how many inputs parsed and
 * converted, so that each test can confirm its inputs reached the outcomes it means to cover. The
 * bound on keys is tested by itself against expected results.
 */
#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"
#include "metrics/refusal.h"

namespace quelt::metricsdbrpc {
namespace {

using V = ::metricsdb::Value;

// Random wire points that reach every branch of the conversion: names, keys and tag values that
// are valid or not, every declared type (and a few numbers outside the enumeration) with every
// carried member, values at and beyond the limits, present and absent timestamps.
class generator {
 public:
  // A fixed seed repeats the same sequence on a given standard library, so a failure can be
  // reproduced.
  explicit generator(uint64_t seed) : rng_(seed) {}

  ::metricsdb::Point point() {
    ::metricsdb::Point p;
    p.set_name(pick(10) == 0 ? text() : name());
    const int nf = static_cast<int>(pick(7));
    // Draws zero to six fields. Names come from a short list, so a key may be drawn twice and the
    // map then holds fewer entries than nf.
    for (int i = 0; i < nf; ++i) (*p.mutable_fields())[pick(12) == 0 ? text() : name()] = value();
    const int nt = static_cast<int>(pick(5));
    for (int i = 0; i < nt; ++i) (*p.mutable_tags())[pick(12) == 0 ? text() : name()] = text();
    // One point in eight has no timestamp, and about a third of the others take their parts from
    // the edge lists.
    if (pick(8) != 0) {
      const bool usual = pick(3) != 0;
      p.mutable_timestamp()->set_seconds(usual ? 1700000000 : seconds());
      p.mutable_timestamp()->set_nanos(usual ? 5 : nanos());
    }
    return p;
  }

  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest uint64_t; callers
  // with a possibly empty string pass n + 1 or test n first.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

 private:
  std::string name() {
    static const std::vector<std::string> names = {"a", "cpu",         "load.1m", "x_y-z", "time",
                                                   "F", "bytes_total", "host",    "dc"};
    return names[pick(names.size())];
  }

  std::string text() {
    // All of these are valid UTF-8, because the points are serialized by the generated code;
    // invalid text comes from mutate and from the handwritten cases.
    static const std::vector<std::string> texts = {
        "",   "web-17", "a b",  "ends\\", "line\nbreak", "\xc3\xa9t\xc3\xa9",
        "12", "-3",     "true", "1.5",    "NaN",         "99999999999999999999"};
    return texts[pick(texts.size())];
  }

  int64_t seconds() {
    static const std::vector<int64_t> s = {0,
                                           1,
                                           -1,
                                           1700000000,
                                           -62135596800,
                                           -62135596799,
                                           -62135596801,
                                           253402300799,
                                           253402300800,
                                           9223372036,
                                           -9223372036,
                                           315576000000,
                                           -315576000001,
                                           std::numeric_limits<int64_t>::min()};
    return s[pick(s.size())];
  }

  int32_t nanos() {
    // Some values pair with those in seconds(): 9223372036 s and 854775807 ns make
    // 9223372036854775807 ns, the largest int64_t, and 854775808 ns goes one past it.
    static const std::vector<int32_t> n = {0,         1,         -1,         999999999, 1000000000,
                                           854775807, 854775808, -854775808, -999999999};
    return n[pick(n.size())];
  }

  uint64_t bits() {
    // The values sit on both sides of the signed and unsigned limits of 8, 16, 32 and 64 bits.
    // Callers cast them to narrower types, so 0x80000000 becomes the smallest int32_t and
    // 0x100000000 becomes 0.
    static const std::vector<uint64_t> b = {0,
                                            1,
                                            127,
                                            128,
                                            255,
                                            256,
                                            32767,
                                            32768,
                                            65535,
                                            65536,
                                            0x7FFFFFFF,
                                            0x80000000,
                                            0xFFFFFFFF,
                                            0x100000000,
                                            0x7FFFFFFFFFFFFFFF,
                                            0x8000000000000000,
                                            0xFFFFFFFFFFFFFFFF,
                                            0xFFFFFFFFFFFFFF00};
    return b[pick(b.size())];
  }

  V value() {
    V v;
    // One time in ten the type is drawn from -10 to 29, otherwise from 0 to 15. A negative type is
    // written as a ten-byte varint, which tests the narrowing in parseValue.
    v.set_type(static_cast<V::Type>(pick(10) == 0 ? static_cast<int>(pick(40)) - 10
                                                  : static_cast<int>(pick(16))));
    static const std::vector<std::pair<V::Type, int>> natural = {
        {V::INT64, 1},  {V::INT, 1},       {V::UINT64, 3}, {V::BOOL, 4},   {V::FLOAT64, 5},
        {V::STRING, 6}, {V::TIMESTAMP, 7}, {V::INT32, 0},  {V::UINT32, 2}, {V::DURATION, 8}};
    // A local index, two below the wire field number: 0 is the int32 member, which is field 2, and
    // 8 is the duration, which is field 10. Index 9 carries nothing.
    int member = static_cast<int>(pick(10));
    if (pick(3) != 0) {
      // Mostly the member that goes with the declared type, so that most fields convert.
      const auto& [t, m] = natural[pick(natural.size())];
      // Overwrites the type drawn above, so an unusual type survives only in the third of the
      // cases that skip this block.
      v.set_type(t);
      member = m;
    }
    switch (member) {
      case 0:
        v.set_int32_value(static_cast<int32_t>(bits()));
        break;
      case 1:
        v.set_int64_value(static_cast<int64_t>(bits()));
        break;
      case 2:
        v.set_uint32_value(static_cast<uint32_t>(bits()));
        break;
      case 3:
        v.set_uint64_value(bits());
        break;
      case 4:
        v.set_bool_value(pick(2) == 0);
        break;
      case 5: {
        // Chosen for the range checks of the conversions: 1.5 has a fraction, 3e9 exceeds int32_t
        // but fits uint32_t, and -1e19 lies below the smallest int64_t.
        static const std::vector<double> d = {0.0,
                                              -0.0,
                                              1.5,
                                              -2.25,
                                              1e300,
                                              3e9,
                                              -1e19,
                                              255.0,
                                              std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN()};
        v.set_double_value(d[pick(d.size())]);
        break;
      }
      case 6:
        v.set_string_value(text());
        break;
      case 7:
        v.mutable_timestamp_value()->set_seconds(seconds());
        v.mutable_timestamp_value()->set_nanos(nanos());
        break;
      case 8:
        v.mutable_duration_value()->set_seconds(seconds());
        v.mutable_duration_value()->set_nanos(nanos());
        break;
      default:
        break;  // nothing carried
    }
    return v;
  }

  // Every draw comes from this one engine, those of mutate included, so adding or removing a pick
  // changes all the inputs after it.
  std::mt19937_64 rng_;
};

// Byte-level damage: flips, cuts, insertions, repeated slices and joined messages.
std::string mutate(std::string b, generator& g, const std::string& other) {
  // One to three kinds of damage pile up. The result may still be a well-formed message, so the
  // caller must not assume that it is refused.
  const int rounds = 1 + static_cast<int>(g.pick(3));
  for (int i = 0; i < rounds; ++i) {
    const size_t n = b.size();
    switch (g.pick(6)) {
      case 0:
        if (n) b[g.pick(n)] ^= static_cast<char>(1 << g.pick(8));
        break;
      case 1:
        if (n) b[g.pick(n)] = static_cast<char>(g.pick(256));
        break;
      case 2:
        // The new size runs from 0 to n, so the cut can empty the string or leave it whole.
        b.resize(g.pick(n + 1));
        break;
      case 3:
        b.insert(g.pick(n + 1), 1, static_cast<char>(g.pick(256)));
        break;
      case 4:
        if (n) {
          size_t from = g.pick(n);
          // Keeps the slice inside the string: with n 10 and from 7 the length is 1 to 3.
          size_t len = g.pick(n - from) + 1;
          b.insert(g.pick(n + 1), b.substr(from, len));
        }
        break;
      default:
        // Protobuf reads two messages set end to end as one merged message, so this tests
        // replacing and merging more than refusal.
        b += other;
        break;
    }
  }
  return b;
}

// Every error FromPoint could report first for a wire point whose fields fail: one per field.
std::set<std::string> fieldErrors(const ::metricsdb::Point& w) {
  // The generated map has no fixed order, so FromPoint may stop at another failing field than
  // DecodePoint, which goes through the keys in sorted order. Collecting every candidate lets
  // either choice pass.
  std::set<std::string> out;
  for (const auto& [key, value] : w.fields()) {
    auto [c, err] = getValue(value);
    // Conversion is tried only when a value was carried, the same order that the decoder follows.
    if (!err) err = convertType(c, value.type()).err;
    if (err) out.insert("unable to recover value for field " + key + ": " + err.Message());
  }
  return out;
}

std::string hex(const std::string& b) {
  std::string out;
  // The unsigned char matters: where char is signed, a byte of 0x80 or more would give a negative
  // index. The high digit goes first, so 0xC3 prints as c3.
  for (unsigned char c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The counters are raised before the results are compared, so they describe the inputs and not the
// matches. A failed ASSERT leaves only this function, and the calling loop goes on.
void expectSameAsGenerated(const std::string& bytes, int* parsed, int* converted) {
  SCOPED_TRACE("bytes " + hex(bytes));
  ::metricsdb::Point w;
  const bool ok = w.ParseFromString(bytes);
  auto [got, err] = DecodePoint(bytes);
  if (!ok) {
    // Compares with the shared error itself, so another refusal with the same text would not be
    // enough.
    EXPECT_TRUE(err == ErrMalformedPoint()) << (err ? err.Message() : got.String());
    ASSERT_NE(metrics::RefusalOf(err), nullptr);
    EXPECT_EQ(metrics::RefusalOf(err)->Kind(), metrics::Refused::kConversion);
    return;
  }
  ++*parsed;
  auto [want, wantErr] = FromPoint(w);
  if (wantErr) {
    ASSERT_TRUE(err) << "decoded " << got.String() << " where FromPoint said " << wantErr.Message();
    // Values that make no point are refused for their conversion, the rest for the rules.
    const bool converting = wantErr.Message().starts_with("unable to recover value for field ") ||
                            wantErr.Message().starts_with("error converting point timestamp: ");
    const metrics::RefusalError* refusal = metrics::RefusalOf(err);
    ASSERT_NE(refusal, nullptr) << err.Message();
    EXPECT_EQ(refusal->Kind(),
              converting ? metrics::Refused::kConversion : metrics::Refused::kValidation)
        << err.Message();
    if (wantErr.Message().starts_with("unable to recover value for field ")) {
      // With several failing fields the two sides may name different ones, so the message need
      // only be among the candidates.
      const auto candidates = fieldErrors(w);
      EXPECT_TRUE(candidates.count(err.Message())) << err.Message();
    } else {
      // Timestamp and validation errors do not depend on which field comes first in the map, so
      // their texts must match exactly.
      EXPECT_EQ(err.Message(), wantErr.Message());
    }
    return;
  }
  ++*converted;
  ASSERT_FALSE(err) << err.Message() << " where FromPoint gave " << want.String();
  EXPECT_EQ(got.Name(), want.Name());
  EXPECT_EQ(got.Fields(), want.Fields());
  EXPECT_EQ(got.Tags(), want.Tags());
  EXPECT_EQ(got.Timestamp(), want.Timestamp());
}

TEST(DecodePoint, AgreesWithTheGeneratedParseAndFromPoint) {
  // Invalid UTF-8 makes the generated parser log; the refusal itself is what is compared.
  google::protobuf::SetLogHandler(nullptr);
  generator g(20261222);
  int parsed = 0, converted = 0, total = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string bytes = g.point().SerializeAsString();
    const std::string other = g.point().SerializeAsString();
    expectSameAsGenerated(bytes, &parsed, &converted);
    // The second point's name and equal keys replace the first's, while the timestamps merge: a
    // zero seconds is not written, so the seconds of the first point stay.
    expectSameAsGenerated(bytes + other, &parsed, &converted);
    for (int m = 0; m < 4; ++m) expectSameAsGenerated(mutate(bytes, g, other), &parsed, &converted);
    // One whole, one joined and four damaged inputs make six a round, or 120000 over the full run.
    total += 6;
    // Stops at the first bad round, since one traced input is enough to work from and thousands
    // would bury it.
    if (HasFailure()) break;
  }
  // The corpus must exercise all three outcomes in earnest.
  EXPECT_GT(converted, total / 50);
  // Counts inputs that parsed but made no point. In a full run each of the three outcomes must
  // occur more than 2400 times, or agreement would say little about it.
  EXPECT_GT(parsed - converted, total / 50);
  EXPECT_GT(total - parsed, total / 50);
}

// Encoding helpers: a varint, a tag, and whole fields.
std::string varint(uint64_t v) {
  // Writes seven bits a byte, lowest first, with the top bit marking that more follow: 300 becomes
  // AC 02. The last byte is added outside the loop, so 0 still gives one byte.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The low three bits hold the wire type: field 1 with wire type 2 gives 0A. Widening to 64 bits
// first keeps the shift from dropping high bits of the field number.
std::string tag(uint32_t field, uint32_t wire) { return varint(uint64_t{field} << 3 | wire); }
std::string num(uint32_t field, uint64_t v) { return tag(field, 0) + varint(v); }
// Also wraps nested messages, as in len(4, num(1, 1)), which gives 22 02 08 01.
std::string len(uint32_t field, const std::string& payload) {
  return tag(field, 2) + varint(payload.size()) + payload;
}

// The bound counts a point's tags and fields together, as they come.
TEST(DecodePoint, RefusesMorePointKeysThanTheBound) {
  const std::string head = len(1, "m") + len(4, num(1, 1));
  const auto field = [](const std::string& k) {
    return len(2, len(1, k) + len(2, num(1, V::INT64) + num(3, 7)));
  };
  const auto tagEntry = [](const std::string& k) { return len(3, len(1, k) + len(2, "v")); };
  // Fields and tags alternate so that a bound applied to either kind alone would fail the test:
  // two of each stay within 3, but the four together do not.
  const std::string bytes = head + field("a") + tagEntry("t") + field("b") + tagEntry("u");
  // 0 means no bound and 4 fits exactly; 3 is passed at the last tag and 1 at the first.
  for (const size_t maxKeys : {size_t{0}, size_t{4}, size_t{3}, size_t{1}}) {
    SCOPED_TRACE(maxKeys);
    auto [got, err] = DecodePoint(bytes, maxKeys);
    if (maxKeys == 0 || maxKeys >= 4) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(2u, got.FieldsView().size());
      EXPECT_EQ(2u, got.TagsView().size());
      continue;
    }
    EXPECT_EQ("too many keys: over " + std::to_string(maxKeys), err.Message());
    ASSERT_NE(metrics::RefusalOf(err), nullptr);
    EXPECT_EQ(metrics::Refused::kConversion, metrics::RefusalOf(err)->Kind());
  }
}

TEST(DecodePoint, HandWrittenEncodings) {
  google::protobuf::SetLogHandler(nullptr);
  const std::string head = len(1, "m") + len(4, num(1, 1));  // name "m", timestamp {seconds:1}
  // Wraps an encoded Value in a map entry under the key "F".
  const auto field = [](const std::string& value) { return len(2, len(1, "F") + len(2, value)); };
  const std::string stamp = num(1, V::TIMESTAMP);
  struct Case {
    std::string desc;
    std::string bytes;
  };
  // Each case holds one rule of the encoding, and the generated parser decides what is right. Some
  // results are easy to misjudge: the ten-byte varint is still a valid 64-bit number, while the
  // eleven-byte one is refused. The tag of more than 32 bits is accepted with its extra bits
  // dropped, so F8 FF FF FF 7F reads as field 536870911 of wire type 0.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"name and timestamp", head},
      {"timestamps merged around a field",
       head + field(num(1, V::INT64) + num(3, 7)) + len(4, num(2, 5))},
      {"unknown fields of every wire type", head + num(5, 1) + tag(6, 1) + std::string(8, 'x') +
                                                len(7, "z") + tag(8, 5) + "xxxx" + tag(9, 3) +
                                                num(1, 1) + tag(9, 4)},
      {"known field with another wire type", tag(1, 5) + "abcd" + head},
      {"unmatched end of group", head + tag(9, 4)},
      {"group closed by another field", head + tag(9, 3) + tag(10, 4)},
      {"field number zero", head + tag(0, 2) + varint(0)},
      {"tag zero", std::string(1, '\0')},
      {"truncated length", tag(1, 2) + varint(5) + "m"},
      {"eleven-byte varint", head + tag(5, 0) + std::string(10, '\xff') + "\x01"},
      {"ten-byte varint", head + tag(5, 0) + std::string(9, '\xff') + "\x01"},
      {"tag of more than 32 bits", head + "\xf8\xff\xff\xff\x7f\x01"},
      {"name not UTF-8", len(1, "\xc3\x28") + len(4, num(1, 1))},
      {"tag value a surrogate", head + len(3, len(1, "k") + len(2, "\xed\xa0\x80"))},
      {"field key overlong", head + len(2, len(1, "\xc0\xaf") + len(2, num(1, 1) + num(3, 1)))},
      {"map entry without a key or value", head + len(2, "")},
      {"tag entry without a value", head + len(3, len(1, "k"))},
      {"value members replacing each other",
       head + field(num(1, V::BOOL) + num(3, 7) + len(8, "z") + num(6, 1))},
      {"one timestamp_value in two parts",
       head + field(stamp + len(9, num(1, 1)) + len(9, num(2, 5)))},
      {"a duration between two timestamps",
       head + field(stamp + len(9, num(1, 1)) + len(10, num(1, 1)) + len(9, num(2, 5)))},
      {"one map entry with its value in two parts",
       head + len(2, len(1, "F") + len(2, stamp) + len(2, len(9, num(1, 1))))},
      {"a repeated key replaces the whole value",
       head + field(stamp) + len(2, len(1, "F") + len(2, len(9, num(1, 1))))},
  };
  int parsed = 0, converted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    expectSameAsGenerated(c.bytes, &parsed, &converted);
  }
  // Nine refused, three parsed but not converted.
  EXPECT_EQ(parsed, 14);
  // The three left over are the empty input, which has no timestamp, the map entry without a
  // value, and the repeated key, whose later entry declares no type.
  EXPECT_EQ(converted, 11);
}

}  // namespace
}  // namespace quelt::metricsdbrpc
