/*
 * Checks the conversion from wire point to model point, mostly through FromPoint, by comparing
 * whole error texts and stored values. Small helpers build a wire value and wrap it in a point
 * that is otherwise valid, so that a failure can come only from the part under test. Two tables
 * cover field types and timestamps; the remaining tests cover error identity, the order of checks,
 * copying of names and tags, repeated map keys and the text form of types.
 */
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/base/fmt.h"

namespace quelt::metricsdbrpc {
namespace {

using V = ::metricsdb::Value;

// Makes enum values that have no name, as a newer client could send them.
V::Type typeNumber(int n) { return static_cast<V::Type>(n); }

// A valid wire point named "m" with a timestamp of 1 s after the epoch and the one field "F".
::metricsdb::Point pointWith(const V& f) {
  ::metricsdb::Point p;
  p.set_name("m");
  p.mutable_timestamp()->set_seconds(1);
  (*p.mutable_fields())["F"] = f;
  return p;
}

// Builds a wire value from a declared type and a setter for the carried member. A null setter
// leaves the oneof unset, which is how a type with nothing carried is tested.
V value(V::Type t, const std::function<void(V&)>& set) {
  V v;
  v.set_type(t);
  if (set) set(v);
  return v;
}

// One row of the field table. The declared type and the carried member inside wire are
// independent, so a row can pair INT8 with an int32 or TIMESTAMP with text. Rows that expect an
// error leave want empty, and it is then not compared.
struct FieldCase {
  std::string desc;
  V wire;
  Any want;             // the stored field value when wantErr is empty
  std::string wantErr;  // the whole error of FromPoint
};

// Runs one field per row through the full path of reading, converting and validating, so the
// expected errors carry the prefix that FromPoint adds.
TEST(FromPoint, ConvertsEachFieldToItsDeclaredKind) {
  // The range rows share this text because FromPoint adds only the field's name to the converter's
  // error, not the offending number.
  const std::string kRange = "unable to recover value for field F: value out of range";
  // Each of these helpers returns a setter that captures its arguments by value, so it stays valid
  // after the helper has returned.
  const auto i32 = [](int32_t n) { return [n](V& v) { v.set_int32_value(n); }; };
  const auto i64 = [](int64_t n) { return [n](V& v) { v.set_int64_value(n); }; };
  const auto u32 = [](uint32_t n) { return [n](V& v) { v.set_uint32_value(n); }; };
  const auto u64 = [](uint64_t n) { return [n](V& v) { v.set_uint64_value(n); }; };
  const auto str = [](std::string s) { return [s](V& v) { v.set_string_value(s); }; };
  const auto ts = [](int64_t s, int32_t n) {
    return [s, n](V& v) {
      v.mutable_timestamp_value()->set_seconds(s);
      v.mutable_timestamp_value()->set_nanos(n);
    };
  };
  const auto dur = [](int64_t s, int32_t n) {
    return [s, n](V& v) {
      v.mutable_duration_value()->set_seconds(s);
      v.mutable_duration_value()->set_nanos(n);
    };
  };
  // The ends of a signed 64-bit count, used both for integer range rows and for the longest
  // durations in nanoseconds.
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

  // Range rows sit on or next to a limit where they can: 255 fits UINT8 and 256 does not. The
  // duration row (-2, -5) expects -2 * 1000000000 - 5 = -2000000005. The NaN row has no "unable to
  // recover" prefix because the value converts well and is refused later, by the point's
  // validation. The row for STRING from a timestamp takes its expected text from
  // convert::ToString, so it pins that the call is forwarded and not the time format.
  const std::vector<FieldCase> cases = {
      {"INT from int32", value(V::INT, i32(-7)), Any(Int(-7)), ""},
      {"INT from uint64 max", value(V::INT, u64(UINT64_MAX)), {}, kRange},
      {"INT from text", value(V::INT, str("12")), Any(Int(12)), ""},
      {"INT8 in range", value(V::INT8, i32(-128)), Any(int8_t{-128}), ""},
      {"INT8 300", value(V::INT8, i32(300)), {}, kRange},
      {"INT16 in range", value(V::INT16, i64(32767)), Any(int16_t{32767}), ""},
      {"INT16 out of range", value(V::INT16, i64(-32769)), {}, kRange},
      {"INT32 in range", value(V::INT32, u32(INT32_MAX)), Any(int32_t{INT32_MAX}), ""},
      {"INT32 out of range", value(V::INT32, u32(uint32_t{INT32_MAX} + 1)), {}, kRange},
      {"INT64 in range", value(V::INT64, u64(kI64Max)), Any(int64_t{kI64Max}), ""},
      {"INT64 out of range", value(V::INT64, u64(uint64_t{kI64Max} + 1)), {}, kRange},
      {"UINT from uint32", value(V::UINT, u32(9)), Any(Uint(9)), ""},
      {"UINT from negative", value(V::UINT, i32(-1)), {}, kRange},
      {"UINT8 in range", value(V::UINT8, i64(255)), Any(uint8_t{255}), ""},
      {"UINT8 out of range", value(V::UINT8, i64(256)), {}, kRange},
      {"UINT16 in range", value(V::UINT16, u32(65535)), Any(uint16_t{65535}), ""},
      {"UINT16 out of range", value(V::UINT16, u32(65536)), {}, kRange},
      {"UINT32 in range", value(V::UINT32, u64(UINT32_MAX)), Any(uint32_t{UINT32_MAX}), ""},
      {"UINT32 out of range", value(V::UINT32, u64(uint64_t{UINT32_MAX} + 1)), {}, kRange},
      {"UINT64 in range", value(V::UINT64, u64(UINT64_MAX)), Any(uint64_t{UINT64_MAX}), ""},
      {"UINT64 from negative", value(V::UINT64, i64(-1)), {}, kRange},
      {"BOOL", value(V::BOOL, [](V& v) { v.set_bool_value(true); }), Any(true), ""},
      {"FLOAT64 from double", value(V::FLOAT64, [](V& v) { v.set_double_value(2.5); }), Any(2.5),
       ""},
      {"FLOAT64 from int64", value(V::FLOAT64, i64(-3)), Any(-3.0), ""},
      {"STRING from text", value(V::STRING, str("a\nb")), Any("a\nb"), ""},
      {"STRING from int32", value(V::STRING, i32(42)), Any("42"), ""},
      {"STRING from timestamp", value(V::STRING, ts(0, 0)),
       Any(convert::ToString(Any(Time::Unix(0, 0))).value), ""},
      {"TIMESTAMP", value(V::TIMESTAMP, ts(1700000000, 123)), Any(Time::Unix(1700000000, 123)), ""},
      {"TIMESTAMP carrying text",
       value(V::TIMESTAMP, str("2020-01-01T00:00:00Z")),
       {},
       "unable to recover value for field F: value type is not a timestamp: TIMESTAMP"},
      {"TIMESTAMP before year 1",
       value(V::TIMESTAMP, ts(-62135596801, 0)),
       {},
       "unable to recover value for field F: timestamp: seconds:-62135596801 before 0001-01-01"},
      {"DURATION", value(V::DURATION, dur(-2, -5)), Any(Duration(-2000000005)), ""},
      {"DURATION carrying int64",
       value(V::DURATION, i64(5)),
       {},
       "unable to recover value for field F: value type is not a duration: DURATION"},
      {"UNDEFINED",
       value(V::UNDEFINED, i32(1)),
       {},
       "unable to recover value for field F: unknown value type: UNDEFINED"},
      {"unknown type number",
       value(typeNumber(16), i32(1)),
       {},
       "unable to recover value for field F: unknown value type: 16"},
      {"empty Value",
       V(),
       {},
       "unable to recover value for field F: unsupported value type: <nil>"},
      {"declared but nothing carried",
       value(V::INT, nullptr),
       {},
       "unable to recover value for field F: unsupported value type: <nil>"},
      {"NaN",
       value(V::FLOAT64, [](V& v) { v.set_double_value(std::nan("")); }),
       {},
       "invalid fields: invalid value for key F: NaN is an unsupported value for float64"},
      // Durations: the limits of a signed 64-bit nanosecond count, and each rule in order.
      {"duration at the minimum", value(V::DURATION, dur(-9223372036, -854775808)),
       Any(Duration(kI64Min)), ""},
      {"duration at the maximum", value(V::DURATION, dur(9223372036, 854775807)),
       Any(Duration(kI64Max)), ""},
      {"duration nanos overflow the total",
       value(V::DURATION, dur(9223372036, 854775808)),
       {},
       "unable to recover value for field F: duration: seconds:9223372036 nanos:854775808 is out "
       "of range for time.Duration"},
      {"duration seconds overflow",
       value(V::DURATION, dur(315576000000, 0)),
       {},
       "unable to recover value for field F: duration: seconds:315576000000 is out of range for "
       "time.Duration"},
      {"duration seconds beyond 10000 years",
       value(V::DURATION, dur(-315576000001, 0)),
       {},
       "unable to recover value for field F: duration: seconds:-315576000001: seconds out of "
       "range"},
      {"duration nanos out of range",
       value(V::DURATION, dur(0, 1000000000)),
       {},
       "unable to recover value for field F: duration: nanos:1000000000: nanos out of range"},
      {"duration signs differ",
       value(V::DURATION, dur(1, -1)),
       {},
       "unable to recover value for field F: duration: seconds:1 nanos:-1: seconds and nanos "
       "have different signs"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.desc);
    auto [p, err] = FromPoint(pointWith(c.wire));
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantErr);
      // A failed conversion must also hand back an empty point, not a partly filled one.
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const Any* got = p.FieldsView().Find("F");
    // Stops this test before the pointer is dereferenced below.
    ASSERT_NE(got, nullptr);
    // The kind is compared on its own so that a mismatch such as int64 where Int is expected is
    // reported with both type names.
    EXPECT_EQ(got->kind(), c.want.kind()) << got->TypeName() << " vs " << c.want.TypeName();
    EXPECT_EQ(*got, c.want) << FormatValue(*got);
  }
}

// The field prefix is added by wrapping, so a caller can still recognise the range error with
// errors::Is instead of matching text.
TEST(FromPoint, KeepsTheRangeErrorReachable) {
  auto [p, err] = FromPoint(pointWith(value(V::INT8, [](V& v) { v.set_int32_value(300); })));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, convert::ErrRange()));
}

