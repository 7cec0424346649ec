#include "metrics/influxlisten/influxlisten.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      {"ns", "/write?db=metrics", "cpu,host=a v=1.5,n=2i,u=3u,ok=t,s=\"x y\" 1500000000000000001\n",
       "cpu,host=a n=2i,ok=true,s=\"x y\",u=3u,v=1.5 1500000000000000001\n"},
      {"n and no timestamp", "/write?db=metrics&precision=n", "m f=1\r\nm,t=b f=2\n",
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

// A line that does not parse, a tag value holding a line feed and a point the writer cannot
// write are refused in InfluxDB's words; the good lines of the same body are accepted.
TEST(Write, RefusesBadLinesAndKeepsTheGoodOnes) {
  auto log = std::make_shared<logtest::Recorder>();
  Config config;
  config.log = log;
  frontDoor d(std::move(config));
  const std::string body =
      "good f=1 1\n"
      "bad f=\n"
      "lf,t=a\\\nb f=1 2\n"
      "big u=9223372036854775808u 3\n"
      "good f=2 4\n";
  const http::Response r = d.send("POST", "/write?db=metrics", body);
  EXPECT_EQ(400, r.statusCode);
  EXPECT_EQ("application/json", r.header.Get("Content-Type"));
  EXPECT_EQ(
      "{\"error\":\"partial write: unable to parse 'bad f=': field key \\\"f\\\": missing field "
      "value\\nunable to parse 'lf,t=a\\\\\\nb f=1 2': invalid tags: invalid value "
      "(a\\\\\\nb) for key t: must not contain a line break"
      "\\nunable to parse 'big u=9223372036854775808u 3': error converting point format: "
      "unsigned value 9223372036854775808 of field u exceeds the largest integer "
      "9223372036854775807 dropped=1\"}\n",
      r.body);
  EXPECT_EQ("good f=1 1\ngood f=2 4\n", d.sink->lines());
  EXPECT_EQ(3, d.handler->stats().refusedLines.load());
  EXPECT_EQ(
      "0 writes; 2 points; 3 lines refused; answered 400 1, 401 0, 404 0, 405 0, 413 0, 503 0",
      d.handler->stats().String());
  // One log line for the write, the client's text escaped so that it cannot start another.
  ASSERT_EQ(1u, log->Lines().size());
  EXPECT_THAT(log->Lines()[0], ::testing::MatchesRegex(
                                   "Refused 3 line\\(s\\) of a write from 127\\.0\\.0\\.1:[0-9]+; "
                                   "the first: unable to parse 'bad f=': field key \"f\": "
                                   "missing field value"));

  const http::Response esc = d.send("POST", "/write?db=metrics", "m,t=\x1b[31m\xff\\\nevil f=1\n");
  EXPECT_EQ(400, esc.statusCode);
  ASSERT_EQ(2u, log->Lines().size());
  EXPECT_THAT(log->Lines()[1],
              ::testing::EndsWith(
                  "; the first: unable to parse 'm,t=\\x1b[31m\\xff\\\\\\nevil f=1': invalid "
                  "tags: invalid value (\\x1b[31m\\xff\\\\\\nevil) for key t: "
                  "must not contain a line break"));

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
  EXPECT_EQ(5, d.handler->stats().unauthorized.load());
  EXPECT_EQ("m f=1 1\nm f=1 1\nm f=1 1\n", d.sink->lines());
  // The ping stays open, as InfluxDB's does.
  EXPECT_EQ(204, d.send("GET", "/ping").statusCode);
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
  EXPECT_EQ(2, d.handler->stats().tooLarge.load());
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
  EXPECT_EQ(2, d.handler->stats().refused[static_cast<size_t>(http::Refused::kBudget)].load());
  EXPECT_EQ(2, d.handler->stats().unavailable.load());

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
    const std::atomic<int64_t>& byStatus;
  };
  const Stats& st = d.handler->stats();
  const tc cases[] = {
      {"a final coding that is not chunked",
       write + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\nm f=9 9\n", 400,
       http::Refused::kFraming, st.badRequests},
      {"gzip before chunked", write + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       http::Refused::kFraming, st.unsupported},
      {"a body that stops", write + "Content-Length: 100\r\n\r\nm f=9", 408,
       http::Refused::kBodyTimeout, st.timedOut},
      {"a head too large", write + "X-Filler: " + std::string(2000, 'f') + "\r\n\r\n", 431,
       http::Refused::kHeadTooLarge, st.headTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t before = st.refused[static_cast<size_t>(c.reason)].load();
    auto [conn, err] = net::DialTCP(Background(), d.address);
    ASSERT_FALSE(err) << err;
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE(conn->Write(std::span(c.raw.data(), c.raw.size())).err);
    auto [resp, rerr] = http::ReadResponse(*conn, "POST");
    ASSERT_FALSE(rerr) << rerr;
    EXPECT_EQ(c.code, resp.statusCode);
    EXPECT_EQ(before + 1, st.refused[static_cast<size_t>(c.reason)].load());
    EXPECT_EQ(1, c.byStatus.load());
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
    EXPECT_EQ(static_cast<int64_t>(kSliceSize), d.handler->stats().points.load());
    EXPECT_EQ(1, d.handler->stats().unavailable.load());
  }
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
  EXPECT_EQ(1, d.handler->stats().refusedLines.load());
  EXPECT_EQ(1, d.handler->stats().refusedWrites.load());

  const http::Response next = d.send("POST", "/write?db=metrics", "m v=5i 5\n");
  EXPECT_EQ(204, next.statusCode) << next.body;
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
  EXPECT_EQ(1, d.handler->stats().refusedLines.load());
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
    EXPECT_EQ(0, d.handler->stats().writes.load());
    const int64_t points = d.handler->stats().points.load();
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
