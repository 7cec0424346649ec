#include "metrics/influxlisten/influxlisten.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "log/testing/recorder.h"
#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/refusal.h"
#include "platform/base/base64.h"
#include "platform/base/fmt.h"
#include "platform/event/event.h"
#include "platform/grpc/testing/certs.h"
#include "platform/net/tls.h"

namespace quelt::influxlisten {
namespace {

// A ResponseWriter that keeps what the handler answered.
struct answerRecorder final : http::ResponseWriter {
  http::Header header;
  int status = 0;
  std::string body;
  http::Header& Headers() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  Result<size_t> Write(std::span<const char> data) override {
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    return {data.size(), {}};
  }
  Result<http::Hijacked> Hijack() override { return {{}, errors::New("not here")}; }
};

// The answers of door api with status.
int64_t answered(const Stats& st, API api, int status) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == status) return st.door(api).answers[i].load();
  }
  return -1;
}

using ::testing::HasSubstr;

const Time kNow = Time::Unix(1700000000, 5);

// A clock standing at kNow (only Now is used).
class fixedClock final : public Clock {
 public:
  Time Now() override { return kNow; }
  SteadyTime SteadyNow() override { return RealClock().SteadyNow(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime t) override {
    RealClock().WaitUntil(lock, cv, t);
  }
  CallbackRegistration AfterFunc(SteadyTime t, std::function<void()> fn) override {
    return RealClock().AfterFunc(t, std::move(fn));
  }
};

// Keeps the lists it is given, as the writer would write them; refuses lists once refuseAfter
// lists were taken.
class recorder final : public metrics::Interface, public metrics::submitSlicer {
 public:
  Error Submit(const Context& ctx, const metrics::Point& p) override {
    return SubmitSlice(ctx, {p});
  }
  Error SubmitSlice(const Context&, std::vector<metrics::Point> points) override {
    if (before) before();
    std::lock_guard lock(mu_);
    if (lists_ >= refuseAfter) return refusal;
    ++lists_;
    for (const auto& p : points) {
      if (Error err = influxdb::appendPoint(lines_, p, true)) Panic(err.Message());
    }
    return {};
  }
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  int refuseAfter = std::numeric_limits<int>::max();
  // Called first by every SubmitSlice, on the handler's thread (set before serving).
  std::function<void()> before;
  Error refusal = errors::New("spool full");

 private:
  std::mutex mu_;
  int lists_ = 0;
  std::string lines_;
};

std::string gzip(std::string_view data) {
  std::string out;
  if (!influxdb::gzipInto(out, data)) Panic("gzip failed");
  return out;
}

// A front door on a loopback port over a recorder, and a client of it.
class frontDoor {
 public:
  explicit frontDoor(Config config = {}, bool tls = false, ListenOptions o = {}) {
    config.database = "metrics";
    config.endpoint = sink;
    config.clock = &clock;
    if (config.maxBodyBytes == kDefaultMaxBodyBytes) config.maxBodyBytes = 64 << 10;
    handler = std::make_shared<Handler>(std::move(config));
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    if (err) Panic(err.Message());
    address = l->Addr()->String();
    if (tls) {
      auto [cfg, terr] = net::TLSServerConfig::New(grpctest::LocalhostCerts().chainPem,
                                                   grpctest::LocalhostCerts().keyPem, {});
      if (terr) Panic(terr.Message());
      o.tls = [cfg = cfg] { return cfg; };
    }
    auto [s, serr] = Server::Serve(l, handler, o);
    if (serr) Panic(serr.Message());
    server = std::move(s);
  }

  http::Response send(const std::string& method, const std::string& target,
                      const std::string& body = {},
                      std::vector<std::pair<std::string, std::string>> header = {},
                      std::shared_ptr<const net::TLSClientConfig> tls = {}) {
    auto [conn, err] = net::DialTCP(Background(), address);
    if (err) Panic(err.Message());
    if (tls) conn = net::TLSClient(conn, tls, "localhost");
    http::Request req;
    req.method = method;
    req.target = target;
    req.host = "localhost";
    req.body = body;
    for (const auto& [k, v] : header) req.header.Add(k, v);
    if (Error werr = http::WriteRequest(*conn, req)) return {};
    auto [resp, rerr] = http::ReadResponse(*conn, method);
    (void)conn->Close();
    if (rerr) ADD_FAILURE() << rerr;
    return resp;
  }

