/*
 * Checks which names, keys, tag values and field values a metrics point accepts, down to the exact
 * text of each rejection. The tests climb from the single rules to the sorted Fields and Tags
 * maps, which wrap a rule's error with the offending key, and on to RawPoint, which wraps it once
 * more and checks its arguments in a fixed order. The later ones cover what a built Point copies
 * and what it shares, how it prints, and how a map is built in bulk. Many tests are tables of
 * rows, so a new case is usually one more row.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/time.h"

namespace quelt::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The half second makes printed times show a fraction: 500000000 ns appears as 10:00:00.5, with
// the trailing zeros dropped.
const Time kWhen = Date(2020, 5, 1, 10, 0, 0, 500000000);

// An absent error reads as "<ok>", so a single string comparison covers both outcomes and a failed
// expectation shows which message came instead.
std::string messageOf(const Error& err) { return err ? err.Message() : "<ok>"; }

// Stands for a type that no field may hold. Its TypeName is the text that the unsupported type
// message quotes.
class testObject final : public Object {
 public:
  std::string TypeName() const override { return "*metrics.testObject"; }
};

TEST(ValueType, PrintedNames) {
  // Codes 0 to 14 have names, and a code without one prints as its decimal number. 15 is the first
  // such code and 255 the largest a uint8_t can hold.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0, "int"},   {1, "int8"},     {2, "int16"},   {3, "int32"},      {4, "int64"},
      {5, "uint"},  {6, "uint8"},    {7, "uint16"},  {8, "uint32"},     {9, "uint64"},
      {10, "bool"}, {11, "float64"}, {12, "string"}, {13, "time.Time"}, {14, "time.Duration"},
      {15, "15"},   {200, "200"},    {255, "255"},
  };
  for (const auto& [code, name] : cases) {
    // Widened to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(valueType{code}.String(), name) << "code " << int{code};
  }
}

// Int(1) and int64_t{1} hold the same number but must come out as codes 0 and 4, and likewise
// Uint(1) and uint64_t{1} as 5 and 9. A float is refused even though a double is accepted.
TEST(ValueType, TypeOfKeepsNaturalAndSizedIntegersApart) {
  struct Case {
    Any value;
    int code;  // -1: not a field kind
  };
  const std::vector<Case> cases = {
      {Int(1), 0},
      {int8_t{1}, 1},
      {int16_t{1}, 2},
      {int32_t{1}, 3},
      {int64_t{1}, 4},
      {Uint(1), 5},
      {uint8_t{1}, 6},
      {uint16_t{1}, 7},
      {uint32_t{1}, 8},
      {uint64_t{1}, 9},
      {true, 10},
      {1.5, 11},
      {"x", 12},
      {kWhen, 13},
      {kSecond, 14},
      {1.5f, -1},
      {Bytes{"x"}, -1},
      {errors::New("e"), -1},
      {std::make_shared<testObject>(), -1},
      {Any(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.TypeName());
    // 99 is not a code in the table, so a typeOf that reports success without writing its result
    // fails the comparison below.
    valueType t{99};
    EXPECT_EQ(typeOf(c.value, &t), c.code >= 0);
    if (c.code >= 0) {
      EXPECT_EQ(t.code, c.code);
    }
  }
}

struct RuleCase {
  std::string in;
  std::string err;  // exact message, empty when valid
};

// Invalid characters are reported by code point, not by byte: the bytes c3 a9 decode to 233, while
// a byte that is not valid UTF-8 counts as the replacement character, 65533. The word "time" is
// prohibited only in exactly that spelling, so "Time" and "times" pass.
TEST(Rules, NamesAndKeys) {
  const std::vector<RuleCase> cases = {
      {"cpu", ""},
      {"cpu.load_1-min", ""},
      {"AZaz09-._", ""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "length exceeds maximum"},
      {"", "must not be empty"},
      {"time", "the string \"time\" is prohibited"},
      {"Time", ""},
      {"times", ""},
      {"TIME", ""},
      {"my tag", "invalid character (32)"},
      {"cpu/load", "invalid character (47)"},
      {"caf\xc3\xa9", "invalid character (233)"},
      {"a\xff", "invalid character (65533)"},
      {"a\xe9z", "invalid character (65533)"},  // a Latin-1 byte is not UTF-8
      {"\xe2\x82\xac", "invalid character (8364)"},
      {"a\tb", "invalid character (9)"},
      {"a\nb", "invalid character (10)"},
      {"é" + std::string(300, 'a'), "length exceeds maximum"},  // length is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name " + strconv::Quote(c.in));
    // Names and keys obey the same rule with the same messages, so each row runs through both
    // functions.
    for (auto rule : {&IsNameValid, &IsKeyValid}) {
      auto [ok, err] = rule(c.in);
      EXPECT_EQ(ok, c.err.empty());
      EXPECT_EQ(messageOf(err), c.err.empty() ? "<ok>" : c.err);
    }
  }
}

// Tag values are looser than keys: they may be empty, hold spaces and quotes, or contain bytes
// that are not UTF-8. A backslash is refused only as the last character, and doubling it does not
// help: two backslashes before an x pass, two at the end do not.
TEST(Rules, TagValues) {
  const std::vector<RuleCase> cases = {
      {"", ""},
      {"a b,c=d\"e'", ""},
      {"caf\xc3\xa9\xff", ""},
      {std::string(255, 'v'), ""},
      {std::string(256, 'v'), "length exceeds maximum"},
      {"a\\b", ""},
      {"\\\\x", ""},
      {"a\nb", "must not contain a line break"},
      {"a\rb", "must not contain a line break"},
      {"\n", "must not contain a line break"},
      {"a\\", "must not end with a backslash"},
      {"\\", "must not end with a backslash"},
      {"a\\\\", "must not end with a backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tag value " + strconv::Quote(c.in));
    auto [ok, err] = IsTagValueValid(c.in);
    EXPECT_EQ(ok, c.err.empty());
    EXPECT_EQ(messageOf(err), c.err.empty() ? "<ok>" : c.err);
  }
}

// Text fields may contain line breaks and end in a backslash, which tag values may not, and their
// limit is 32767 rather than 255. Both infinities pass and only NaN is refused among the doubles.
// A zero Time is a valid field value, although RawPoint refuses it as a timestamp.
TEST(Rules, FieldValues) {
  struct Case {
    Any in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Int(-1), ""},
      {int8_t{-128}, ""},
      {int64_t{std::numeric_limits<int64_t>::min()}, ""},
      {Uint(std::numeric_limits<uint64_t>::max()), ""},
      {false, ""},
      {0.0, ""},
      {kInf, ""},
      {-kInf, ""},
      {kNaN, "NaN is an unsupported value for float64"},
      {-kNaN, "NaN is an unsupported value for float64"},
      {"", ""},
      {"two\nlines\r\n", ""},
      {"ends with \\", ""},
      {std::string(32767, 's'), ""},
      {std::string(32768, 's'), "string length exceeds maximum"},
      {Time(), ""},
      {Duration(-1), ""},
      {1.5f, "value is of an unsupported type (float32)"},
      {Bytes{"raw"}, "value is of an unsupported type ([]uint8)"},
      {Any(), "value is of an unsupported type (<nil>)"},
      {errors::New("e"), "value is of an unsupported type (*errors.errorString)"},
      {std::make_shared<testObject>(), "value is of an unsupported type (*metrics.testObject)"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters because two rows hold strings of more than 32000.
    SCOPED_TRACE(c.in.TypeName() + " " + FormatValue(c.in).substr(0, 20));
    auto [ok, err] = IsFieldValueValid(c.in);
    EXPECT_EQ(ok, c.err.empty());
    EXPECT_EQ(messageOf(err), c.err.empty() ? "<ok>" : c.err);
  }
}

TEST(Maps, IsValidWrapsTheRuleError) {
  {
    auto [ok, err] = Fields{{"load", kNaN}}.IsValid();
    EXPECT_FALSE(ok);
    EXPECT_EQ(messageOf(err),
              "invalid value for key load: NaN is an unsupported value for float64");
    EXPECT_EQ(messageOf(errors::Unwrap(err)), "NaN is an unsupported value for float64");
  }
  {
    // The entry "a" is valid, so the error shows that the check goes on past the first entry.
    auto [ok, err] = Fields{{"a", 1.0}, {"time", 2.0}}.IsValid();
    EXPECT_FALSE(ok);
    EXPECT_EQ(messageOf(err), "invalid key (time): the string \"time\" is prohibited");
  }
  {
    // The key rule comes before the value rule for the same entry.
    auto [ok, err] = Fields{{"b c", kNaN}}.IsValid();
    EXPECT_FALSE(ok);
    EXPECT_EQ(messageOf(err), "invalid key (b c): invalid character (32)");
  }
  {
    auto [ok, err] = Tags{{"my tag", "x"}}.IsValid();
    EXPECT_FALSE(ok);
    EXPECT_EQ(messageOf(err), "invalid key (my tag): invalid character (32)");
    EXPECT_EQ(messageOf(errors::Unwrap(err)), "invalid character (32)");
  }
  {
    // 256 is one over the limit. A tag error quotes the whole value, uncut, whereas a field error
    // names only the key.
    auto [ok, err] = Tags{{"host", std::string(256, 'h')}}.IsValid();
    EXPECT_FALSE(ok);
    EXPECT_EQ(messageOf(err),
              "invalid value (" + std::string(256, 'h') + ") for key host: length exceeds maximum");
  }
  // An empty map is valid, and so is a line break inside a text field.
  for (const Fields& f : {Fields(), Fields{{"a", Int(1)}, {"b", "x\ny"}}}) {
    auto [ok, err] = f.IsValid();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
  }
  auto [ok, err] = Tags{{"a", ""}, {"b", "x"}}.IsValid();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
}

TEST(Maps, SortedSetFindAndKeys) {
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  Tags tags{{"b", "2"}, {"a", "1"}, {"B", "3"}};
  EXPECT_EQ(tags.Keys(), (std::vector<std::string>{"B", "a", "b"}));
  // Setting a key that exists replaces its value in place. Three entries plus the new "A"
  // therefore make four.
  tags.Set("a", "replaced");
  tags.Set("A", "4");
  EXPECT_EQ(tags.size(), 4u);
  ASSERT_NE(tags.Find("a"), nullptr);
  EXPECT_EQ(*tags.Find("a"), "replaced");
  EXPECT_EQ(tags.Find("c"), nullptr);
  EXPECT_EQ(tags.Find(""), nullptr);
  EXPECT_EQ(tags.String(), "{A:4,B:3,a:replaced,b:2}");

  Fields fields;
  // Six calls leave five keys because "y" comes twice. The key starting with byte c3 must sort
  // last, which holds only if bytes compare as unsigned; as signed characters they would be
  // negative and come first.
  for (const char* k : {"z", "y", "\xc3\xa9", "a", "Z", "y"}) fields.Set(k, Int(1));
  EXPECT_EQ(fields.Keys(), (std::vector<std::string>{"Z", "a", "y", "z", "\xc3\xa9"}));
  ASSERT_NE(fields.Find("y"), nullptr);
  EXPECT_EQ(*fields.Find("y"), Any(Int(1)));
  EXPECT_EQ(Fields().Keys(), std::vector<std::string>());
}

TEST(Maps, StringForms) {
  EXPECT_EQ(Fields().String(), "{}");
  EXPECT_EQ(Tags().String(), "{}");
  // The entries are given out of order and print sorted by key. 1500 milliseconds print as 1.5s,
  // and u holds the largest uint64, which would print as -1 if treated as signed.
  const Fields f{{"i", Int(-3)}, {"u", uint64_t{18446744073709551615u}},
                 {"f", 0.1},     {"g", 1e21},
                 {"inf", kInf},  {"b", true},
                 {"s", "a b:c"}, {"d", kMillisecond * 1500},
                 {"t", kWhen}};
  EXPECT_EQ(f.String(),
            "{b:true,d:1.5s,f:0.1,g:1e+21,i:-3,inf:+Inf,s:a b:c,t:2020-05-01 10:00:00.5 +0000 "
            "UTC,u:18446744073709551615}");
  EXPECT_EQ((Tags{{"b", "2"}, {"a", ""}}.String()), "{a:,b:2}");
}

// The checks run in the order name, fields, tags, timestamp, and the first failure is the one
// reported. Rows with two faults pin that order: a bad name with NaN in the fields yields the name
// error.
TEST(RawPoint, ValidationOrderAndMessages) {
  // The same instant as the zero Time, shown one hour further east. It must still count as zero,
  // so the check has to look at the instant and not at the clock reading.
  const Time zeroElsewhere = Time().In(FixedZone("CET", 3600));
  const Fields good{{"load", 0.5}};
  const Fields nan{{"load", kNaN}};
  const Tags host{{"host", "a"}};
  const Tags badKey{{"my tag", "x"}};
  struct Case {
    std::string label;
    std::string name;
    Fields fields;
    Tags tags;
    Time ts;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"valid", "cpu", good, host, kWhen, ""},
      {"no fields, no tags", "cpu", {}, {}, kWhen, ""},
      {"text field with a line feed", "log", {{"msg", "one\ntwo"}}, {}, kWhen, ""},
      {"empty name before zero timestamp", "", good, host, Time(),
       "invalid name (): must not be empty"},
      {"name before fields", "cpu load", nan, host, kWhen,
       "invalid name (cpu load): invalid character (32)"},
      {"fields before tags", "cpu", nan, badKey, kWhen,
       "invalid fields: invalid value for key load: NaN is an unsupported value for float64"},
      {"tags before timestamp", "cpu", good, badKey, Time(),
       "invalid tags: invalid key (my tag): invalid character (32)"},
      {"tag value with a line feed",
       "cpu",
       good,
       {{"host", "a\nb"}},
       kWhen,
       "invalid tags: invalid value (a\nb) for key host: must not contain a line break"},
      {"tag value with a carriage return",
       "cpu",
       good,
       {{"host", "a\r"}},
       kWhen,
       "invalid tags: invalid value (a\r) for key host: must not contain a line break"},
      {"tag value ending in a backslash",
       "cpu",
       good,
       {{"host", "a\\"}},
       kWhen,
       "invalid tags: invalid value (a\\) for key host: must not end with a backslash"},
      {"zero timestamp", "cpu", good, host, Time(), "illegal zero timestamp"},
      {"zero instant in another zone", "cpu", good, host, zeroElsewhere, "illegal zero timestamp"},
      {"a nanosecond after zero", "cpu", good, host, Time().Add(Duration(1)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [p, err] = RawPoint(c.name, c.fields, c.tags, c.ts);
    EXPECT_EQ(messageOf(err), c.err.empty() ? "<ok>" : c.err);
    // On failure the returned point is null, so the point alone tells whether the call succeeded.
    EXPECT_EQ(static_cast<bool>(p), c.err.empty());
    // validatePointData has to reach the same verdict, with the same text, as RawPoint does for
    // the same arguments.
    EXPECT_EQ(messageOf(validatePointData(c.name, c.fields, c.tags, c.ts)),
              c.err.empty() ? "<ok>" : c.err);
  }
}

TEST(RawPoint, CausesStayReachable) {
  auto [p, err] = RawPoint("cpu", Fields{{"s", std::string(40000, 'x')}}, {}, kWhen);
  ASSERT_TRUE(err);
  // Each Unwrap removes one layer: first the "invalid fields" prefix, then the one naming the key,
  // which leaves the bare rule error.
  const Error inner = errors::Unwrap(err);
  EXPECT_EQ(messageOf(inner), "invalid value for key s: string length exceeds maximum");
  EXPECT_EQ(messageOf(errors::Unwrap(inner)), "string length exceeds maximum");
}

TEST(Point, HoldsCopiesOfItsMaps) {
  Fields fields{{"load", 0.5}};
  Tags tags{{"host", "a"}};
  auto [p, err] = RawPoint("cpu", fields, tags, kWhen);
  ASSERT_FALSE(err);
  // Changing or emptying the source maps after construction must not reach the point.
  fields.Set("load", 9.0);
  fields.Set("extra", Int(1));
  tags.Set("host", "changed");
  tags.clear();

  Fields gotFields = p.Fields();
  Tags gotTags = p.Tags();
  EXPECT_EQ(gotFields, (Fields{{"load", 0.5}}));
  EXPECT_EQ(gotTags, (Tags{{"host", "a"}}));
  // Fields and Tags hand out copies, so edits to them leave the point as it was.
  gotFields.Set("load", 7.0);
  gotTags.Set("dc", "x");
  EXPECT_EQ(p.Fields(), (Fields{{"load", 0.5}}));
  EXPECT_EQ(p.TagsView(), (Tags{{"host", "a"}}));

  EXPECT_EQ(p.Name(), "cpu");
  EXPECT_EQ(p.NameView(), "cpu");
  EXPECT_EQ(p.Timestamp(), kWhen);
  // SharedFields points at the very object that FieldsView refers to; no copy is made here, unlike
  // with Fields.
  EXPECT_EQ(p.SharedFields().get(), &p.FieldsView());
  EXPECT_EQ(p.String(),
            "timestamp=2020-05-01 10:00:00.5 +0000 UTC name=cpu fields={load:0.5} tags={host:a}");
}

TEST(Point, TimestampKeepsItsZone) {
  // An offset of 7200 seconds prints as +0200, and the hour stays 12 instead of being converted to
  // 10 in UTC.
  const Time t = Date(2020, 5, 1, 12, 0, 0, 0, FixedZone("CEST", 7200));
  auto [p, err] = RawPoint("m", {}, {}, t);
  ASSERT_FALSE(err);
  EXPECT_EQ(p.String(), "timestamp=2020-05-01 12:00:00 +0200 CEST name=m fields={} tags={}");
}

// A default-constructed Point is null. It tests false, reads as empty, prints as "<nil>" and
// equals another null point.
TEST(Point, NullPointIsSafe) {
  const Point p;
  EXPECT_FALSE(p);
  EXPECT_EQ(p.Name(), "");
  EXPECT_EQ(p.NameView(), "");
  EXPECT_TRUE(p.Fields().empty());
  EXPECT_TRUE(p.Tags().empty());
  EXPECT_TRUE(p.FieldsView().empty());
  EXPECT_TRUE(p.TagsView().empty());
  // A null point still yields a pointer to a map, so a caller can dereference it without a check.
  ASSERT_NE(p.SharedFields(), nullptr);
  EXPECT_TRUE(p.Timestamp().IsZero());
  EXPECT_EQ(p.String(), "<nil>");
  EXPECT_EQ(p, Point());
}

TEST(Point, FromValidDataSharesFieldsAndFillsAbsentMaps) {
  auto [p, err] = RawPoint("cpu", Fields{{"a", Int(1)}}, {}, kWhen);
  ASSERT_FALSE(err);
  const Point derived = Point::fromValidData(
      {"cpu", p.SharedFields(), std::make_shared<const Tags>(Tags{{"h", "x"}}), p.Timestamp()});
  // Equal addresses prove that the derived point reuses the field map instead of copying it.
  EXPECT_EQ(&derived.FieldsView(), &p.FieldsView());
  EXPECT_EQ(derived.TagsView(), (Tags{{"h", "x"}}));
  // The name, fields and timestamp match, so the differing tags alone make the points unequal.
  EXPECT_FALSE(derived == p);

  // Null map pointers are accepted and read as empty maps.
  const Point bare = Point::fromValidData({"m", nullptr, nullptr, kWhen});
  EXPECT_TRUE(bare.FieldsView().empty());
  EXPECT_TRUE(bare.TagsView().empty());
  EXPECT_EQ(bare.String(), "timestamp=2020-05-01 10:00:00.5 +0000 UTC name=m fields={} tags={}");
}

TEST(Maps, FromEntriesSortsAndTheLastOfEqualKeysWins) {
  // The key "b" appears twice and keeps "3", the later value, so sorting must not lose the order
  // in which equal keys were given.
  Tags t = Tags::FromEntries({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"B", "4"}});
  EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), t.Keys());
  EXPECT_EQ("3", *t.Find("b"));
  Fields f = Fields::FromEntries({{"z", Any(1.5)}, {"a", Any(Int(1))}, {"z", Any(true)}});
  EXPECT_EQ((std::vector<std::string>{"a", "z"}), f.Keys());
  EXPECT_EQ(Any(true), *f.Find("z"));
  // Many entries in reverse order: the bulk build stays O(n log n) where inserting one by one
  // into the sorted map would be quadratic.
  std::vector<Tags::Entry> many;
  for (int i = 200000; i > 0; i--) many.emplace_back("k" + std::to_string(i), "v");
  // The 200000 keys are all distinct, so none may be merged away.
  EXPECT_EQ(200000u, Tags::FromEntries(std::move(many)).size());
}

}  // namespace
}  // namespace quelt::metrics
