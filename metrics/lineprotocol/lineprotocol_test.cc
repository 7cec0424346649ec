/*
 * Checks the line protocol reader against the writer and against fixed tables of text. ParseRecord
 * and ParseInfluxDBRecord each take one record and give a Parsed, which holds a point, an error
 * or, for blank and comment lines, neither. Points for the round trips are built through
 * metrics::RawPoint, so they obey its rules, and become text through influxdb::appendPoint.
 * RecordEnd is tested for where it cuts a body into records, and LineReader for the lines and
 * numbers it gives when fed from a pipe.
 */
#include "metrics/lineprotocol/lineprotocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metrics/influxdb/line_protocol.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"

namespace quelt::lineprotocol {
namespace {

// The time handed to the parser for records that carry none. Its 123 ns keep it apart from the
// whole second 1700000000 that the float cases write themselves, so a fallback taken by mistake
// shows up.
const Time kNow = Time::Unix(1700000000, 123);

// Goes through RawPoint, so a case that breaks the naming or value rules stops the run with a
// panic instead of testing an empty point.
metrics::Point point(std::string_view name, metrics::Fields fields, metrics::Tags tags, Time ts) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, ts);
  if (err) Panic(err.Message());
  return p;
}

// The writer's line for p, without its line feed.
std::string encode(const metrics::Point& p) {
  std::string out;
  // With the suffix asked for, a uint64 field keeps its kind on the way back: 7 is expected as
  // uint64 again, not as int64.
  if (Error err = influxdb::appendPoint(out, p, /*unsignedSuffix=*/true)) Panic(err.Message());
  EXPECT_EQ('\n', out.back());
  out.pop_back();
  return out;
}