  fixedClock clock;
  std::shared_ptr<recorder> sink = std::make_shared<recorder>();
  std::shared_ptr<Handler> handler;
  std::string address;
  std::unique_ptr<Server> server;
};

// Every accepted line reaches the endpoint as the point it names: each precision scaled to
// nanoseconds, a line without a timestamp stamped with the time of receipt, the InfluxDB value
// forms, a string value over several lines, CRLF line ends, and a gzip body.
TEST(Write, HandsEveryLineToTheEndpoint) {
  struct tc {
    std::string label, target, body;
    std::string want;
    bool gzipped = false;
  };
  const tc cases[] = {
      {"ns", "/write?db=metrics", "cpu,host=a v=1.5,n=2i,ok=t,s=\"x y\" 1500000000000000001\n",
       "cpu,host=a n=2i,ok=true,s=\"x y\",v=1.5 1500000000000000001\n"},
      {"n and no timestamp", "/write?db=metrics&precision=n", "m f=1\nm,t=b f=2\n",
       "m f=1 1700000000000000005\nm,t=b f=2 1700000000000000005\n"},
      {"u", "/write?db=metrics&precision=u", "m f=1 1500000000000001",
       "m f=1 1500000000000001000\n"},
      {"ms", "/write?db=metrics&precision=ms", "m f=1 1500000000001",
       "m f=1 1500000000001000000\n"},
      {"s", "/write?db=metrics&precision=s", "m f=1 1500000000", "m f=1 1500000000000000000\n"},
      {"m", "/write?db=metrics&precision=m", "m f=1 25000000", "m f=1 1500000000000000000\n"},
      {"h", "/write?db=metrics&precision=h", "m f=1 416666", "m f=1 1499997600000000000\n"},
      {"multi-line string, comments", "/write?db=metrics",
       "# a comment\n\nlog msg=\"two\nlines\" 1\n", "log msg=\"two\nlines\" 1\n"},
      {"gzip", "/write?db=metrics", "g f=1 1\ng f=2 2\n", "g f=1 1\ng f=2 2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    frontDoor d;
    std::vector<std::pair<std::string, std::string>> h;
    if (c.gzipped) h.emplace_back("Content-Encoding", "gzip");
    const http::Response r = d.send("POST", c.target, c.gzipped ? gzip(c.body) : c.body, h);
    EXPECT_EQ(204, r.statusCode) << r.body;
    EXPECT_EQ(kVersion, r.header.Get("X-Influxdb-Version"));
    EXPECT_EQ(c.want, d.sink->lines());
  }
}

// A line that does not parse, one with a carriage return after its timestamp, an unsigned value
// (which InfluxDB 1.x does not take) and a point InfluxDB would drop are refused in InfluxDB's
// words; the good lines of the same body are accepted.
TEST(Write, RefusesBadLinesAndKeepsTheGoodOnes) {
  auto log = std::make_shared<logtest::Recorder>();
  Config config;
  config.log = log;
  frontDoor d(std::move(config));
  const std::string body =
      "good f=1 1\n"
      "bad f=\n"
      "cr f=1 2\r\n"
      "big u=9223372036854775808u 3\n"
      "m time=1 3\n"
      "good f=2 4\n";
  const http::Response r = d.send("POST", "/write?db=metrics", body);
  EXPECT_EQ(400, r.statusCode);
  EXPECT_EQ("application/json", r.header.Get("Content-Type"));
  EXPECT_EQ(
      "{\"error\":\"partial write: unable to parse 'bad f=': missing field value"
      "\\nunable to parse 'cr f=1 2\\r': bad timestamp"
      "\\nunable to parse 'big u=9223372036854775808u 3': invalid number"
      "\\nunable to parse 'm time=1 3': invalid field name: input field \\\"time\\\" on "
      "measurement \\\"m\\\" is invalid dropped=1\"}\n",
      r.body);
  EXPECT_EQ("good f=1 1\ngood f=2 4\n", d.sink->lines());
  EXPECT_EQ(4, d.handler->stats().RefusedLines());
  EXPECT_EQ(
      "0 writes; 2 points; 4 lines refused; answered 400 1, 401 0, 404 0, 405 0, 413 0, 503 0",
      d.handler->stats().String());
  // One log line for the write, the client's text escaped so that it cannot start another.
  ASSERT_EQ(1u, log->Lines().size());
  EXPECT_THAT(log->Lines()[0], ::testing::MatchesRegex(
                                   "Refused 4 line\\(s\\) of a write from 127\\.0\\.0\\.1:[0-9]+; "
                                   "the first: unable to parse 'bad f=': missing field value"));

  const http::Response esc = d.send("POST", "/write?db=metrics", "m,t=\x1b[31m\xff\\\nevil f=\n");
  EXPECT_EQ(400, esc.statusCode);
  ASSERT_EQ(2u, log->Lines().size());
  EXPECT_THAT(log->Lines()[1],
              ::testing::EndsWith(
                  "; the first: unable to parse 'm,t=\\x1b[31m\\xff\\\\\\nevil f=': missing "
                  "field value"));

  // With nothing accepted the answer is not a partial write; the list of lines is bounded.
  std::string many;
  for (size_t i = 0; i < kMaxListedErrors + 5; ++i) many += "x\n";
  const http::Response all = d.send("POST", "/write?db=metrics", many);
  EXPECT_EQ(400, all.statusCode);
  EXPECT_THAT(all.body, ::testing::StartsWith("{\"error\":\"unable to parse 'x': missing fields"));
  EXPECT_THAT(all.body, ::testing::EndsWith("\\nand 5 more lines\"}\n"));
}

// What the head alone decides, before any of the body is read, and the other answers.
TEST(Requests, AreAnsweredAsInfluxDBAnswers) {
  struct tc {
    std::string label, method, target, body;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string want;  // the body
  };
  const tc cases[] = {
      {"ping", "GET", "/ping", "", {}, 204, ""},
      {"ping head", "HEAD", "/ping", "", {}, 204, ""},
      {"no db", "POST", "/write", "m f=1", {}, 400, "{\"error\":\"database is required\"}\n"},
      {"other db",
       "POST",
       "/write?db=other",
       "m f=1",
       {},
       404,
       "{\"error\":\"database not found: \\\"other\\\"\"}\n"},
      {"precision",
       "POST",
       "/write?db=metrics&precision=d",
       "m f=1",
       {},
       400,
       "{\"error\":\"invalid precision \\\"d\\\": it must be n, ns, u, us, ms, s, m or h\"}\n"},
      {"encoding",
       "POST",
       "/write?db=metrics",
       "m f=1",
       {{"Content-Encoding", "br"}},
       400,
       "{\"error\":\"unsupported Content-Encoding \\\"br\\\": it must be gzip or identity\"}\n"},
      {"not gzip",
       "POST",
       "/write?db=metrics",
       "m f=1",
       {{"Content-Encoding", "gzip"}},
       400,
       "{\"error\":\"gzip: incorrect header check\"}\n"},
      {"show databases",
       "GET",
       "/query?q=SHOW+DATABASES",
       "",
       {},
       200,
       "{\"results\":[{\"statement_id\":0,\"series\":[{\"name\":\"databases\",\"columns\":["
       "\"name\"],\"values\":[[\"metrics\"]]}]}]}\n"},
      {"create, form body",
       "POST",
       "/query",
       "q=CREATE+DATABASE+%22metrics%22%3Bshow+databases",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       200,
       "{\"results\":[{\"statement_id\":0},{\"statement_id\":1,\"series\":[{\"name\":"
       "\"databases\",\"columns\":[\"name\"],\"values\":[[\"metrics\"]]}]}]}\n"},
      {"other query",
       "GET",
       "/query?q=CREATE+USER+a+WITH+PASSWORD+%27secret%27",
       "",
       {},
       400,
       "{\"error\":\"unsupported query: only SHOW DATABASES and CREATE DATABASE metrics are "
       "answered here\"}\n"},
      {"no query",
       "GET",
       "/query",
       "",
       {},
       400,
       "{\"error\":\"missing required parameter \\\"q\\\"\"}\n"},
      {"write method",
       "GET",
       "/write?db=metrics",
       "",
       {},
       405,
       "{\"error\":\"method not allowed\"}\n"},
      {"ping method", "POST", "/ping", "x", {}, 405, "{\"error\":\"method not allowed\"}\n"},
      {"path", "GET", "/debug/vars", "", {}, 404, "404 page not found\n"},
  };
  frontDoor d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const http::Response r = d.send(c.method, c.target, c.body, c.header);
    EXPECT_EQ(c.status, r.statusCode);
    EXPECT_EQ(c.want, r.body);
    if (c.status != 404 || !c.want.starts_with("404")) {
      EXPECT_EQ(kVersion, r.header.Get("X-Influxdb-Version"));
      EXPECT_EQ("OSS", r.header.Get("X-Influxdb-Build"));
    }
  }
  EXPECT_EQ("", d.sink->lines());
}

// With authentication on, a token is accepted as the Basic password, as p or as "Token"; every
// other request to write or query is 401 before its body is read.
TEST(Auth, TakesATokenInAnyOfInfluxDBsForms) {
  Config c;
  c.authorize = [](std::string_view t) { return t == "s3cret"; };
  frontDoor d(c);
  struct tc {
    std::string label, target;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  };
  const tc cases[] = {
      {"none", "/write?db=metrics", {}, 401},
      {"wrong p", "/write?db=metrics&u=x&p=nope", {}, 401},
      {"p", "/write?db=metrics&u=x&p=s3cret", {}, 204},
      {"basic", "/write?db=metrics", {{"Authorization", "Basic " + Base64Encode("x:s3cret")}}, 204},
      {"basic wrong",
       "/write?db=metrics",
       {{"Authorization", "Basic " + Base64Encode("s3cret:")}},
       401},
      {"token", "/write?db=metrics", {{"Authorization", "Token s3cret"}}, 204},
      {"bearer is not a form", "/write?db=metrics", {{"Authorization", "Bearer s3cret"}}, 401},
      {"query", "/query?q=SHOW+DATABASES", {}, 401},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.label);
    const http::Response r = d.send("POST", t.target, "m f=1 1", t.header);
    EXPECT_EQ(t.status, r.statusCode);
    if (t.status == 401) {
      EXPECT_EQ("{\"error\":\"authorization failed\"}\n", r.body);
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("s3cret")));
    }
  }
  EXPECT_EQ(4, answered(d.handler->stats(), API::kV1, 401));
  EXPECT_EQ(1, answered(d.handler->stats(), API::kOther, 401));
  EXPECT_EQ("m f=1 1\nm f=1 1\nm f=1 1\n", d.sink->lines());
  // The ping stays open, as InfluxDB's does.
  EXPECT_EQ(204, d.send("GET", "/ping").statusCode);

  // A request that reaches the handler without the server's screen is refused the same way.
  d.sink->clear();
  for (const std::string target :
       {"/write?db=metrics", "/api/v2/write?bucket=metrics", "/api/v1/write"}) {
    SCOPED_TRACE(target);
    http::Request r;
    r.method = "POST";
    r.path = target.substr(0, target.find('?'));
    r.rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    r.header.Set("Content-Encoding", r.path == "/api/v1/write" ? "snappy" : "");
    r.body = "m f=1 1";
    answerRecorder w;
    d.handler->ServeHTTP(w, r);
    EXPECT_EQ(401, w.status);
    EXPECT_THAT(w.body, HasSubstr("authorization failed"));
  }
  EXPECT_EQ("", d.sink->lines());
}