// Covers the point's own timestamp, which unlike a field's is mandatory and is also subject to
// validation.
TEST(FromPoint, TimestampRule) {
  struct Case {
    std::string desc;
    // False leaves the timestamp message absent, which differs from a present message with both
    // numbers zero.
    bool set;
    int64_t sec;
    int32_t nanos;
    std::string wantErr;
  };
  // The zero time, -62135596800 s, lies inside the allowed range and so passes the conversion;
  // validation then refuses it, which is why its error has no timestamp prefix. One second later
  // is accepted. In the row before year 1 the seconds are reported although nanos are set too, and
  // the row for a whole second shows that zero seconds are left out of the text.
  const std::vector<Case> cases = {
      {"missing", false, 0, 0, "error converting point timestamp: timestamp: nil Timestamp"},
      {"the zero time", true, -62135596800, 0, "illegal zero timestamp"},
      {"one second after the zero time", true, -62135596799, 0, ""},
      {"last second of year 9999", true, 253402300799, 999999999, ""},
      {"year 10000", true, 253402300800, 0,
       "error converting point timestamp: timestamp: seconds:253402300800 after 10000-01-01"},
      {"before year 1", true, -62135596801, 5,
       "error converting point timestamp: timestamp: seconds:-62135596801 nanos:5 before "
       "0001-01-01"},
      {"negative nanos", true, 5, -1,
       "error converting point timestamp: timestamp: seconds:5 nanos:-1: nanos not in range [0, "
       "1e9)"},
      {"nanos of a whole second", true, 0, 1000000000,
       "error converting point timestamp: timestamp: nanos:1000000000: nanos not in range [0, "
       "1e9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    ::metricsdb::Point w = pointWith(value(V::BOOL, [](V& v) { v.set_bool_value(false); }));
    // pointWith sets one second after the epoch, so that has to go before a row can be missing or
    // set its own time.
    w.clear_timestamp();
    if (c.set) {
      w.mutable_timestamp()->set_seconds(c.sec);
      w.mutable_timestamp()->set_nanos(c.nanos);
    }
    auto [p, err] = FromPoint(w);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p.Timestamp(), Time::Unix(c.sec, c.nanos));
    // The model time must be in UTC, whatever zone the machine runs in.
    EXPECT_EQ(p.Timestamp().ZoneOf().offset, 0);
  }
}

