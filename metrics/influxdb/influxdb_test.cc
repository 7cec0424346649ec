// Against a real InfluxDB 1.x: the instances of the CTest fixtures (see cmake/influxdb.cmake).
#include "metrics/influxdb/influxdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/influxdb/writable.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"

namespace quelt::influxdb {
namespace {

using influxdbtest::Instance;
using influxdbtest::Json;
using metrics::Point;

// The time is ns nanoseconds after the Unix epoch, so tests can give points small, distinct times
// and predict the order in which they read back.
Point point(std::string name, metrics::Fields fields, metrics::Tags tags, int64_t ns) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, Time::Unix(0, ns));
  EXPECT_FALSE(err) << err;
  return p;
}

class RealInfluxDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [inst, err] = influxdbtest::Server(false);
    ASSERT_FALSE(err) << err;
    server_ = inst;
    // A database of its own for every test, so that tests of other programs that share the
    // instance do not meet these points.
    db_ = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run on the same instance left, since the name depends only on the
    // test. InfluxDB accepts the drop of a database that does not exist, so a first run passes
    // too.
    ASSERT_FALSE(influxdbtest::Query(server_, "", "DROP DATABASE " + db_).err);
    ASSERT_FALSE(influxdbtest::CreateDatabase(server_, db_));
  }

  // An endpoint on this test's database, with extra placed after the host and port.
  std::shared_ptr<Endpoint> client(Options extra = {}) {
    Options options{Host(server_.host), Port(server_.port)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto [c, err] = NewEndpoint(db_, options);
    EXPECT_FALSE(err) << err;
    return c;
  }

  // Runs q in this test's database. A failed query is recorded but does not stop the test, so
  // callers check the number of rows before they index into them.
  influxdbtest::Series select(const std::string& q) {
    auto [series, err] = influxdbtest::QuerySeries(server_, db_, q);
    EXPECT_FALSE(err) << err;
    return series;
  }

  Instance server_;
  std::string db_;
};

// Writes one point with a field of each kind and compares both the type InfluxDB gave it and the
// value it returns. The prefixes a_ to q_ keep the table in name order, the order of both replies,
// so case i matches row i of the types and column i + 1 of the values. The unsigned cases stop at
// 9223372036854775807, the largest signed integer, and read back as integer because the default
// client does not use the unsigned form.
TEST_F(RealInfluxDB, EveryFieldKindReadsBackWithItsValueAndType) {
  // A constant, because C++ has no literal for this value: -9223372036854775808 is a minus applied
  // to a number too large for int64_t.
  constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string key;
    Any value;
    std::string type;
    std::string read;  // the value in the JSON reply
  } cases[] = {
      {"a_int", Int(kMinInt), "integer", "-9223372036854775808"},
      {"b_int8", int8_t{-128}, "integer", "-128"},
      {"c_int16", int16_t{-32768}, "integer", "-32768"},
      {"d_int32", int32_t{2147483647}, "integer", "2147483647"},
      {"e_int64", int64_t{9223372036854775807}, "integer", "9223372036854775807"},
      {"f_uint", Uint(9223372036854775807u), "integer", "9223372036854775807"},
      {"g_uint8", uint8_t{255}, "integer", "255"},
      {"h_uint16", uint16_t{65535}, "integer", "65535"},
      {"i_uint32", uint32_t{4294967295u}, "integer", "4294967295"},
      {"j_uint64", uint64_t{9223372036854775807u}, "integer", "9223372036854775807"},
      {"k_bool", true, "boolean", "true"},
      {"l_float", 0.1, "float", "0.1"},
      {"m_float_integral", 3.0, "float", "3"},
      {"n_float_big", 1e300, "float", "1e+300"},
      {"o_string", std::string("x \"y\" \\z"), "string", "\"x \\\"y\\\" \\\\z\""},
      {"p_time", Date(2020, 5, 1, 10, 0, 0, 500000000), "string",
       "\"2020-05-01 10:00:00.5 +0000 UTC\""},
      {"q_duration", Duration(90 * kSecond), "string", "\"1m30s\""},
  };
  metrics::Fields fields;
  for (const Case& c : cases) fields.Set(c.key, c.value);
  ASSERT_FALSE(client()->Submit(Background(), point("kinds", fields, {{"z_host", "a"}}, 1000)));

  auto types = select("SHOW FIELD KEYS FROM kinds");
  auto values = select("SELECT * FROM kinds");
  ASSERT_EQ(1u, values.values.size());
  // This and the check before it stop the test early, so the indexing in the loop stays in range.
  ASSERT_EQ(std::size(cases), types.values.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.key, types.values[i][0].text);
    EXPECT_EQ(c.type, types.values[i][1].text);
    // Columns: time, then fields and tags by name (the tag z_host last).
    EXPECT_EQ(c.key, values.columns[i + 1]);
    // Dump gives the JSON text, which keeps a string's quotes and escapes and so tells the string
    // "3" from the number 3.
    EXPECT_EQ(c.read, values.values[0][i + 1].Dump());
  }
  // The point was written at 1000 ns and comes back as 1000, so no precision is lost on the way.
  EXPECT_EQ("1000", values.values[0][0].Dump());
}