// InfluxDB 2.x's write path: its bucket, precisions and token forms, and its errors in 2.x's
// JSON form. A body with refused lines is a partial write, as on /write.
TEST(V2, WritesAndAnswersAsInfluxDB2) {
  Config c;
  c.authorize = [](std::string_view t) { return t == "s3cret"; };
  frontDoor d(c);
  struct tc {
    std::string label, method, target, body;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string want;  // the body
    std::string stored;
  };
  const std::vector<std::pair<std::string, std::string>> token = {
      {"Authorization", "Token s3cret"}};
  const tc cases[] = {
      {"ns by default", "POST", "/api/v2/write?org=any&bucket=metrics", "m f=1 1\n", token, 204, "",
       "m f=1 1\n"},
      {"db/rp, s", "POST", "/api/v2/write?bucket=metrics/autogen&precision=s", "m f=1 2\n", token,
       204, "", "m f=1 2000000000\n"},
      {"us", "POST", "/api/v2/write?bucket=metrics&precision=us", "m f=1 3", token, 204, "",
       "m f=1 3000\n"},
      {"ms, user:token",
       "POST",
       "/api/v2/write?bucket=metrics&precision=ms",
       "m f=1 4",
       {{"Authorization", "Token admin:s3cret"}},
       204,
       "",
       "m f=1 4000000\n"},
      {"gzip",
       "POST",
       "/api/v2/write?bucket=metrics",
       gzip("g f=1 5\ng f=2 6\n"),
       {{"Authorization", "Token s3cret"}, {"Content-Encoding", "gzip"}},
       204,
       "",
       "g f=1 5\ng f=2 6\n"},
      {"no token",
       "POST",
       "/api/v2/write?bucket=metrics",
       "m f=1 1",
       {},
       401,
       "{\"code\":\"unauthorized\",\"message\":\"authorization failed\"}\n",
       ""},
      {"wrong token",
       "POST",
       "/api/v2/write?bucket=metrics",
       "m f=1 1",
       {{"Authorization", "Token nope:s3cre"}},
       401,
       "{\"code\":\"unauthorized\",\"message\":\"authorization failed\"}\n",
       ""},
      {"unknown bucket", "POST", "/api/v2/write?bucket=other/metrics", "m f=1 1", token, 404,
       "{\"code\":\"not found\",\"message\":\"bucket \\\"other/metrics\\\" not found\"}\n", ""},
      {"a retention policy other than the default", "POST", "/api/v2/write?bucket=metrics/week",
       "m f=1 1", token, 404,
       "{\"code\":\"not found\",\"message\":\"bucket \\\"metrics/week\\\" not found\"}\n", ""},
      {"no bucket", "POST", "/api/v2/write?org=metrics", "m f=1 1", token, 400,
       "{\"code\":\"invalid\",\"message\":\"bucket is required\"}\n", ""},
      {"1.x precision", "POST", "/api/v2/write?bucket=metrics&precision=n", "m f=1 1", token, 400,
       "{\"code\":\"invalid\",\"message\":\"invalid precision \\\"n\\\": it must be ns, us, ms "
       "or s\"}\n",
       ""},
      {"too large", "POST", "/api/v2/write?bucket=metrics", std::string(65 << 10, 'x'), token, 413,
       "{\"code\":\"request too large\",\"message\":\"request body too large: over 65536 "
       "bytes\"}\n",
       ""},
      {"inflated too large",
       "POST",
       "/api/v2/write?bucket=metrics",
       gzip(std::string(65 << 10, '#')),
       {{"Authorization", "Token s3cret"}, {"Content-Encoding", "gzip"}},
       413,
       "{\"code\":\"request too large\",\"message\":\"request body too large: over 65536 bytes "
       "inflated\"}\n",
       ""},
      {"a bad line: a partial write", "POST", "/api/v2/write?bucket=metrics",
       "m f=1 1\nbad\nm f=2 2\n", token, 400,
       "{\"code\":\"invalid\",\"message\":\"partial write: unable to parse 'bad': missing "
       "fields dropped=0\"}\n",
       "m f=1 1\nm f=2 2\n"},
      {"an unsigned value the writer does not write", "POST", "/api/v2/write?bucket=metrics",
       "m f=1 1\nbig u=9223372036854775808u 3\n", token, 400,
       "{\"code\":\"invalid\",\"message\":\"partial write: unable to parse 'big "
       "u=9223372036854775808u 3': invalid number dropped=0\"}\n",
       "m f=1 1\n"},
      {"nothing passes", "POST", "/api/v2/write?bucket=metrics", "bad\n", token, 400,
       "{\"code\":\"invalid\",\"message\":\"unable to parse 'bad': missing fields\"}\n", ""},
      {"method", "GET", "/api/v2/write?bucket=metrics", "", token, 405,
       "{\"code\":\"method not allowed\",\"message\":\"method not allowed\"}\n", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.label);
    d.sink->clear();
    const http::Response r = d.send(t.method, t.target, t.body, t.header);
    EXPECT_EQ(t.status, r.statusCode);
    EXPECT_EQ(t.want, r.body);
    if (!t.want.empty()) {
      EXPECT_EQ("application/json", r.header.Get("Content-Type"));
    }
    EXPECT_EQ(t.stored, d.sink->lines());
  }
  // Counted as the 2.x door's, and nowhere else.
  const Stats& st = d.handler->stats();
  EXPECT_EQ(5, answered(st, API::kV2, 204));
  EXPECT_EQ(2, answered(st, API::kV2, 401));
  EXPECT_EQ(2, answered(st, API::kV2, 404));
  EXPECT_EQ(1, answered(st, API::kV2, 405));
  EXPECT_EQ(5, answered(st, API::kV2, 400));
  EXPECT_EQ(2, answered(st, API::kV2, 413));
  EXPECT_EQ(3, st.door(API::kV2).refusedLines.load());
  EXPECT_EQ(2, st.door(API::kV2).refused[static_cast<size_t>(http::Refused::kBodyTooLarge)].load());
  EXPECT_EQ(0, st.Answered(204) - answered(st, API::kV2, 204));
  EXPECT_EQ(9, st.door(API::kV2).points.load());
}