// Starts with three faults at once and repairs them one by one. Each repair must uncover the next
// error, which pins the order: fields, timestamp, then the validation of the name.
TEST(FromPoint, ReportsFieldsThenTimestampThenName) {
  const V bad = value(V::INT8, [](V& v) { v.set_int32_value(300); });
  const V good = value(V::INT8, [](V& v) { v.set_int32_value(3); });

  ::metricsdb::Point w = pointWith(bad);
  w.set_name("");
  w.clear_timestamp();
  EXPECT_EQ(FromPoint(w).err.Message(), "unable to recover value for field F: value out of range");

  w = pointWith(good);
  w.set_name("");
  w.clear_timestamp();
  EXPECT_EQ(FromPoint(w).err.Message(),
            "error converting point timestamp: timestamp: nil Timestamp");

  // pointWith restores the timestamp, so the empty name is the only fault left.
  w = pointWith(good);
  w.set_name("");
  EXPECT_EQ(FromPoint(w).err.Message(), "invalid name (): must not be empty");
}

// Uses two fields and two tags, one of them with an empty value, to show that nothing is dropped
// on the way.
TEST(FromPoint, CopiesNameTagsAndEveryField) {
  ::metricsdb::Point w;
  w.set_name("cpu.load");
  w.mutable_timestamp()->set_seconds(1700000000);
  w.mutable_timestamp()->set_nanos(42);
  (*w.mutable_fields())["a"] = value(V::INT, [](V& v) { v.set_int64_value(1); });
  (*w.mutable_fields())["b"] = value(V::STRING, [](V& v) { v.set_string_value("x"); });
  (*w.mutable_tags())["host"] = "h1";
  (*w.mutable_tags())["dc"] = "";

  auto [p, err] = FromPoint(w);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Name(), "cpu.load");
  // The expected maps are compared as a whole, so an extra entry would fail as well as a lost one.
  EXPECT_EQ(p.Fields(), (metrics::Fields{{"a", Any(Int(1))}, {"b", Any("x")}}));
  EXPECT_EQ(p.Tags(), (metrics::Tags{{"dc", ""}, {"host", "h1"}}));
  EXPECT_EQ(p.Timestamp(), Time::Unix(1700000000, 42));

  // Tags and keys go through the model's validation.
  (*w.mutable_tags())["bad"] = "ends\\";
  // The same message is converted again with a single bad tag added, so the error can come only
  // from that tag.
  EXPECT_EQ(FromPoint(w).err.Message(),
            "invalid tags: invalid value (ends\\) for key bad: must not end with a backslash");
}

