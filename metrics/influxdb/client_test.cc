#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxdb/testing/fake_server.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/url/url.h"

namespace quelt::influxdb {
namespace {

using metrics::Point;

Point point(std::string name, metrics::Fields fields, metrics::Tags tags = {}) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, Time::Unix(1, 0));
  EXPECT_FALSE(err) << err;
  return p;
}

// A listening socket on a free loopback port.
class listener {
 public:
  listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
  }
  listener(const listener&) = delete;
  ~listener() { close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using fakeServer = influxdbtest::FakeServer;

std::shared_ptr<Endpoint> newClient(int port, Options extra = {}) {
  Options options{Host("127.0.0.1"), Port(port)};
  options.insert(options.end(), extra.begin(), extra.end());
  auto [c, err] = NewEndpoint("metrics", options);
  EXPECT_FALSE(err) << err;
  return c;
}

const char kTarget[] = "/write?consistency=&db=metrics&precision=ns&rp=";

TEST(New, ErrorsAndTheBaseAddress) {
  EXPECT_EQ("the InfluxDB database name must not be empty", New("", {Port(0)}).err.Message());
  EXPECT_EQ("the port number (0) must be in the range 1-65535", New("db", {Port(0)}).err.Message());
  EXPECT_EQ("the port number (65536) must be in the range 1-65535",
            New("db", {Port(1), Port(65536)}).err.Message());
  EXPECT_EQ("the port number (-1) must be in the range 1-65535",
            New("db", {Port(-1)}).err.Message());

  Error err = New("db", {Host("bad host")}).err;
  EXPECT_EQ(
      "unable to create new client connection to InfluxDB: parse \"http://bad host:8086\": "
      "invalid character \" \" in host name",
      err.Message());
  EXPECT_NE(nullptr, errors::As<url::URLError>(err));

  auto [c, cerr] = New("metrics");
  ASSERT_FALSE(cerr) << cerr;
  EXPECT_EQ(std::string("http://localhost:8086") + kTarget, c->writeURL());
  EXPECT_EQ("http://[::1]:1/write?consistency=&db=my+db%26%3D%C3%A9&precision=ns&rp=",
            New("my db&=é", {Host("[::1]"), Port(1)}).value->writeURL());
  EXPECT_EQ("http://[::1]:1", New("db", {Host("::1"), Port(1)}).value->serverURL());
  EXPECT_EQ("https://[::1]:1",
            New("db", {Host("::1"), Port(1), HTTPS(TLSHolder::New({}).value)}).value->serverURL());
}

TEST(Endpoint, OneRequestPerSubmission) {
  fakeServer server;
  auto c = newClient(server.port());
  const Point a = point("cpu", {{"f", 1.5}}, {{"host", "web 1"}});
  const Point b = point("mem", {{"used", int64_t{42}}});
  ASSERT_FALSE(c->SubmitSlice(Background(), {a, Point(), b}));
  ASSERT_FALSE(c->Submit(Background(), a));
  auto it = metrics::IteratorFromSlice({b, a});
  ASSERT_FALSE(c->SubmitPoints(Background(), *it));

  auto reqs = server.requests();
  ASSERT_EQ(3u, reqs.size());
  const std::string lineA = "cpu,host=web\\ 1 f=1.5 1000000000\n";
  const std::string lineB = "mem used=42i 1000000000\n";
  EXPECT_EQ(lineA + lineB, reqs[0].body);
  EXPECT_EQ(lineA, reqs[1].body);
  EXPECT_EQ(lineB + lineA, reqs[2].body);
  const std::string& head = reqs[0].head;
  EXPECT_EQ(std::string("POST ") + kTarget + " HTTP/1.1\r\n", head.substr(0, head.find('\n') + 1));
  // Present, with an empty value.
  const size_t ct = head.find("\r\nContent-Type:");
  ASSERT_NE(std::string::npos, ct) << head;
  const size_t eol = head.find("\r\n", ct + 2);
  EXPECT_EQ("", head.substr(ct + 15, eol - ct - 15).erase(0, head[ct + 15] == ' ')) << head;
  EXPECT_NE(std::string::npos, head.find("\r\nUser-Agent: InfluxDBClient\r\n")) << head;
  for (const char* absent : {"Authorization", "Content-Encoding", "Expect"}) {
    EXPECT_EQ(std::string::npos, head.find(absent)) << head;
  }
  // Keep-alive: one connection for all three.
  EXPECT_EQ(reqs[0].connection, reqs[2].connection);

  // A body over 1 MiB goes out at once too, without waiting for a "100 Continue".
  std::vector<Point> big(40, point("m", {{"s", std::string(32000, 'x')}}));
  ASSERT_FALSE(c->SubmitSlice(Background(), big));
  reqs = server.requests();
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ(40u * 32018, reqs[3].body.size());
  EXPECT_EQ(std::string::npos, reqs[3].head.find("Expect")) << reqs[3].head;
}

TEST(Endpoint, WhatIsNotSent) {
  fakeServer server;
  auto c = newClient(server.port());
  EXPECT_FALSE(c->Submit(Background(), Point()));
  EXPECT_FALSE(c->SubmitSlice(Background(), {}));
  // The first point that cannot be encoded fails the call; the points before it are not sent.
  const Point good = point("m", {{"v", 1.0}});
  const Point inf = point("m", {{"f", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ("error converting point format: +/-Inf is an unsupported value for field f",
            c->SubmitSlice(Background(), {good, inf, good}).Message());
  auto it = metrics::IteratorFromSlice({good, inf});
  EXPECT_EQ("error converting point format: +/-Inf is an unsupported value for field f",
            c->SubmitPoints(Background(), *it).Message());
  EXPECT_TRUE(server.requests().empty());

  // A list of only null entries, or an empty iterator, is still one request, with an empty body.
  EXPECT_FALSE(c->SubmitSlice(Background(), {Point(), Point()}));
  auto empty = metrics::IteratorFromSlice({});
  EXPECT_FALSE(c->SubmitPoints(Background(), *empty));
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("", reqs[0].body);
  EXPECT_NE(std::string::npos, reqs[0].head.find("Content-Length: 0\r\n"));
}

TEST(Endpoint, BasicAuthorizationOnlyWithAUserName) {
  fakeServer server;
  const Point p = point("m", {{"v", true}});
  ASSERT_FALSE(newClient(server.port(), {Password("only")})->Submit(Background(), p));
  ASSERT_FALSE(newClient(server.port(), {Username("Aladdin"), Password("open sesame")})
                   ->Submit(Background(), p));
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(std::string::npos, reqs[0].head.find("Authorization"));
  EXPECT_NE(std::string::npos,
            reqs[1].head.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
}

// The replies of the server: 200 and 204 succeed; any other status is a WriteError keeping the
// status, the wait asked for and whether a retry can help. Its text is the body, cut after 512
// bytes, or the status line for an empty body.
TEST(Endpoint, StatusAndBody) {
  const std::string page(600, 'p');
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> headers;
    std::string text;  // empty: success
    bool temporary = false;
    Duration retryAfter;
  } cases[] = {
      {204, "", {}, "", false, {}},
      {200, "{}", {}, "", false, {}},
      {400,
       "{\"error\":\"partial write: unable to parse 'x': missing fields\"}\n",
       {},
       "{\"error\":\"partial write: unable to parse 'x': missing fields\"}\n",
       false,
       {}},
      {404,
       "{\"error\":\"database not found: \\\"metrics\\\"\"}\n",
       {},
       "{\"error\":\"database not found: \\\"metrics\\\"\"}\n",
       false,
       {}},
      {401, "", {}, "HTTP 401 Unauthorized", false, {}},
      {413, page, {}, page.substr(0, 512) + "... (600 bytes)", false, {}},
      {500, "", {}, "HTTP 500 Internal Server Error", true, {}},
      {503, "", {"Retry-After: 7"}, "HTTP 503 Service Unavailable", true, 7 * kSecond},
      {429, "slow down", {"retry-after: Thu, 01 Jan 1970 00:00:01 GMT"}, "slow down", true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    fakeServer server([&](const fakeServer::Request&) {
      return fakeServer::Response{tc.status, influxdbtest::ReasonPhrase(tc.status), tc.body,
                                  tc.headers};
    });
    Error err = newClient(server.port())->Submit(Background(), point("m", {{"v", 1.0}}));
    if (tc.text.empty()) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    EXPECT_EQ(tc.text, err.Message());
    const auto* w = errors::As<WriteError>(err);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(tc.status, w->Status());
    EXPECT_EQ(tc.temporary, w->Temporary());
    EXPECT_EQ(tc.retryAfter, w->RetryAfter());
  }
}

// With Gzip the body goes out as one gzip stream that inflates to the plain body.
TEST(Endpoint, Gzip) {
  fakeServer server;
  std::vector<Point> points;
  std::string plain;
  for (int i = 0; i < 200; ++i) {
    points.push_back(
        point("cpu", {{"load", int64_t{i}}}, {{"host", "web" + std::to_string(i % 7)}}));
    plain +=
        "cpu,host=web" + std::to_string(i % 7) + " load=" + std::to_string(i) + "i 1000000000\n";
  }
  ASSERT_FALSE(newClient(server.port(), {Gzip(true)})->SubmitSlice(Background(), points));
  ASSERT_FALSE(newClient(server.port())->client().WriteBody(Background(), plain));
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_NE(std::string::npos, reqs[0].head.find("\r\nContent-Encoding: gzip\r\n")) << reqs[0].head;
  EXPECT_LT(reqs[0].body.size(), plain.size() / 4);
  EXPECT_EQ(plain, reqs[1].body);
  EXPECT_EQ(std::string::npos, reqs[1].head.find("Content-Encoding")) << reqs[1].head;

  z_stream z{};
  ASSERT_EQ(Z_OK, inflateInit2(&z, 15 + 16));
  std::string out(plain.size() + 100, '\0');
  z.next_in = reinterpret_cast<Bytef*>(reqs[0].body.data());
  z.avail_in = static_cast<uInt>(reqs[0].body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(plain, out);
}

// An iterator that yields its points and then reports an error.
class failingIterator final : public metrics::PointIterator {
 public:
  explicit failingIterator(std::vector<Point> points) : points_(std::move(points)) {}
  bool Next() override { return ++i_ < points_.size(); }
  Point Value() override { return points_[i_]; }
  Error Err() override { return err_; }
  Error Close() override { return {}; }

 private:
  std::vector<Point> points_;
  size_t i_ = static_cast<size_t>(-1);
  const Error err_ = errors::New("stream broken");
};

TEST(Endpoint, SubmitPointsReturnsTheIteratorsErrorAfterTheWrite) {
  const Point a = point("m", {{"v", 1.0}}), b = point("m", {{"v", 2.0}});
  {
    fakeServer server;
    failingIterator it({a, b});
    EXPECT_EQ("stream broken", newClient(server.port())->SubmitPoints(Background(), it).Message());
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("m v=1 1000000000\nm v=2 1000000000\n", server.requests()[0].body);
  }
  {
    fakeServer server(400, "refused");
    failingIterator it({a, b});
    EXPECT_EQ("refused", newClient(server.port())->SubmitPoints(Background(), it).Message());
  }
}

TEST(Endpoint, TransportErrors) {
  // Nothing listens on the port: the HTTP client's own text, as a URL error of the POST.
  int port;
  {
    listener l;
    port = l.port();
  }
  Error err = newClient(port)->Submit(Background(), point("m", {{"v", 1.0}}));
  ASSERT_TRUE(err);
  const std::string prefix = "Post \"http://127.0.0.1:" + std::to_string(port) + kTarget + "\": ";
  EXPECT_EQ(prefix, err.Message().substr(0, prefix.size())) << err;
  const auto* u = errors::As<url::URLError>(err);
  ASSERT_NE(nullptr, u);
  EXPECT_EQ("Post", u->Op);
  const auto* refused = errors::As<WriteError>(err);
  ASSERT_NE(nullptr, refused);
  EXPECT_EQ(0, refused->Status());
  EXPECT_TRUE(refused->Temporary());

  // A server that accepts the connection and never answers: a time-out after Timeout, for the
  // request as a whole.
  listener silent;
  auto c = newClient(silent.port(), {Timeout(300 * kMillisecond)});
  const auto start = std::chrono::steady_clock::now();
  err = c->Submit(Background(), point("m", {{"v", 1.0}}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("timed out after 3")) << err;
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));  // libcurl counts from its own start
  ASSERT_NE(nullptr, errors::As<WriteError>(err));
  EXPECT_TRUE(errors::As<WriteError>(err)->Temporary());

  // The submission's context ends the request too: its deadline, or a cancellation meanwhile,
  // well before the client's own time-out.
  auto patient = newClient(silent.port(), {Timeout(kHour)});
  auto [short_, cancelShort] = WithTimeout(Background(), 200 * kMillisecond);
  err = patient->Submit(short_, point("m", {{"v", 1.0}}));
  cancelShort();
  const std::string silentPost =
      "Post \"http://127.0.0.1:" + std::to_string(silent.port()) + kTarget;
  EXPECT_EQ(silentPost + "\": context deadline exceeded", err.Message());
  // Cancelled once the request has reached a server of its own, which takes the connection and
  // never answers.
  listener quiet;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, &cancel = cancel] {
    pollfd p{quiet.fd(), POLLIN, 0};
    const int c = ::poll(&p, 1, 90000) == 1 ? ::accept(quiet.fd(), nullptr, nullptr) : -1;
    std::string head;
    char buf[4096];
    for (ssize_t n; c >= 0 && head.find("\r\n\r\n") == std::string::npos &&
                    (n = ::read(c, buf, sizeof buf)) > 0;) {
      head.append(buf, static_cast<size_t>(n));
    }
    cancel();
    if (c >= 0) ::close(c);
  });
  err = newClient(quiet.port(), {Timeout(kHour)})->SubmitSlice(ctx, {point("m", {{"v", 1.0}})});
  canceller.join();
  EXPECT_EQ(
      "Post \"http://127.0.0.1:" + std::to_string(quiet.port()) + kTarget + "\": context canceled",
      err.Message());
  // Neither is worth a retry.
  ASSERT_NE(nullptr, errors::As<WriteError>(err));
  EXPECT_FALSE(errors::As<WriteError>(err)->Temporary());
  // An ended context sends nothing.
  EXPECT_EQ(silentPost + "\": context canceled",
            patient->Submit(ctx, point("m", {{"v", 1.0}})).Message());
  fakeServer counting;
  EXPECT_TRUE(
      errors::Is(newClient(counting.port())->client().WriteBody(ctx, "m v=1 1\n"), Canceled()));
  EXPECT_TRUE(counting.requests().empty());
}

TEST(Endpoint, NoProxyWhateverTheEnvironmentSays) {
  fakeServer server;
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  Error err = newClient(server.port())->Submit(Background(), point("m", {{"v", 1.0}}));
  for (const char* v : vars) unsetenv(v);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(1u, server.requests().size());
}

TEST(Endpoint, CloseWaitsForWritesAndRefusesLaterOnes) {
  fakeServer server(204, "", std::chrono::milliseconds(200));
  auto c = newClient(server.port());
  const Point p = point("m", {{"v", 1.0}});
  Error writeErr = errors::New("not run");
  std::thread writer([&] { writeErr = c->Submit(Background(), p); });
  server.waitFor(1);
  EXPECT_FALSE(c->Close());
  // The write was in progress when Close was called, and Close waited for its reply.
  EXPECT_TRUE(server.replied());
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr;

  EXPECT_EQ("attempting to submit metric after Close has been called",
            c->Submit(Background(), p).Message());
  EXPECT_EQ("attempting to submit metric after Close has been called",
            c->SubmitSlice(Background(), {Point()}).Message());
  // Encoding comes first.
  EXPECT_EQ("error converting point format: point without fields is unsupported",
            c->Submit(Background(), point("m", {})).Message());
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(1u, server.requests().size());
}

TEST(Endpoint, ParallelWrites) {
  fakeServer server;
  auto c = newClient(server.port());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (c->Submit(Background(), point("m", {{"t", int64_t{t}}, {"i", int64_t{i}}}))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(160u, server.requests().size());
}

}  // namespace
}  // namespace quelt::influxdb