// A body of several lists with a refused last line: every list before it is handed on, in
// order, and the answer is the partial write. A list the endpoint refuses for room is 503
// "unavailable" with Retry-After.
TEST(V2, TakesWhatPassesOfABodyOfManyLists) {
  frontDoor d;
  std::string body;
  for (size_t i = 0; i < 2 * kSliceSize + 10; ++i) body += Sprintf("m f=%d %d\n", i, i);
  const http::Response bad = d.send("POST", "/api/v2/write?bucket=metrics", body + "m f=\"s\" 9\n");
  EXPECT_EQ(400, bad.statusCode);
  EXPECT_THAT(bad.body,
              ::testing::StartsWith(
                  "{\"code\":\"invalid\",\"message\":\"partial write: unable to parse "
                  "'m f=\\\"s\\\" 9': error converting point format: field type conflict"));
  EXPECT_THAT(bad.body, ::testing::EndsWith(" dropped=1\"}\n"));
  EXPECT_EQ(body, d.sink->lines());
  EXPECT_EQ(static_cast<int64_t>(2 * kSliceSize + 10), d.handler->stats().Points());

  d.sink->refuseAfter = 0;
  d.sink->refusal = metrics::Refuse(metrics::Refused::kQueueFull, "delivery: no room");
  const http::Response full = d.send("POST", "/api/v2/write?bucket=metrics", "m f=1 1\n");
  EXPECT_EQ(503, full.statusCode);
  EXPECT_EQ("{\"code\":\"unavailable\",\"message\":\"queue full: try again later\"}\n", full.body);
  EXPECT_EQ("1", full.header.Get("Retry-After"));
  EXPECT_EQ(1, d.handler->stats().Answered(503));
}