// Tag values and string fields follow different escaping rules in line protocol: spaces, commas
// and equals signs matter in a tag, quotes and backslashes in a string. Each list therefore goes
// to a measurement of its own and is compared value by value.
TEST_F(RealInfluxDB, EscapedTagValuesAndTextsReadBackAsWritten) {
  const std::vector<std::string> tagValues = {
      " space",
      "in the middle",
      "end ",
      ",comma",
      "a,b",
      "end,",
      "=equals",
      "a=b",
      "end=",
      "\"quote",
      "a\"b",
      "end\"",
      "\\backslash",
      "a\\b",
      // A backslash before a character that is escaped: both stay as they were.
      "a\\,b",
      "a\\ b",
      "a\\=b",
      " ,=\"\\ mixed\\\\ \"=, ",
  };
  const std::vector<std::string> texts = {
      "\"quoted\"",   "in \"the\" middle", "back\\slash\\", "\\", "\\\"",
      "two\nlines\n", "\nstart",           "tab\tand\r\n",  "",
  };
  std::vector<Point> points;
  // Runs on through both lists: the 18 tag values get times 1 to 18 and the 9 texts 19 to 27.
  // InfluxDB returns rows in time order, so row i belongs to entry i of its list.
  int64_t t = 0;
  for (const std::string& v : tagValues) {
    ++t;
    // The field n is needed for the query below as well: InfluxQL returns no rows for a SELECT
    // that names only tags.
    points.push_back(point("tags", {{"n", int64_t{t}}}, {{"t", v}}, t));
  }
  for (const std::string& s : texts) {
    points.push_back(point("texts", {{"s", s}}, {}, ++t));
  }
  ASSERT_FALSE(client()->SubmitSlice(Background(), points));

  auto tags = select("SELECT n, t FROM tags");
  ASSERT_EQ(tagValues.size(), tags.values.size());
  for (size_t i = 0; i < tagValues.size(); ++i) {
    // Column 0 is the time, 1 is n and 2 is the tag t.
    EXPECT_EQ(tagValues[i], tags.values[i][2].text) << tags.values[i][2].Dump();
  }
  auto got = select("SELECT s FROM texts");
  ASSERT_EQ(texts.size(), got.values.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], got.values[i][1].text) << got.values[i][1].Dump();
  }
}

TEST_F(RealInfluxDB, ARefusedWriteGivesTheServersBody) {
  auto c = client();
  // The first point makes v a float. The second, one nanosecond later, falls in the same shard,
  // where InfluxDB holds a field to one type, so its integer is refused.
  ASSERT_FALSE(c->Submit(Background(), point("conflict", {{"v", 1.5}}, {}, 1)));
  Error err = c->Submit(Background(), point("conflict", {{"v", int64_t{2}}}, {}, 2));
  // The message is the reply's body as it came, with the JSON around the text and the newline at
  // its end; ErrorText is not applied to writes.
  EXPECT_EQ(
      "{\"error\":\"partial write: field type conflict: input field \\\"v\\\" on measurement "
      "\\\"conflict\\\" is type integer, already exists as type float dropped=1\"}\n",
      err.Message());

  // This server has no unsigned integers: the unsigned form is refused, which is why it is off
  // unless asked for.
  err =
      client({UnsignedSuffix(true)})->Submit(Background(), point("u", {{"u", uint64_t{7}}}, {}, 1));
  EXPECT_EQ("{\"error\":\"unable to parse 'u u=7u 1': invalid number\"}\n", err.Message());
  // The same point through the default client is stored, which shows that the suffix alone caused
  // the refusal.
  ASSERT_FALSE(c->Submit(Background(), point("u", {{"u", uint64_t{7}}}, {}, 1)));
  EXPECT_EQ("7", select("SELECT u FROM u").values.at(0).at(1).Dump());
}