// The first entry holds 300, which does not fit INT8, and the second holds 5. The conversion
// succeeds only if the later entry replaced the earlier one before any field was converted.
TEST(FromPoint, RepeatedMapKeyOnTheWireKeepsTheLastEntry) {
  // Concatenated encodings merge, so the second "F" entry arrives after the first.
  const std::string bytes =
      pointWith(value(V::INT8, [](V& v) { v.set_int32_value(300); })).SerializeAsString() +
      pointWith(value(V::INT8, [](V& v) { v.set_int32_value(5); })).SerializeAsString();
  ::metricsdb::Point w;
  // Parsing joined encodings merges them into one message: the name and timestamp repeat the same
  // values, and the map keeps one entry per key.
  ASSERT_TRUE(w.ParseFromString(bytes));
  auto [p, err] = FromPoint(w);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*p.FieldsView().Find("F"), Any(int8_t{5}));
}

TEST(TypeName, NamesOrNumbers) {
  EXPECT_EQ(typeName(V::UNDEFINED), "UNDEFINED");
  EXPECT_EQ(typeName(V::DURATION), "DURATION");
  // Numbers without a name, negative ones included, come out in decimal.
  EXPECT_EQ(typeName(typeNumber(16)), "16");
  EXPECT_EQ(typeName(typeNumber(-3)), "-3");
}

}  // namespace
}  // namespace quelt::metricsdbrpc