// /health passes while the daemon is ready and fails with the reason while it is not; it asks
// for no token.
TEST(V2, HealthFollowsReadiness) {
  std::mutex mu;
  std::string reason;
  Config c;
  c.authorize = [](std::string_view) { return false; };
  c.readiness = [&] {
    std::lock_guard lock(mu);
    return reason;
  };
  frontDoor d(c);
  const http::Response pass = d.send("GET", "/health");
  EXPECT_EQ(200, pass.statusCode);
  EXPECT_EQ("application/json", pass.header.Get("Content-Type"));
  EXPECT_EQ(
      "{\"name\":\"influxdb\",\"message\":\"ready for queries and writes\",\"status\":\"pass\","
      "\"checks\":[],\"version\":\"1.6.7\"}\n",
      pass.body);
  {
    std::lock_guard lock(mu);
    reason = "the queue holds 60MiB of 64MiB";
  }
  const http::Response fail = d.send("GET", "/health");
  EXPECT_EQ(503, fail.statusCode);
  EXPECT_EQ(
      "{\"name\":\"influxdb\",\"message\":\"the queue holds 60MiB of 64MiB\",\"status\":\"fail\","
      "\"checks\":[],\"version\":\"1.6.7\"}\n",
      fail.body);
  EXPECT_EQ(503, d.send("HEAD", "/health").statusCode);
  const http::Response post = d.send("POST", "/health");
  EXPECT_EQ(405, post.statusCode);
  EXPECT_EQ("GET, HEAD", post.header.Get("Allow"));
}