TEST_F(RealInfluxDB, TheCheckKeepsBadPointsOutOfTheBatch) {
  // In front of the writer, the check passes the points before an unwritable one and fails the
  // submission at it; the writer then never meets it.
  auto c = client();
  auto checked = CheckWritable(c);
  // 1 << 63 is 9223372036854775808, one more than the largest int64_t, so the value cannot be
  // written as an integer field.
  const Point big = point("checked", {{"u", uint64_t{1} << 63}}, {}, 3);
  Error err = metrics::SubmitSlice(
      Background(), checked,
      {point("checked", {{"u", uint64_t{1}}}, {}, 1), point("checked", {{"u", uint64_t{2}}}, {}, 2),
       big, point("checked", {{"u", uint64_t{4}}}, {}, 4)});
  EXPECT_EQ(
      "error converting point format: unsigned value 9223372036854775808 of field u exceeds the "
      "largest integer 9223372036854775807",
      err.Message());
  // Times 1 and 2 come before the bad point and are stored. Time 4 comes after it and is missing,
  // although it could have been written on its own.
  auto got = select("SELECT u FROM checked");
  ASSERT_EQ(2u, got.values.size());
  EXPECT_EQ("1", got.values[0][1].Dump());
  EXPECT_EQ("2", got.values[1][1].Dump());
}

// A suite name of its own, because GoogleTest does not let TEST and TEST_F share one. These tests
// use the instance that requires credentials, and its existing database metrics.
TEST(RealInfluxDBAuth, UserAndPassword) {
  auto [server, err] = influxdbtest::Server(true);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(server.username.empty());
  const Point p = point("auth", {{"v", 1.0}}, {}, 1);
  auto submit = [&, &server = server](Options extra) {
    Options options{Host(server.host), Port(server.port)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto [c, cerr] = NewEndpoint("metrics", options);
    EXPECT_FALSE(cerr) << cerr;
    return c->Submit(Background(), p);
  };
  EXPECT_FALSE(submit({Username(server.username), Password(server.password)}));
  EXPECT_EQ("{\"error\":\"authorization failed\"}\n",
            submit({Username(server.username), Password("wrong")}).Message());
  // Without a user name no Authorization header is sent, so the server sees no credentials at all
  // and answers differently than to a wrong password.
  EXPECT_EQ("{\"error\":\"unable to parse authentication credentials\"}\n",
            submit({Password(server.password)}).Message());
  auto [series, qerr] = influxdbtest::QuerySeries(server, "metrics", "SELECT v FROM auth");
  ASSERT_FALSE(qerr) << qerr;
  // The point has a fixed series and time, and InfluxDB overwrites a point that matches in both,
  // so the count stays 1 when the test runs again on the same instance.
  EXPECT_EQ(1u, series.values.size());
}

TEST_F(RealInfluxDB, PingAndDatabases) {
  // The first client() is the fixture's and makes an Endpoint; the second reaches the Client
  // beneath it, which has Ping and Databases.
  auto [version, err] = client()->client().Ping(Background());
  ASSERT_FALSE(err) << err;
  EXPECT_EQ("1.", version.substr(0, 2));
  auto [names, derr] = client()->client().Databases(Background());
  ASSERT_FALSE(derr) << derr;
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), db_));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "metrics"));

  // Nobody listening: a temporary transport failure of status 0.
  auto [closed, cerr] = New(db_, {Host("127.0.0.1"), Port(1)});
  // New succeeds with no server there, since it sends nothing; the failure first shows in Ping.
  ASSERT_FALSE(cerr) << cerr;
  auto [none, perr] = closed->Ping(Background());
  const auto* w = errors::As<WriteError>(perr);
  ASSERT_NE(nullptr, w) << perr;
  EXPECT_EQ(0, w->Status());
  EXPECT_TRUE(w->Temporary());
  // Only the part before libcurl's own text is compared, as that text may differ between builds.
  EXPECT_TRUE(perr.Message().starts_with("Get \"http://127.0.0.1:1/ping\": ")) << perr;
}

TEST(RealInfluxDBAuth, DatabasesRefusesBadCredentials) {
  auto [server, err] = influxdbtest::Server(true);
  ASSERT_FALSE(err) << err;
  // Each call makes a new client, so one call's credentials cannot carry over to the next.
  auto databases = [&, &server = server](Options extra) {
    Options options{Host(server.host), Port(server.port)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto [c, cerr] = New("metrics", options);
    EXPECT_FALSE(cerr) << cerr;
    EXPECT_FALSE(c->Ping(Background()).err);  // /ping needs no credentials
    return c->Databases(Background());
  };
  auto [names, ok] = databases({Username(server.username), Password(server.password)});
  ASSERT_FALSE(ok) << ok;
  // The whole list is compared, so the test relies on this instance holding no database but
  // metrics.
  EXPECT_EQ(std::vector<std::string>{"metrics"}, names);
  auto [none, bad] = databases({Username(server.username), Password("wrong")});
  const auto* w = errors::As<WriteError>(bad);
  ASSERT_NE(nullptr, w) << bad;
  EXPECT_EQ(401, w->Status());
  // Databases goes through replyError, so the text is taken out of the JSON; a write refused for
  // the same reason gives the whole body, as UserAndPassword expects.
  EXPECT_EQ("authorization failed", bad.Message());
}

}  // namespace
}  // namespace quelt::influxdb
