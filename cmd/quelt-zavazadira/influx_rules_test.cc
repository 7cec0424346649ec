// The daemon's /write against InfluxDB's own: each line of a table is posted straight to a real
// InfluxDB and through the daemon into another database of the same InfluxDB; both answer with
// the same status (and reason), and once the daemon has delivered, both databases hold the same
// measurements, series, tag and field keys and rows.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"

namespace quelt::daemon {
namespace {

influxdbtest::Instance influx() {
  auto [inst, err] = influxdbtest::Server();
  if (err) Panic(err.Message());
  return inst;
}

std::string dbName(const char* what) {
  return Sprintf("rules_%s_%d_%d", what, static_cast<int>(::getpid()),
                 static_cast<int>(Time::Now().UnixNano() % 1000000));
}

// The reason InfluxDB gives for a refused line or point: what follows "unable to parse '...': "
// or "partial write: " (up to " dropped=").
std::string reason(const std::string& body) {
  auto [json, err] = influxdbtest::ParseJson(body);
  if (err) return body;
  std::string text = json["error"].text;
  if (const size_t p = text.find("': ");
      text.rfind("unable to parse '", 0) == 0 && p != std::string::npos) {
    text = text.substr(p + 3);
  } else if (text.rfind("partial write: ", 0) == 0) {
    text = text.substr(15);
  }
  if (const size_t d = text.rfind(" dropped="); d != std::string::npos) text.resize(d);
  return text;
}

// Everything a database holds, one query's answer per line.
std::string dump(const influxdbtest::Instance& server, const std::string& db) {
  std::string out;
  for (const char* q : {"SHOW MEASUREMENTS", "SHOW SERIES", "SHOW TAG KEYS", "SHOW FIELD KEYS",
                        "SELECT * FROM /.*/"}) {
    auto [reply, err] = influxdbtest::Query(server, db, q);
    out += std::string(q) + ": " + (err ? err.Message() : reply) + "\n";
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
  return s;
}

struct row {
  std::string line;        // "{m}" stands for the row's own measurement prefix
  int status;              // what InfluxDB answers (checked too, so that the table stays true)
  std::string query = {};  // more of the query string
  int daemonStatus = 0;    // where the daemon answers otherwise (0: as InfluxDB)
};

TEST(WriteRules, TheDaemonTakesAndRefusesWhatInfluxDBDoes) {
  // Each row has measurements of its own (r<N>...), so that no row's field types meet another's.
  const std::vector<row> rows = {
      // tags given twice, in order or not
      {"{m},t=1,t=2 v=1 1000", 400},
      {"{m},t=2,a=1,t=1 v=1 1000", 400},
      {"{m},b=2,a=1 v=1 1000", 204},
      // names of any characters, escaped or not
      {"{m},a\\ b=1 v=1 1000", 204},
      {"{m} a\\ b=1 1000", 204},
      {"{m},app.kubernetes.io/name=x,a:b=y v=1 1000", 204},
      {"{m}\\,x v=1 1000", 204},
      {"{m}\\ x v=1 1000", 204},
      {"{m},t\\=k=x\\=y,u=x\\,y v=1 1000", 204},
      {"{m} a\\,b=1,a\\=b=2,a\\\"b=3,a\"c=4 1000", 204},
      {"{m},t=x\\\\y,u=x\\\\\\,y v=1 1000", 204},
      {"{m}\\\\y v=1 1000", 204},
      {"\\{m} v=1 1000", 204},
      {"{m},t=\xc3\xa9 \xc3\xa9=1 1000", 204},
      {"{m},t==b v=1 1000", 204},
      {"{m},t=a=b v=1 1000", 400},
      {"{m},t=x\\\\ v=1 1000", 400},
      {"{m}\\ v=1 1000", 400},
      {"time v=1 1000", 204},
      {"{m},time=x v=1 1000", 400},
      {"{m} time=1 1000", 400},
      // long names and values
      {"{m}," + std::string(300, 't') + "=" + std::string(300, 'x') + " v=1 1000", 204},
      {"{m} s=\"" + std::string(40000, 'y') + "\" 1000", 204},
      // values
      {"{m} v=1u 1000", 400},
      {"{m} v=1i,w=-1,x=1.,y=.5,z=-.5e-3 1000", 204},
      {"{m} v=1E+5,w=01i,x=-0i,y=-9223372036854775808i 1000", 204},
      {"{m} v=+1 1000", 400},
      {"{m} v=NaN 1000", 400},
      {"{m} v=1e400 1000", 400},
      {"{m} v=1e 1000", 400},
      {"{m} v=1_0 1000", 400},
      {"{m} v=9223372036854775808i 1000", 400},
      {"{m} v=t,w=True,x=FALSE,y=f,z=F 1000", 204},
      {"{m} v=tRUE 1000", 400},
      {"{m} s=\"\",t=\"a\\\\b\\\"c\\d\" 1000", 204},
      {"{m} s=\"a\nb\" 1000", 204},
      {"{m} v=1,v=2 1000", 204},
      {"{m} v=1,v=2i 1000", 400},
      {"{m},a=1 b=1,a=2 1000", 204},
      // the field section's form
      {"{m} v=1, w=2 1000", 400},
      {"{m} v=1,,w=2 1000", 400},
      {"{m} ,v=1 1000", 400},
      {"{m} =1 1000", 400},
      {"{m} v==1 1000", 400},
      {"{m} v= 1000", 400},
      {"{m} ", 400},
      {"{m}", 400},
      {",t=1 v=1 1000", 400},
      {"{m}, v=1 1000", 400},
      {"{m},=x v=1 1000", 400},
      {"{m},t= v=1 1000", 400},
      {"{m} a\\\\=1 1000", 400},
      // blanks, carriage returns, tabs and timestamps
      {"{m}  v=1  1000 ", 204},
      {"\t {m} v=1 1000", 204},
      {"{m} v=1 1000\r", 400},
      {"{m} v=1\r", 400},
      {"{m} v=1 1000\t", 400},
      {"{m} v=1\t1000", 400},
      {"{m} v=1 1000 x", 400},
      {"{m} v=1 -1000", 204},
      {"{m} v=1 1.5", 400},
      {"{m} v=1 +1000", 400},
      {"{m} v=1 -", 400},
      {"{m} v=1 9223372036854775807", 400},
      {"{m} v=1 1000\n\r\n{m} v=2 2000", 400},
      {"{m} v=1 1000\n  \n#c\n  # d\n{m} v=2 2000", 204},
      // timestamps in each precision, and beyond InfluxDB's range once scaled
      {"{m} v=1 1500000000", 204, "&precision=s"},
      {"{m} v=1 1500000000123", 204, "&precision=ms"},
      {"{m} v=1 1500000000123456", 204, "&precision=u"},
      {"{m} v=1 25000000", 204, "&precision=m"},
      {"{m} v=1 416666", 204, "&precision=h"},
      {"{m} v=1 9223372037", 400, "&precision=s"},
      {"{m} v=1 -2562048", 400, "&precision=h"},
      // consistency levels, which a single server accepts and ignores; retention policies:
      // the database's default one by its name, and one InfluxDB does not know, for which it
      // answers 500 (a retry cannot mend it: the daemon answers 400). Nothing of a refused
      // body is stored.
      {"{m} v=1 1000", 204, "&consistency=one"},
      {"{m} v=1 1000", 204, "&consistency=ANY"},
      {"{m} v=1 1000", 204, "&consistency=quorum&rp="},
      {"{m} v=1 1000", 204, "&consistency=all&rp=autogen"},
      {"{m} v=1 1000", 400, "&consistency=bogus"},
      {"{m} v=1 1000\n{m} v=", 400, "&consistency=bogus"},
      {"{m} v=1 1000", 500, "&rp=nosuch", 400},
      {"{m} v=1 1000\n{m} v=", 500, "&rp=nosuch", 400},
  };

  const influxdbtest::Instance server = influx();
  const std::string direct = dbName("direct"), through = dbName("daemon");
  ASSERT_FALSE(influxdbtest::CreateDatabase(server, direct));
  ASSERT_FALSE(influxdbtest::CreateDatabase(server, through));
  daemontest::TempDir dir;
  auto d = std::make_unique<daemontest::Process>(
      QUELT_DAEMON_BINARY,
      std::vector<std::string>{"-address", "localhost:0", "-influxdb-address",
                               Sprintf("127.0.0.1:%d", server.port), "-influxdb-database", through,
                               "-influxdb-listen-address", "127.0.0.1:0",
                               "-influxdb-listen-plaintext", "-flush-interval", "50ms",
                               "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
  daemontest::Doors doors = d->WaitDoors(dir.Path() + "/doors");
  influxdbtest::Instance api;
  api.port = daemontest::PortOf(doors["influxdb-listen-address"]);
  ASSERT_NE(0, api.port) << d->Stderr();

  std::vector<size_t> refused;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string body = replaceAll(rows[i].line, "{m}", Sprintf("r%d", i));
    auto [want, werr] = influxdbtest::Request(server, "POST", "/write?db=" + direct + rows[i].query,
                                              body, "text/plain");
    auto [got, gerr] = influxdbtest::Request(api, "POST", "/write?db=" + through + rows[i].query,
                                             body, "text/plain");
    ASSERT_FALSE(werr) << werr.Message();
    ASSERT_FALSE(gerr) << gerr.Message();
    SCOPED_TRACE(Sprintf("row %d: %q", i, body.substr(0, 200)));
    EXPECT_EQ(rows[i].status, want.status) << want.body;
    EXPECT_EQ(rows[i].daemonStatus ? rows[i].daemonStatus : want.status, got.status)
        << "InfluxDB: " << want.body << "daemon: " << got.body;
    if (want.status >= 400) {
      refused.push_back(i);
      EXPECT_EQ(reason(want.body), reason(got.body)) << got.body;
    }
  }

  // The daemon delivers everything it holds before it exits.
  d->Signal(SIGINT);
  EXPECT_EQ(0, d->ExitStatus()) << d->Stderr();
  // Of a point it refuses, InfluxDB may keep an empty series or a field key without values
  // (a field named "time", a field of two types); the daemon keeps nothing of it.
  for (size_t i : refused) {
    for (const std::string& db : {direct, through}) {
      (void)influxdbtest::Query(server, db, Sprintf("DROP MEASUREMENT \"r%d\"", i));
    }
  }
  EXPECT_EQ(dump(server, direct), dump(server, through));
}

// Lines that InfluxDB takes but stores otherwise than they were written: the daemon refuses
// them rather than write what nobody sent.
TEST(WriteRules, RefusesWhatInfluxDBWouldStoreAsSomethingElse) {
  const influxdbtest::Instance server = influx();
  const std::string through = dbName("odd");
  ASSERT_FALSE(influxdbtest::CreateDatabase(server, through));
  daemontest::TempDir dir;
  daemontest::Process d(QUELT_DAEMON_BINARY,
                        {"-address", "localhost:0", "-influxdb-address",
                         Sprintf("127.0.0.1:%d", server.port), "-influxdb-database", through,
                         "-influxdb-listen-address", "127.0.0.1:0", "-influxdb-listen-plaintext",
                         "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
  daemontest::Doors doors = d.WaitDoors(dir.Path() + "/doors");
  influxdbtest::Instance api;
  api.port = daemontest::PortOf(doors["influxdb-listen-address"]);
  struct odd {
    const char* line;
    const char* why;
  };
  // InfluxDB stores "a\"" for the first, a series without fields for the next two, and answers
  // the last with 204 under the key "a\=1,b".
  for (const odd& o : {odd{"m s=\"a\"b 1000", "text after the closing quote"},
                       odd{"m\\\\,x v=1 1000", "a backslash before the escaped separator"},
                       odd{"m\\\\ x v=1 1000", "a backslash before the escaped separator"},
                       odd{"m a\\\\=1,b=2 1000", "invalid value: field-key="}}) {
    auto [got, err] = influxdbtest::Request(api, "POST", "/write?db=" + through, o.line);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(400, got.status) << o.line;
    EXPECT_NE(std::string::npos, got.body.find(o.why)) << o.line << ": " << got.body;
  }
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
}

}  // namespace
}  // namespace quelt::daemon