// Points encoded by the writer read back as the same points. Kinds that line protocol cannot
// tell apart come back as the kind it writes them as: every signed integer and the unsigned
// ones below 64 bits as int64, the natural unsigned integer as int64 too, and
// points in time and durations as their text.
TEST(ParseRecord, ReadsBackWhatTheWriterEncodes) {
  // Edge values of a double: negative zero, the lowest finite value, the smallest subnormal
  // (5e-324), and 2^53+1, which already rounds to 9007199254740992 in the literal. A whole number
  // such as 3.0 must still come back as float64, since integers are marked by a suffix.
  const double kDoubles[] = {
      3.0, 0.1, -0.0, 1e-7, 1e300, -1.7976931348623157e308, 5e-324, 123456.789, 9007199254740993.0};
  // An empty fields or tags member stands for "same as the original", so a case cannot use it to
  // expect that nothing at all comes back.
  struct tc {
    std::string label;
    metrics::Point original;
    metrics::Fields fields;  // what comes back when it differs from the original's
    metrics::Tags tags;      // likewise
  };
  // RawPoint accepts an empty tag value but the writer leaves such a tag out, so that case lists
  // just b=2 as expected. In "other kinds" the largest uint32, 4294967295, still fits an int64, so
  // widening loses nothing.
  std::vector<tc> cases{
      {"plain",
       point("cpu", {{"f", Any(1.5)}, {"n", Any(int64_t{42})}, {"u", Any(uint64_t{7})}},
             {{"host", "web1"}}, Time::Unix(1, 0)),
       {},
       {}},
      {"extremes",
       point("m-._9",
             {{"min", Any(std::numeric_limits<int64_t>::min())},
              {"max", Any(std::numeric_limits<int64_t>::max())},
              {"umax", Any(std::numeric_limits<uint64_t>::max())},
              {"yes", Any(true)},
              {"no", Any(false)}},
             {}, Time::Unix(-9223372036, 854775808)),
       {},
       {}},
      {"tag escapes",
       point("cpu", {{"v", Any(int64_t{1})}},
             {{"space", "a b"},
              {"comma", "x,y"},
              {"equals", "k=v"},
              {"bs", "a\\ b\\,c\\=d\\\\e"},
              {"quote", "say \"hi\""},
              {"tab", "a\tb"},
              {"hash", "#1"},
              {"utf8", "\xc3\xa9t\xc3\xa9"}},
             Time::Unix(0, 1)),
       {},
       {}},
      {"empty tag values are left out",
       point("cpu", {{"v", Any(int64_t{1})}}, {{"a", ""}, {"b", "2"}}, Time::Unix(5, 0)),
       {},
       {{"b", "2"}}},
      {"string escapes",
       point("log",
             {{"msg", Any("a \"quoted\" \\back\\slash\\\" text, with=signs")},
              {"multi", Any("line one\nline two\r\n\n")},
              {"empty", Any("")},
              {"trailing", Any("ends in \\")}},
             {{"t", "v"}}, Time::Unix(1600000000, 999999999)),
       {},
       {}},
      {"other kinds",
       point("k",
             {{"i", Any(Int(-3))},
              {"i8", Any(int8_t{-8})},
              {"i16", Any(int16_t{16})},
              {"i32", Any(int32_t{-32})},
              {"u", Any(Uint(5))},
              {"u8", Any(uint8_t{8})},
              {"u16", Any(uint16_t{16})},
              {"u32", Any(uint32_t{4294967295u})},
              {"when", Any(Time::Unix(0, 500000000))},
              {"took", Any(90 * kSecond)}},
             {}, Time::Unix(2, 0)),
       {{"i", Any(int64_t{-3})},
        {"i8", Any(int64_t{-8})},
        {"i16", Any(int64_t{16})},
        {"i32", Any(int64_t{-32})},
        {"u", Any(int64_t{5})},
        {"u8", Any(int64_t{8})},
        {"u16", Any(int64_t{16})},
        {"u32", Any(int64_t{4294967295})},
        {"when", Any("1970-01-01 00:00:00.5 +0000 UTC")},
        {"took", Any("1m30s")}},
       {}},
  };
  // One point per value, so a failure names the float at fault through its label.
  for (double d : kDoubles) {
    cases.push_back({Sprintf("float %v", d),
                     point("f", {{"v", Any(d)}}, {}, Time::Unix(1700000000, 0)),
                     {},
                     {}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = encode(c.original);
    SCOPED_TRACE(line);
    const Parsed got = ParseRecord(line, Precision::kNanosecond, kNow);
    // Asserted, not just expected: the checks below read the point, which means nothing once
    // parsing has failed.
    ASSERT_EQ(Error(), got.err);
    ASSERT_TRUE(got.point);
    EXPECT_EQ(c.original.Name(), got.point.Name());
    // Both branches are references to maps that live as long as c, so the choice copies nothing.
    const auto& wantFields = c.fields.empty() ? c.original.FieldsView() : c.fields;
    EXPECT_EQ(wantFields, got.point.FieldsView());
    // Kinds are compared on their own, so that a 5 read as the wrong integer kind fails here
    // however Any's equality treats it.
    for (const auto& [key, value] : got.point.FieldsView()) {
      EXPECT_EQ(wantFields.Find(key)->kind(), value.kind()) << key;
    }
    EXPECT_EQ(c.tags.empty() ? c.original.TagsView() : c.tags, got.point.TagsView());
    EXPECT_EQ(c.original.Timestamp(), got.point.Timestamp());
  }
}

// Covers the accepted forms the writer does not produce itself: short booleans, signs, bare
// fractions, spare spaces and a trailing carriage return.
TEST(ParseRecord, AcceptsTheUsualSpellings) {
  struct tc {
    std::string record;
    metrics::Fields fields;
    Time ts;
  };
  // Of f=1,f=2 the later value stands. A trailing \r is dropped both after a timestamp and right
  // after a closing quote, where the record then counts as having no timestamp and gets kNow. A
  // timestamp of -1 ns is second -1 plus 999999999 ns, because the nanosecond part counts forward
  // from the second.
  const tc cases[] = {
      {"m b1=t,b2=T,b3=true,b4=True,b5=TRUE 1",
       {{"b1", Any(true)},
        {"b2", Any(true)},
        {"b3", Any(true)},
        {"b4", Any(true)},
        {"b5", Any(true)}},
       Time::Unix(0, 1)},
      {"m b1=f,b2=F,b3=false,b4=False,b5=FALSE 1",
       {{"b1", Any(false)},
        {"b2", Any(false)},
        {"b3", Any(false)},
        {"b4", Any(false)},
        {"b5", Any(false)}},
       Time::Unix(0, 1)},
      {"m a=1e3,b=-.5,c=+2,d=0i,e=-0i,f=0u 1",
       {{"a", Any(1000.0)},
        {"b", Any(-0.5)},
        {"c", Any(2.0)},
        {"d", Any(int64_t{0})},
        {"e", Any(int64_t{0})},
        {"f", Any(uint64_t{0})}},
       Time::Unix(0, 1)},
      {"m f=1,f=2 1", {{"f", Any(2.0)}}, Time::Unix(0, 1)},
      {"  m   f=1   7   ", {{"f", Any(1.0)}}, Time::Unix(0, 7)},
      {"m f=1 7\r", {{"f", Any(1.0)}}, Time::Unix(0, 7)},
      {"m s=\"x\"\r", {{"s", Any("x")}}, kNow},
      {"m f=1", {{"f", Any(1.0)}}, kNow},
      {"m f=1 -1", {{"f", Any(1.0)}}, Time::Unix(-1, 999999999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Parsed got = ParseRecord(c.record, Precision::kNanosecond, kNow);
    ASSERT_EQ(Error(), got.err);
    EXPECT_EQ(c.fields, got.point.FieldsView());
    EXPECT_EQ(c.ts, got.point.Timestamp());
  }
}

// Such lines give neither an error nor a point, so a caller has to test the point as well and
// cannot take a missing error for a parsed record. The last text would hold a field and a
// timestamp if the # after its leading spaces did not make it a comment.
TEST(ParseRecord, SkipsBlankAndCommentLines) {
  for (std::string_view r : {"", "   ", "\t", "\r", " \r", "# a comment", "   #x f=1 1"}) {
    SCOPED_TRACE(r);
    const Parsed got = ParseRecord(r, Precision::kNanosecond, kNow);
    EXPECT_EQ(Error(), got.err);
    EXPECT_FALSE(got.point);
  }
}

TEST(ParseRecord, TimestampsInEachPrecision) {
  struct tc {
    Precision precision;
    std::string ts;
    Time want;
  };
  // The number is scaled by its unit: 25000000 minutes times 60 is 1500000000 s, and -2 hours is
  // -7200 s. For -1 ms the result is second -1 plus 999000000 ns. The value -62135596799 lies one
  // second after the zero time, which is refused, so it is the earliest whole second that passes.
  const tc cases[] = {
      {Precision::kNanosecond, "1500000000123456789", Time::Unix(1500000000, 123456789)},
      {Precision::kMicrosecond, "1500000000123456", Time::Unix(1500000000, 123456000)},
      {Precision::kMillisecond, "1500000000123", Time::Unix(1500000000, 123000000)},
      {Precision::kMillisecond, "-1", Time::Unix(-1, 999000000)},
      {Precision::kSecond, "1500000000", Time::Unix(1500000000, 0)},
      // Beyond the nanosecond range of InfluxDB, but a point in time all the same.
      {Precision::kSecond, "10413792000", Time::Unix(10413792000, 0)},
      {Precision::kSecond, "-62135596799", Time::Unix(-62135596799, 0)},
      {Precision::kMinute, "25000000", Time::Unix(1500000000, 0)},
      {Precision::kHour, "-2", Time::Unix(-7200, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    const Parsed got = ParseRecord("m f=1 " + c.ts, c.precision, kNow);
    ASSERT_EQ(Error(), got.err);
    EXPECT_EQ(c.want, got.point.Timestamp());
  }
  // Minutes and hours that would overflow the seconds of a time are out of range, not wrapped.
  for (auto [precision, ts] : {std::pair{Precision::kMinute, "4223371036854775807"},
                               std::pair{Precision::kHour, "-153722867280912931"},
                               std::pair{Precision::kHour, "70389528"}}) {
    // The hour value -153722867280912931 times 3600 would wrap in 64 bits to -3120 s, an
    // ordinary-looking time, so the range has to be checked before multiplying. 70389528 hours
    // does not overflow: it is 253402300800 s, the first second of the year 10000, and that is
    // already out of range.
    SCOPED_TRACE(ts);
    EXPECT_EQ(Sprintf("timestamp %s out of range", ts),
              ParseRecord(Sprintf("m f=1 %s", ts), precision, kNow).err.Message());
  }
  // The parsed names are short forms, and the error text lists the four that it offers; minutes
  // and hours are reached above through the enum instead.
  EXPECT_EQ(Precision::kMicrosecond, ParsePrecision("us").value);
  EXPECT_EQ("invalid precision (u): it must be ns, us, ms or s", ParsePrecision("u").err.Message());
}

TEST(ParseRecord, ErrorsNameWhatIsWrong) {
  struct tc {
    std::string record;
    std::string err;
    // Comes last with a default, so that just the cases about seconds need to name a precision.
    Precision precision = Precision::kNanosecond;
  };
  const tc cases[] = {
      {"cpu", "missing fields"},
      {"cpu ", "missing fields"},
      {",a=b f=1", "missing measurement"},
      {"cpu,host f=1", "missing tag value for tag key \"host\""},
      {"cpu,host= f=1", "missing tag value for tag key \"host\""},
      {"cpu,=a f=1", "missing tag key"},
      {"cpu f", "missing value for field key \"f\""},
      {"cpu f=1,g", "missing value for field key \"g\""},
      {"cpu =1", "missing field key"},
      {"cpu f=", "field key \"f\": missing field value"},
      {"cpu f=1,", "missing fields"},
      {"cpu f=abc", "field key \"f\": invalid field value \"abc\""},
      {"cpu f=1x", "field key \"f\": invalid field value \"1x\""},
      {"cpu f=inf", "field key \"f\": invalid field value \"inf\""},
      {"cpu f=NaN", "field key \"f\": invalid field value \"NaN\""},
      {"cpu f=0x10", "field key \"f\": invalid field value \"0x10\""},
      {"cpu f=-1u", "field key \"f\": invalid field value \"-1u\""},
      {"cpu f=9223372036854775808i",
       "field key \"f\": integer value 9223372036854775808i out of range"},
      {"cpu f=18446744073709551616u",
       "field key \"f\": unsigned value 18446744073709551616u out of range"},
      {"cpu f=1e999", "field key \"f\": float value 1e999 out of range"},
      {"cpu f=\"abc\"x", "unexpected text \"x\" after the point"},
      {"cpu f=1 abc", "invalid timestamp \"abc\""},
      {"cpu f=1 1.5", "invalid timestamp \"1.5\""},
      {"cpu f=1 9223372036854775808", "invalid timestamp \"9223372036854775808\""},
      {"cpu f=1 1 2", "unexpected text \"2\" after the point"},
      {"cpu f=1 253402300800", "timestamp 253402300800 out of range", Precision::kSecond},
      {"cpu f=1 -62135596800", "illegal zero timestamp", Precision::kSecond},
      {"time f=1 1", "invalid name (time): the string \"time\" is prohibited"},
      {"cpu time=1 1", "invalid fields: invalid key (time): the string \"time\" is prohibited"},
      {"cpu,my\\ key=1 f=1 1", "invalid tags: invalid key (my key): invalid character (32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Parsed got = ParseRecord(c.record, c.precision, kNow);
    EXPECT_EQ(c.err, got.err.Message());
    EXPECT_FALSE(got.point);
    // The flag is kept for records that more input could complete. None of these could be, so a
    // caller must not go on reading after them.
    EXPECT_FALSE(got.unterminated);
  }
}

TEST(ParseRecord, StringRunningPastTheRecordIsUnterminated) {
  // An escaped quote does not close the string. In the last text three backslashes stand before
  // the quote: the first two form an escaped backslash and the third escapes the quote, so the
  // value is still open at the end.
  for (std::string_view r : {"cpu s=\"abc", "cpu s=\"abc\\\"", "cpu a=1,s=\"x\\\\\\\""}) {
    SCOPED_TRACE(r);
    const Parsed got = ParseRecord(r, Precision::kNanosecond, kNow);
    EXPECT_TRUE(got.unterminated);
    EXPECT_EQ("unterminated string value of field key \"s\"", got.err.Message());
  }
  // The record continued on the next line is complete.
  const Parsed got = ParseRecord("cpu s=\"abc\ndef\" 1", Precision::kNanosecond, kNow);
  // Find gives a null pointer for an absent key, so the parse has to have succeeded before its
  // result is dereferenced.
  ASSERT_EQ(Error(), got.err);
  EXPECT_EQ(Any("abc\ndef"), *got.point.FieldsView().Find("s"));
}

// Keys in any order make the same sorted maps; of a key written twice the last value wins, for
// tags as for fields, however many keys the record has.
TEST(ParseRecord, KeysInAnyOrderAndRepeatedKeys) {
  // Large enough that inserting keys one at a time, each at the front of a sorted vector, would
  // move millions of entries.
  constexpr int kKeys = 3000;
  std::string record = "m";
  metrics::Tags tags;
  metrics::Fields fields;
  // Written from the highest number down, the worst order for sorted insertion. The zero padding
  // makes byte order equal numeric order: t00009 sorts before t00010, while t9 would sort after
  // t10.
  for (int i = kKeys; i > 0; --i) record += Sprintf(",t%05d=v%d", i, i);
  record += ",t00007=last ";
  for (int i = kKeys; i > 0; --i) record += Sprintf("f%05d=%di,", i, i);
  // The repeated field changes type from integer to string. ParseRecord lets the last one win
  // whatever its type, whereas ParseInfluxDBRecord refuses a field given two types.
  record += "f00009=\"last\" 1";
  // Ascending keys make Set append at the end, so building the expected maps stays cheap.
  for (int i = 1; i <= kKeys; ++i) {
    tags.Set(Sprintf("t%05d", i), i == 7 ? "last" : Sprintf("v%d", i));
    fields.Set(Sprintf("f%05d", i), i == 9 ? Any("last") : Any(int64_t{i}));
  }
  const Parsed got = ParseRecord(record, Precision::kNanosecond, kNow);
  ASSERT_EQ(Error(), got.err);
  EXPECT_EQ(tags, got.point.TagsView());
  EXPECT_EQ(fields, got.point.FieldsView());
  EXPECT_EQ(Time::Unix(0, 1), got.point.Timestamp());
}

// The bound counts tags and fields together as written (repeats included); 0 is no bound.
TEST(ParseRecord, KeysOverTheBoundAreRefused) {
  struct tc {
    std::string record;
    size_t maxKeys;
    bool ok;
  };
  // "m,a=1,b=2,c=3 f=1" fails at its first field, because three tags have used up the bound. Four
  // values for one key a fail too, although a single field would remain. With a bound of 0 the
  // same four fields pass.
  const tc cases[] = {
      {"m,a=1,b=2 c=3", 3, true},
      {"m d=1,c=1,b=1", 3, true},
      {"m,a=1,b=2 c=3,d=4", 3, false},
      {"m a=1,b=2,c=3,d=4", 3, false},
      {"m,a=1,b=2,c=3,d=4 f=1", 3, false},
      {"m,a=1,b=2,c=3 f=1", 3, false},
      {"m a=1,a=2,a=3,a=4", 3, false},
      // Refused before the rest of the record is read: its faults are not reached.
      {"m a=1,b=2,c=3,d=x,", 3, false},
      {"m a=1,b=2,c=3,d=4", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Parsed got = ParseRecord(c.record, Precision::kNanosecond, kNow, c.maxKeys);
    if (c.ok) {
      EXPECT_EQ(Error(), got.err);
      EXPECT_TRUE(got.point);
    } else {
      // The message gives the bound and not the number of keys found, since reading stops at the
      // first key over it.
      EXPECT_EQ(Sprintf("too many keys: over %d", static_cast<uint64_t>(c.maxKeys)),
                got.err.Message());
      EXPECT_FALSE(got.point);
    }
  }
}

// A body splits into records where InfluxDB splits it: a line feed ends a record unless it is
// escaped or inside a quoted field value (a quote in the measurement or tags does not count).
TEST(RecordEnd, SplitsAsInfluxDBReadsLines) {
  struct tc {
    std::string text;
    std::vector<std::string> records;
  };
  // Records keep their line feed, and an empty line is a record of its own. An escaped quote
  // leaves the string open, so the line feed after it is still part of the value. A string that is
  // never closed takes the rest of the text, hence the single record in the last case.
  const tc cases[] = {
      {"a f=1\nb f=2\n", {"a f=1\n", "b f=2\n"}},
      {"a f=1\n\nb f=2", {"a f=1\n", "\n", "b f=2"}},
      {"a s=\"x\ny\" 1\nb f=2", {"a s=\"x\ny\" 1\n", "b f=2"}},
      {"a s=\"x\\\"\ny\"\nb", {"a s=\"x\\\"\ny\"\n", "b"}},
      {"a\"b,t=\"x f=1\nc f=2", {"a\"b,t=\"x f=1\n", "c f=2"}},
      {"a,t=x\\\ny f=1\nc f=2", {"a,t=x\\\ny f=1\n", "c f=2"}},
      {"a s=\"open\nb f=2\n", {"a s=\"open\nb f=2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (size_t at = 0; at < c.text.size();) {
      // RecordEnd gives the offset just past the record's line feed, or the end of the text when
      // there is none. It has to lie beyond at, or this loop would not finish.
      const size_t end = RecordEnd(c.text, at);
      got.push_back(c.text.substr(at, end - at));
      at = end;
    }
    // As each record starts where the one before ended, the pieces joined together are the whole
    // text.
    EXPECT_EQ(c.records, got);
  }
}

TEST(LineReader, GivesEveryLineWithItsNumber) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // More than one read's worth, and a last line without a line feed.
  std::string input;
  for (int i = 1; i <= 20000; ++i) input += Sprintf("line %d\n", i);
  input += "\nlast";
  // Written from a second thread because the input is about 209 kB, more than a pipe usually
  // holds: a write from this thread would block with nobody reading. Closing the write end is what
  // lets the reader see the end of the input.
  Thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      // A write may take just part of what is offered, so the loop goes on from the bytes already
      // accepted.
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader r(fds[0]);
  std::string line;
  int64_t number = 0;
  for (int i = 1; i <= 20000; ++i) {
    // Next returns whether there was a line, and puts its text, without the line feed, and its
    // number, counted from 1, into the two arguments.
    auto [more, err] = r.Next(line, number);
    ASSERT_TRUE(more && !err) << i;
    ASSERT_EQ(Sprintf("line %d", i), line);
    ASSERT_EQ(i, number);
  }
  // An empty line is still a line: the result is true with empty text, and it takes number 20001,
  // so the last line is 20002.
  auto [more, err] = r.Next(line, number);
  EXPECT_TRUE(more);
  EXPECT_EQ("", line);
  EXPECT_TRUE(r.Next(line, number).value);
  EXPECT_EQ("last", line);
  EXPECT_EQ(20002, number);
  EXPECT_FALSE(r.Next(line, number).value);
  // The thread uses input and fds by reference, so it has to finish before they go out of scope.
  writer.Join();
  ::close(fds[0]);
}

// What InfluxDB's rules let through, the writer writes so that InfluxDB stores the same names
// and values: escapes where a separator would end a name, every other backslash as it came, keys
// in order.
TEST(ParseInfluxDBRecord, TheWriterWritesBackWhatWasRead) {
  // The unsigned flag is off unless a case sets it; just the u-suffixed value needs it.
  struct tc {
    std::string line, written;
    bool unsignedValues = false;
  };
  // Names here may hold characters that metrics::IsKeyValid refuses, such as the slash in
  // app.kubernetes.io/name. Keys are ordered by their unescaped bytes, so the field keys with
  // space, quote, comma and equals sign follow 0x20, 0x22, 0x2c, 0x3d. The text may change where
  // the value does not: \d in a string is read as a backslash and d, then written as \\d, and 01i
  // becomes 1i.
  const tc cases[] = {
      {"m,app.kubernetes.io/name=x,a:b=y v=1 1", "m,a:b=y,app.kubernetes.io/name=x v=1 1"},
      {"m\\,x\\ y,t\\=k=x\\=y,u=x\\,y\\ z a\\,b=1,a\\=b=2,a\\\"b=3,a\"c=4,a\\ d=5 1",
       "m\\,x\\ y,t\\=k=x\\=y,u=x\\,y\\ z a\\ d=5,a\\\"b=3,a\\\"c=4,a\\,b=1,a\\=b=2 1"},
      {"m\\\\y,t=x\\\\y,u=x\\y,w=x\\\\\\,y a\\\\b=1 1",
       "m\\\\y,t=x\\\\y,u=x\\y,w=x\\\\\\,y a\\\\b=1 1"},
      {"m,t=a\\\nb v=1 1", "m,t=a\\\nb v=1 1"},
      {"m s=\"a\\\\b\\\"c\\d\",t=\"x\ny\" 1", "m s=\"a\\\\b\\\"c\\\\d\",t=\"x\ny\" 1"},
      {"m v=1.,w=.5,x=-.5e-3,y=01i,z=T -1", "m v=1,w=0.5,x=-0.0005,y=1i,z=true -1"},
      {"m,b=2,a=1 v=1,v=2 1", "m,a=1,b=2 v=2 1"},
      {"m u=18446744073709551615u 1", "m u=18446744073709551615u 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Parsed got =
        ParseInfluxDBRecord(c.line, Precision::kNanosecond, kNow, {0, c.unsignedValues});
    ASSERT_EQ(Error(), got.err);
    EXPECT_EQ(c.written, encode(got.point));
    // Equal text alone would not show that the written form means the same, so it is read again
    // and the two points are compared part by part.
    const Parsed again =
        ParseInfluxDBRecord(c.written, Precision::kNanosecond, kNow, {0, c.unsignedValues});
    ASSERT_EQ(Error(), again.err);
    EXPECT_EQ(got.point.Name(), again.point.Name());
    EXPECT_EQ(got.point.TagsView(), again.point.TagsView());
    EXPECT_EQ(got.point.FieldsView(), again.point.FieldsView());
  }
}

// Short numbers are read without the general parsers: to the same values.
TEST(ParseInfluxDBRecord, NumbersReadAsTheGeneralParsersReadThem) {
  // Holds short numbers next to ones with more digits than 64 bits can take, such as the 24-digit
  // one, so both ways of reading are met. 9007199254740993 is 2^53+1 and has no exact double,
  // which tests rounding.
  for (std::string_view t :
       {"1.", ".5", "-0", "-.5", "0.1", "3.25", "9007199254740993", "123456789012345678901234",
        "0.00000000000000000000001", "1e5", "-1.5E-7", "1234567890123456789012345"}) {
    SCOPED_TRACE(t);
    const Parsed got =
        ParseInfluxDBRecord(Sprintf("m v=%s 1", t), Precision::kNanosecond, kNow, {});
    ASSERT_EQ(Error(), got.err);
    const double want = strconv::ParseFloat(t, 64).value;
    const double v = got.point.FieldsView().Find("v")->Float64();
    EXPECT_EQ(want, v);
    // Negative zero equals zero, so the comparison above would miss a lost sign; the sign bit
    // shows it.
    EXPECT_EQ(std::signbit(want), std::signbit(v));
  }
  // Eighteen nines, either sign, stay inside int64, while nineteen digits may not, so the exact
  // limits are tested as well. Leading zeros are allowed: 007 is 7.
  for (std::string_view t : {"0", "-0", "007", "999999999999999999", "-999999999999999999",
                             "9223372036854775807", "-9223372036854775808"}) {
    SCOPED_TRACE(t);
    const Parsed got =
        ParseInfluxDBRecord(Sprintf("m v=%si 1", t), Precision::kNanosecond, kNow, {});
    ASSERT_EQ(Error(), got.err);
    EXPECT_EQ(strconv::ParseInt(t, 64).value, got.point.FieldsView().Find("v")->Int64());
  }
}

// A line without a timestamp gets the time of receipt in its precision, as InfluxDB truncates
// it; a tag or field InfluxDB drops, and a field given two types, are refused as dropped; the
// bound on keys holds as under quelt-submit's rules.
TEST(ParseInfluxDBRecord, TimesDroppedPointsAndTheKeyBound) {
  const Time now = Time::Unix(1700000123, 456789123);
  // Truncation goes down to the whole unit: 1700000123 s is 23 s past a minute, giving 1700000100,
  // and 923 s past an hour, giving 1699999200.
  const std::pair<Precision, Time> times[] = {
      {Precision::kNanosecond, now},
      {Precision::kMicrosecond, Time::Unix(1700000123, 456789000)},
      {Precision::kMillisecond, Time::Unix(1700000123, 456000000)},
      {Precision::kSecond, Time::Unix(1700000123, 0)},
      {Precision::kMinute, Time::Unix(1700000100, 0)},
      {Precision::kHour, Time::Unix(1699999200, 0)},
  };
  for (const auto& [precision, want] : times) {
    EXPECT_EQ(want, ParseInfluxDBRecord("m v=1", precision, now, {}).point.Timestamp());
  }

  // These lines read as well-formed, yet the point is not kept; dropped tells that apart from bad
  // syntax, with err set in both cases.
  for (const char* line : {"m time=1 1", "m,time=x v=1 1", "m v=1,v=2i 1"}) {
    const Parsed got = ParseInfluxDBRecord(line, Precision::kNanosecond, kNow, {});
    EXPECT_TRUE(got.err) << line;
    EXPECT_TRUE(got.dropped) << line;
  }
  // A value that starts like no number or string is taken for a boolean, hence the message. This
  // is a syntax error, so dropped stays false.
  const Parsed bad = ParseInfluxDBRecord("m v=x 1", Precision::kNanosecond, kNow, {});
  EXPECT_EQ("invalid boolean", bad.err.Message());
  EXPECT_FALSE(bad.dropped);

  const std::pair<const char*, bool> bounded[] = {
      {"m,a=1,b=2 c=3", true},          {"m d=1,c=1,b=1", true},      {"m,a=1,b=2 c=3,d=4", false},
      {"m,a=1,b=2,c=3,d=4 f=1", false}, {"m a=1,a=2,a=3,a=4", false},
  };
  // The 3 in the options is the bound and counts keys as written, so four values of one field a
  // are over it here too.
  for (const auto& [line, ok] : bounded) {
    const Parsed got = ParseInfluxDBRecord(line, Precision::kNanosecond, kNow, {3, false});
    EXPECT_EQ(ok ? "" : "too many keys: over 3", got.err ? got.err.Message() : "") << line;
  }
}

}  // namespace
}  // namespace quelt::lineprotocol