// A body over the bound is 413, declared or inflated; nothing of it reaches the endpoint.
TEST(Limits, BodyAndInflatedSizeAreBounded) {
  frontDoor d;  // 64 KiB
  std::string big;
  while (big.size() <= (64 << 10)) big += "m f=1 1\n";
  http::Response r = d.send("POST", "/write?db=metrics", big);
  EXPECT_EQ(413, r.statusCode);
  EXPECT_EQ("{\"error\":\"request body too large: over 65536 bytes\"}\n", r.body);
  // A small gzip body that inflates far past the bound.
  const std::string bomb = gzip(std::string(size_t{8} << 20, 'a'));
  ASSERT_LT(bomb.size(), size_t{64} << 10);
  r = d.send("POST", "/write?db=metrics", bomb, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(413, r.statusCode);
  EXPECT_EQ("{\"error\":\"request body too large: over 65536 bytes inflated\"}\n", r.body);
  EXPECT_EQ(2, d.handler->stats().Answered(413));
  EXPECT_EQ("", d.sink->lines());
}

// The bytes all requests hold at once are bounded, as received and as inflated: beyond, 503.
TEST(Limits, BytesInFlightAreBounded) {
  Config c;
  c.maxBytesInFlight = 1000;  // less than one step of inflation
  frontDoor d(c);
  EXPECT_EQ(204, d.send("POST", "/write?db=metrics", "m f=1 1\n").statusCode);
  const http::Response big = d.send("POST", "/write?db=metrics", std::string(1001, '#'));
  EXPECT_EQ(503, big.statusCode);
  const http::Response gz =
      d.send("POST", "/write?db=metrics", gzip("m f=2 2\n"), {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(503, gz.statusCode);
  EXPECT_EQ("{\"error\":\"too many request bodies being inflated at once: try again later\"}\n",
            gz.body);
  EXPECT_EQ("m f=1 1\n", d.sink->lines());
  EXPECT_EQ(2, d.handler->stats().Refused(http::Refused::kBudget));
  EXPECT_EQ(2, d.handler->stats().Answered(503));

  // Room for one step of inflation: each request gives its share back when it is answered.
  c.maxBytesInFlight = 300 << 10;
  frontDoor one(c);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(204, one.send("POST", "/write?db=metrics", gzip("m f=1 1\n"),
                            {{"Content-Encoding", "gzip"}})
                       .statusCode);
  }
}

// What the HTTP server refuses before the handler is answered with its status, counted by
// reason and by status; nothing of it reaches the endpoint.
TEST(Limits, RefusalsBeforeTheHandlerAreCounted) {
  ListenOptions o;
  o.readTimeout = 300 * kMillisecond;
  o.maxHeaderBytes = 1024;
  frontDoor d({}, /*tls=*/false, o);
  const std::string write = "POST /write?db=metrics HTTP/1.1\r\nHost: h\r\n";
  struct tc {
    std::string label, raw;
    int code;
    http::Refused reason;
  };
  const Stats& st = d.handler->stats();
  const tc cases[] = {
      {"a final coding that is not chunked",
       write + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\nm f=9 9\n", 400,
       http::Refused::kFraming},
      {"gzip before chunked", write + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       http::Refused::kFraming},
      {"a body that stops", write + "Content-Length: 100\r\n\r\nm f=9", 408,
       http::Refused::kBodyTimeout},
      {"a head too large", write + "X-Filler: " + std::string(2000, 'f') + "\r\n\r\n", 431,
       http::Refused::kHeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t before = st.Refused(c.reason);
    auto [conn, err] = net::DialTCP(Background(), d.address);
    ASSERT_FALSE(err) << err;
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE(conn->Write(std::span(c.raw.data(), c.raw.size())).err);
    auto [resp, rerr] = http::ReadResponse(*conn, "POST");
    ASSERT_FALSE(rerr) << rerr;
    EXPECT_EQ(c.code, resp.statusCode);
    // The server does not say which door a request it refuses was for.
    EXPECT_EQ(before + 1, st.door(API::kOther).refused[static_cast<size_t>(c.reason)].load());
    EXPECT_EQ(1, answered(st, API::kOther, c.code));
  }
  EXPECT_EQ("", d.sink->lines());
}

// A list the endpoint refuses is 503, with Retry-After when a retry may find room; the lists
// before it stay accepted.
TEST(Write, EndpointRefusalIsUnavailable) {
  using metrics::Refused;
  struct tc {
    std::string label;
    Error refusal;
    std::string body, retryAfter;
  };
  const tc cases[] = {
      {"a plain error", errors::New("spool full"),
       "{\"error\":\"unable to accept the points: spool full\"}\n", ""},
      {"queue full", metrics::Refuse(Refused::kQueueFull, "delivery: no room"),
       "{\"error\":\"queue full: try again later\"}\n", "1"},
      {"spool full", Errorf("fan-out: %w", metrics::Refuse(Refused::kSpoolFull, "spool: full")),
       "{\"error\":\"spool full: try again later\"}\n", "1"},
      {"spool failing", metrics::Refuse(Refused::kSpoolIO, "spool: sync: input/output error"),
       "{\"error\":\"unable to accept the points: spool: sync: input/output error\"}\n", ""},
      {"closed", metrics::Refuse(Refused::kClosed, "attempting to submit to a closed buffer"),
       "{\"error\":\"unable to accept the points: attempting to submit to a closed buffer\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    frontDoor d;
    d.sink->refuseAfter = 1;
    d.sink->refusal = c.refusal;
    std::string body;
    for (size_t i = 0; i < kSliceSize + 10; ++i) body += Sprintf("m f=%d %d\n", i, i);
    const http::Response r = d.send("POST", "/write?db=metrics", body);
    EXPECT_EQ(503, r.statusCode);
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(c.retryAfter, r.header.Get("Retry-After"));
    EXPECT_EQ(static_cast<int64_t>(kSliceSize), d.handler->stats().Points());
    EXPECT_EQ(1, d.handler->stats().Answered(503));
  }
}

std::string varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  return out + static_cast<char>(v);
}

// A remote write body of one series "up" with samples of 1 at 1, 2, ... ms.
std::string remoteWrite(int samples) {
  std::string ts = "\x0a\x0e\x0a\x08__name__\x12\x02up";
  for (int i = 1; i <= samples; ++i) {
    const std::string sample = "\x09" + std::string("\0\0\0\0\0\0\xf0\x3f", 8) + "\x10" + varint(i);
    ts += "\x12" + varint(sample.size()) + sample;
  }
  const std::string raw = "\x0a" + varint(ts.size()) + ts;
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

// Both remote write paths, with the database, the head and the credentials checked as /write
// checks them, and the endpoint's refusals answered so that Prometheus retries them.
TEST(RemoteWrite, IsServedBesideWrite) {
  const std::vector<std::pair<std::string, std::string>> head = {
      {"Content-Encoding", "snappy"},
      {"Content-Type", "application/x-protobuf"},
      {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  struct tc {
    std::string label, method, target;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string body;  // a part of it
  };
  const tc cases[] = {
      {"prometheus path", "POST", "/api/v1/write", head, 204, ""},
      {"influxdb path", "POST", "/api/v1/prom/write?db=metrics", head, 204, ""},
      {"influxdb path without db", "POST", "/api/v1/prom/write", head, 400, "database is required"},
      {"another database", "POST", "/api/v1/write?db=other", head, 404, "database not found"},
      {"GET", "GET", "/api/v1/write", head, 405, "method not allowed"},
      {"not snappy",
       "POST",
       "/api/v1/write",
       {{"Content-Encoding", "gzip"}},
       400,
       "unsupported Content-Encoding"},
      {"remote write 2.0",
       "POST",
       "/api/v1/write",
       {{"Content-Encoding", "snappy"},
        {"Content-Type", "application/x-protobuf;proto=io.prometheus.write.v2.Request"}},
       415,
       "unsupported Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    frontDoor d;
    const http::Response r = d.send(c.method, c.target, remoteWrite(2), c.header);
    EXPECT_EQ(c.status, r.statusCode) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.body));
    EXPECT_EQ(c.status == 204 ? "up value=1 1000000\nup value=1 2000000\n" : "", d.sink->lines());
    EXPECT_EQ(c.status == 204 ? 2 : 0, d.handler->stats().Points());
    EXPECT_EQ(c.status == 204 ? 2 : 0, d.handler->stats().prom.samples.load());
  }

  // The token of /write, in the same forms.
  Config authed;
  authed.authorize = [](std::string_view t) { return t == "s3cret"; };
  frontDoor a(authed);
  EXPECT_EQ(401, a.send("POST", "/api/v1/write", remoteWrite(1), head).statusCode);
  auto withToken = head;
  withToken.emplace_back("Authorization", "Bearer s3cret");
  EXPECT_EQ(401, a.send("POST", "/api/v1/write", remoteWrite(1), withToken).statusCode);
  withToken.back().second = "Basic " + Base64Encode("prometheus:s3cret");
  EXPECT_EQ(204, a.send("POST", "/api/v1/write", remoteWrite(1), withToken).statusCode);

  // A full queue: 503 with Retry-After, the lists before it kept.
  frontDoor full;
  full.sink->refuseAfter = 1;
  full.sink->refusal = metrics::Refuse(metrics::Refused::kQueueFull, "delivery: no room");
  const http::Response r = full.send("POST", "/api/v1/write", remoteWrite(kSliceSize + 10), head);
  EXPECT_EQ(503, r.statusCode);
  EXPECT_EQ("1", r.header.Get("Retry-After"));
  EXPECT_EQ(1, full.handler->stats().Answered(503));
  EXPECT_EQ(static_cast<int64_t>(kSliceSize), full.handler->stats().Points());
  EXPECT_EQ(
      "0 writes; 1000 points; 0 lines refused; answered 400 0, 401 0, 404 0, 405 0, 413 0, "
      "503 1; remote write: 1 requests, 1000 samples, dropped 0 stale and 0 NaN or Inf, refused "
      "0 (0 series)",
      full.handler->stats().String());
}

// A line giving a field another type than an earlier line of the same body is refused alone;
// another body is not compared with it.
TEST(Write, RefusesAFieldGivenTwoTypesInOneBody) {
  frontDoor d;
  const http::Response r =
      d.send("POST", "/write?db=metrics", "m v=1 1\nm v=2i 2\nn v=2i 3\nm v=3 4\n");
  EXPECT_EQ(400, r.statusCode);
  EXPECT_EQ(
      "{\"error\":\"partial write: unable to parse 'm v=2i 2': error converting point format: "
      "field type conflict: input field \\\"v\\\" on measurement \\\"m\\\" is type integer, "
      "already exists as type float dropped=1\"}\n",
      r.body);
  EXPECT_EQ("m v=1 1\nn v=2i 3\nm v=3 4\n", d.sink->lines());
  EXPECT_EQ(1, d.handler->stats().RefusedLines());
  EXPECT_EQ(1, d.handler->stats().Answered(400));

  const http::Response next = d.send("POST", "/write?db=metrics", "m v=5i 5\n");
  EXPECT_EQ(204, next.statusCode) << next.body;
}

// 12u is taken only where the writer writes unsigned values: InfluxDB 1.x refuses it otherwise.
TEST(Write, TakesUnsignedValuesWhenTheWriterWritesThem) {
  Config config;
  config.unsignedSuffix = true;
  frontDoor d(std::move(config));
  const http::Response r =
      d.send("POST", "/write?db=metrics", "m u=3u,v=18446744073709551615u 1\nm w=-1u 2\n");
  EXPECT_EQ(400, r.statusCode);
  EXPECT_THAT(r.body, HasSubstr("unable to parse 'm w=-1u 2': invalid number"));
  EXPECT_EQ("m u=3u,v=18446744073709551615u 1\n", d.sink->lines());
}

// A line of more tags and fields than the bound is refused, named in the answer and counted,
// beside the lines within it.
TEST(Write, RefusesALineOfTooManyKeys) {
  Config c;
  c.maxKeysPerLine = 3;
  frontDoor d(c);
  const http::Response r =
      d.send("POST", "/write?db=metrics", "ok,a=1 b=1,c=1 1\nbig,a=1 b=1,c=1,d=1 2\n");
  EXPECT_EQ(400, r.statusCode);
  EXPECT_EQ(
      "{\"error\":\"partial write: unable to parse 'big,a=1 b=1,c=1,d=1 2': too many keys: over 3 "
      "dropped=0\"}\n",
      r.body);
  EXPECT_EQ("ok,a=1 b=1,c=1 1\n", d.sink->lines());
  EXPECT_EQ(1, d.handler->stats().RefusedLines());
}

// A client that hangs up while its body is being parsed: the lists handed over stay accepted,
// the rest of the body is neither parsed nor handed over, and the write is counted abandoned; over
// plain HTTP and over TLS.
TEST(Write, StopsWhenTheClientGoesAway) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Config c;
    c.maxBodyBytes = 8 << 20;
    frontDoor d(c, tls);
    std::promise<void> arrived, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    d.sink->before = [&] {
      if (!std::exchange(first, false)) return;
      arrived.set_value();
      released.wait();
    };
    std::string body;
    constexpr int kLines = 200 * static_cast<int>(kSliceSize);
    for (int i = 0; i < kLines; ++i) body += Sprintf("m f=%d %d\n", i, i + 1);

    auto [conn, err] = net::DialTCP(Background(), d.address);
    ASSERT_EQ(Error(), err);
    if (tls) {
      conn = net::TLSClient(
          conn, net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem, {}), "localhost");
    }
    http::Request req;
    req.method = "POST";
    req.target = "/write?db=metrics";
    req.host = "localhost";
    req.body = body;
    ASSERT_EQ(Error(), http::WriteRequest(*conn, req));
    // The first list is in the endpoint's hands when the client leaves.
    arrived.get_future().wait();
    ASSERT_EQ(Error(), conn->Close());
    release.set_value();
    // Shutdown waits for the request being answered.
    ASSERT_EQ(Error(), d.server->Shutdown(Background()));

    EXPECT_EQ(1, d.handler->stats().abandoned.load());
    EXPECT_EQ(0, d.handler->stats().Answered(204));
    const int64_t points = d.handler->stats().Points();
    EXPECT_GE(points, static_cast<int64_t>(kSliceSize));
    EXPECT_LT(points, kLines / 2);
    const std::string lines = d.sink->lines();
    EXPECT_EQ(points, std::count(lines.begin(), lines.end(), '\n'));
  }
}

// HTTPS with the server's key pair, for a client that offers no application protocol.
TEST(Server, ServesHTTPS) {
  frontDoor d({}, /*tls=*/true);
  auto trust = net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem, {});
  const http::Response r = d.send("POST", "/write?db=metrics", "m f=1 1", {}, trust);
  EXPECT_EQ(204, r.statusCode);
  EXPECT_EQ("m f=1 1\n", d.sink->lines());
}

// The connection bounds of the options: a TLS handshake or a request head not done within the
// handshake time-out ends the connection; a head over the bound is 431.
TEST(Server, BoundsHandshakesAndHeads) {
  ListenOptions o;
  o.handshakeTimeout = 200 * kMillisecond;
  o.maxHeaderBytes = 1024;
  frontDoor d({}, /*tls=*/true, o);
  auto closedByServer = [&](const std::string& send) {
    auto [c, err] = net::DialTCP(Background(), d.address);
    if (err) return false;
    // Shorter than the default time-out, so that only the option's closes it in time.
    (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(2500));
    if (!send.empty() && c->Write(std::span(send.data(), send.size())).err) return false;
    char b[64];
    auto [n, rerr] = c->Read(b);
    (void)n;
    return errors::Is(rerr, ErrEOF()) || errors::Is(rerr, net::ErrClosed()) ||
           (rerr && !errors::Is(rerr, net::ErrDeadlineExceeded()));
  };
  EXPECT_TRUE(closedByServer(""));              // no ClientHello at all
  EXPECT_TRUE(closedByServer("\x16\x03\x01"));  // a handshake that stops
  auto trust = net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem, {});
  const http::Response big =
      d.send("GET", "/ping", "", {{"X-Filler", std::string(2000, 'f')}}, trust);
  EXPECT_EQ(431, big.statusCode);
  EXPECT_EQ(204, d.send("GET", "/ping", "", {}, trust).statusCode);
}

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// On I/O loops a kept-alive connection holds no thread: once one write has been answered, 999
// more connections, each answered a write and left open, add none; the first still serves.
TEST(Server, IdleConnectionsOnLoopsHoldNoThread) {
  constexpr size_t kConns = 1000;
  auto [files, ferr] = event::RaiseFileLimit();
  ASSERT_FALSE(ferr) << ferr;
  // Each connection costs a descriptor here and two on the client's side.
  if (files < 3 * kConns + 256) GTEST_SKIP() << "open file limit " << files;
  auto [loops, lerr] = event::Group::New(2, "test-io");
  ASSERT_FALSE(lerr) << lerr;
  ListenOptions o;
  o.loops = loops.get();
  o.maxHandlerThreads = 1;
  frontDoor d({}, false, o);
  auto write = [&](net::Conn& c) {
    http::Request req;
    req.method = "POST";
    req.target = "/write?db=metrics";
    req.host = "localhost";
    req.body = "m f=1 1";
    if (http::WriteRequest(c, req)) return 0;
    return http::ReadResponse(c, "POST").value.statusCode;
  };
  std::vector<std::shared_ptr<net::Conn>> conns;
  size_t before = 0;
  for (size_t i = 0; i < kConns; ++i) {
    auto [c, err] = net::DialTCP(Background(), d.address);
    ASSERT_FALSE(err) << err;
    (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(204, write(*c)) << "connection " << i;
    conns.push_back(c);
    if (i == 0) before = threadCount();
  }
  EXPECT_LE(threadCount(), before);
  EXPECT_EQ(204, write(*conns.front()));
  const std::string lines = d.sink->lines();
  EXPECT_EQ(kConns + 1, static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')));
}

}  // namespace
}  // namespace quelt::influxlisten
