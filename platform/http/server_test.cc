#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/event/event.h"
#include "platform/grpc/testing/certs.h"
#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace quelt::http {
namespace {

using testing::HasSubstr;

// How the servers of a test serve their listener: a thread per connection (Serve), or on
// I/O loops (ServeOnLoops); in plain text, or over TLS (net::TLSServer connections, whose TLS
// the loops run themselves).
struct Mode {
  bool loops = false;
  bool tls = false;
};

std::shared_ptr<const net::TLSServerConfig> serverTLS() {
  static const auto cfg = [] {
    const auto& certs = grpctest::LocalhostCerts();
    auto [c, err] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem, {});
    if (err) Panic(err.Message());
    return c;
  }();
  return cfg;
}

std::shared_ptr<const net::TLSClientConfig> clientTLS() {
  static const auto cfg = net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem, {});
  return cfg;
}

// Runs TLS on every connection the inner listener accepts, as the write API's listener does.
class tlsListener final : public net::Listener {
 public:
  explicit tlsListener(std::shared_ptr<net::Listener> inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto [conn, err] = inner_->Accept();
    if (err) return {nullptr, err};
    return {net::TLSServer(std::move(conn), serverTLS()), {}};
  }
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }

 private:
  const std::shared_ptr<net::Listener> inner_;
};

// The client's side of TLS over a blocking socket, for a test that half-closes it.
class rawTLS {
 public:
  explicit rawTLS(int fd) : fd_(fd), e_(net::TLSEngine::Client(clientTLS(), "127.0.0.1")) {}
  bool Handshake() {
    for (;;) {
      if (e_->Handshake() || !send()) return false;
      if (e_->HandshakeDone()) return true;
      if (!recvSome()) return false;
    }
  }
  bool Write(std::string_view s) {
    return !e_->WritePlaintext(std::span<const char>(s.data(), s.size())) && send();
  }
  // Everything until the end.
  std::string ReadAll() {
    std::string out;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto [n, err] = e_->ReadPlaintext(buf);
      if (err) return out;
      if (n > 0) {
        out.append(buf.data(), n);
        continue;
      }
      if (!recvSome()) return out;
    }
  }

 private:
  bool send() {
    std::string out;
    e_->TakeOutput(out);
    return out.empty() ||
           ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  bool recvSome() {
    char buf[16 << 10];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    e_->FeedCiphertext(std::span<const char>(buf, static_cast<size_t>(n)));
    return true;
  }

  const int fd_;
  const std::unique_ptr<net::TLSEngine> e_;
};

// The loops of the tests that serve on them, kept until the process ends.
event::Group& testLoops() {
  static event::Group* const loops = event::Group::New(2, "test-io").value.release();
  return *loops;
}

// A server on a loopback port, accepting on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : server(std::move(h), std::move(o)) {
    auto [tcp, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err;
    addr = tcp->Addr()->String();
    std::shared_ptr<net::Listener> l = tcp;
    if (mode.tls) l = std::make_shared<tlsListener>(l);
    serving = std::thread([this, l] {
      serveErr = mode.loops ? server.ServeOnLoops(l, testLoops()) : server.Serve(l);
    });
  }
  ~TestServer() {
    (void)server.Close();
    serving.join();
  }

  std::shared_ptr<net::Conn> dial() {
    auto [tcp, err] = net::DialTCP(Background(), addr);
    EXPECT_FALSE(err) << err;
    std::shared_ptr<net::Conn> c = tcp;
    if (mode.tls) c = net::TLSClient(tcp, clientTLS(), "127.0.0.1");
    (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return c;
  }

  // Leaves the connection open, so it can be called again on the same c. Bytes read past the
  // response end up in the returned buffered field and are not fed to a later call, so no other
  // answer may be pending on c.
  Response get(net::Conn& c, const std::string& target, Header h = {}) {
    Request req;
    req.target = target;
    req.host = "example.com";
    req.header = std::move(h);
    EXPECT_FALSE(WriteRequest(c, req));
    auto [resp, err] = ReadResponse(c);
    EXPECT_FALSE(err) << err;
    return resp;
  }

  // The mode of the test running.
  static inline Mode mode;

  Server server;
  std::string addr;
  std::thread serving;
  // Written by the serving thread; read it after joining serving.
  Error serveErr;
};

// Returns on the first error, be it the end of the stream, a reset or the deadline, and drops it.
// An empty result therefore says that nothing arrived, not why the reading ended.
std::string readAll(net::Conn& c) {
  std::string out;
  char buf[4096];
  while (true) {
    auto [n, err] = c.Read(buf);
    // Appended before err is looked at, so bytes delivered together with an error are kept.
    out.append(buf, n);
    if (err) return out;
  }
}

// Every test of the server runs in every mode.
class Serving : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { TestServer::mode = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, Serving,
                         testing::Values(Mode{false, false}, Mode{true, false}, Mode{false, true},
                                         Mode{true, true}),
                         [](const testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.loops ? "Loops" : "Threads") +
                                  (info.param.tls ? "OverTLS" : "");
                         });

Handler echoMux(ServeMux& mux) {
  mux.Handle("/echo", [](ResponseWriter& w, const Request& r) {
    char thread[16] = {};
    (void)pthread_getname_np(pthread_self(), thread, sizeof thread);
    w.Headers().Set("X-Thread", thread);
    w.Headers().Set("X-Method", r.method);
    w.Headers().Set("X-Query", r.rawQuery);
    w.Headers().Set("X-Host", r.host);
    (void)w.Write(r.body.empty() ? r.path : r.body);
  });
  mux.Handle("/teapot", [](ResponseWriter& w, const Request&) { WriteError(w, "short", 418); });
  return mux.AsHandler();
}

TEST_P(Serving, RoutesExactPathsOnOneKeptAliveConnection) {
  ServeMux mux;
  TestServer s(echoMux(mux));
  auto c = s.dial();

  Response r = s.get(*c, "/echo?a=1");
  EXPECT_EQ(200, r.statusCode);
  EXPECT_EQ("OK", r.reason);
  EXPECT_EQ("/echo", r.body);
  EXPECT_EQ("a=1", r.header.Get("x-query"));
  EXPECT_EQ("example.com", r.header.Get("X-Host"));
  EXPECT_EQ("5", r.header.Get("Content-Length"));
  // On loops (over TLS too) handlers run on the pool, not on a thread of the connection.
  EXPECT_EQ(TestServer::mode.loops ? "http-handler" : "http-conn", r.header.Get("X-Thread"));

  struct Case {
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"/echo/", 404, "404 page not found\n"},     {"/Echo", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},          {"/teapot", 418, "short\n"},
      {"http://other.example/echo", 200, "/echo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Response r = s.get(*c, tc.target);
    EXPECT_EQ(tc.code, r.statusCode);
    EXPECT_EQ(tc.body, r.body);
  }
  // The absolute-form target names the host.
  EXPECT_EQ("other.example", s.get(*c, "http://other.example/echo").header.Get("X-Host"));

  Request post;
  post.method = "POST";
  post.target = "/echo";
  post.host = "h";
  post.body = std::string(100000, 'x');
  ASSERT_FALSE(WriteRequest(*c, post));
  auto [pr, err] = ReadResponse(*c);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(post.body, pr.body);

  post.method = "HEAD";
  post.body.clear();
  ASSERT_FALSE(WriteRequest(*c, post));
  auto [hr, herr] = ReadResponse(*c, "HEAD");
  ASSERT_FALSE(herr) << herr;
  EXPECT_EQ("", hr.body);
  EXPECT_EQ("5", hr.header.Get("Content-Length"));

  // Pipelined requests are answered in order, and Connection: close ends the connection.
  std::string two =
      "GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: h\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_FALSE(c->Write(std::span(two.data(), two.size())).err);
  std::string all = readAll(*c);
  EXPECT_THAT(all, HasSubstr("X-Query: n=1"));
  EXPECT_THAT(all, HasSubstr("X-Query: n=2"));
  EXPECT_THAT(all, HasSubstr("Connection: close"));
}

// A client that ends its side once its request is sent still reads the whole answer, one too
// large to go out at once included; the server then closes.
TEST_P(Serving, AnswersAClientThatEndedItsSide) {
  const std::string big(32 << 20, 'b');
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  TestServer s([&](ResponseWriter& w, const Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    (void)w.WriteString(big);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(s.addr.substr(s.addr.rfind(':') + 1))));
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // Over TLS the end is the socket's alone, with no close_notify.
  std::optional<rawTLS> tls;
  if (TestServer::mode.tls) {
    tls.emplace(fd);
    ASSERT_TRUE(tls->Handshake());
    ASSERT_TRUE(tls->Write(req));
  } else {
    ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(fd, req.data(), req.size(), MSG_NOSIGNAL));
  }
  ASSERT_EQ(0, ::shutdown(fd, SHUT_WR));
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  std::string got;
  if (tls) {
    got = tls->ReadAll();
  } else {
    char buf[64 << 10];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_EQ("HTTP/1.1 200 OK", got.substr(0, got.find("\r\n")));
  ASSERT_GE(got.size(), big.size());
  EXPECT_EQ(big, got.substr(got.size() - big.size()));
}

TEST_P(Serving, AnswersBadRequestsAndGoesOnServing) {
  ServeMux mux;
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  opts.maxBodyBytes = 1000;
  TestServer s(echoMux(mux), opts);
  struct Case {
    std::string name, raw;
    std::string statusLine;
  } cases[] = {
      {"garbage", "\x01\x02\xff garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /echo\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"missing host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"huge head", "GET /echo HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.dial();
    ASSERT_FALSE(c->Write(std::span(tc.raw.data(), tc.raw.size())).err);
    std::string got = readAll(*c);
    EXPECT_EQ(tc.statusLine, got.substr(0, got.find("\r\n")));
  }
  // Half a request, then the peer goes away; the server keeps serving others.
  {
    auto c = s.dial();
    std::string half = "GET /echo HTTP/1.1\r\nHo";
    ASSERT_FALSE(c->Write(std::span(half.data(), half.size())).err);
  }
  auto c = s.dial();
  EXPECT_EQ(200, s.get(*c, "/echo").statusCode);
}

// A kept-alive connection waits for its next request no longer than the idle time-out, and a
// new one no longer than the header time-out for its head; the screen refuses on the head.
TEST_P(Serving, BoundsTheWaitForRequestsAndScreensHeads) {
  ServeMux mux;
  ServerOptions opts;
  opts.idleTimeout = 200 * kMillisecond;
  opts.headerTimeout = 300 * kMillisecond;
  opts.screen = [](const Request& head) -> Refusal {
    if (head.hasBody) {
      Refusal r{400, "{\"error\":\"no body here\"}", {}};
      r.header.Set("Content-Type", "application/json");
      r.header.Set("X-Bad", "a\r\nInjected: 1");
      return r;
    }
    return {};
  };
  TestServer s(echoMux(mux), opts);
  // Closed by the server with nothing more sent, long before the client's deadline.
  auto closedByServer = [](net::Conn& c) {
    char b[16];
    auto [n, err] = c.Read(b);
    return n == 0 && errors::Is(err, ErrEOF());
  };
  auto kept = s.dial();
  EXPECT_EQ(200, s.get(*kept, "/echo").statusCode);
  EXPECT_TRUE(closedByServer(*kept));

  auto slow = s.dial();
  std::string part = "GET /echo HTTP/1.1\r\nHost: h\r\n";
  ASSERT_FALSE(slow->Write(std::span(part.data(), part.size())).err);
  EXPECT_TRUE(closedByServer(*slow));

  auto posting = s.dial();
  std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  ASSERT_FALSE(posting->Write(std::span(post.data(), post.size())).err);
  std::string got = readAll(*posting);
  EXPECT_EQ("HTTP/1.1 400 Bad Request", got.substr(0, got.find("\r\n")));
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\n{\"error\":\"no body here\"}"));
  // The screen's own header fields, with a line break never written.
  EXPECT_THAT(got, testing::HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(got, testing::HasSubstr("\r\nContent-Length: 24\r\n"));
  EXPECT_THAT(got, testing::Not(testing::HasSubstr("text/plain")));
  EXPECT_THAT(got, testing::Not(testing::HasSubstr("Injected")));
}

// Bodies held by all connections at once are bounded: a body whose bytes would go over is 503,
// and a body's share comes back when its request ends, answered or not.
TEST_P(Serving, BoundsTheBodyBytesOfAllConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  ServerOptions opts;
  opts.maxBodyBytes = 100;
  opts.maxBodyBytesInFlight = 100;
  TestServer s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/hold") {
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        (void)w.WriteString(r.body);
      },
      opts);
  auto post = [](net::Conn& c, const std::string& target, const std::string& body) {
    Request req;
    req.method = "POST";
    req.target = target;
    req.host = "h";
    req.body = body;
    EXPECT_FALSE(WriteRequest(c, req));
    auto [resp, err] = ReadResponse(c, "POST");
    return resp.statusCode;
  };
  const std::string sixty(60, 'x');
  auto held = s.dial();
  std::thread holder([&] { EXPECT_EQ(200, post(*held, "/hold", sixty)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto second = s.dial();
  EXPECT_EQ(503, post(*second, "/echo", sixty));
  // A chunked body is charged as its chunks arrive: a small one passes, one that would go over
  // does not.
  struct chunkCase {
    std::string sizeLine;
    size_t size;
    int code;
  };
  for (const chunkCase& c : {chunkCase{"a", 10, 200}, chunkCase{"32", 50, 503}}) {
    auto chunked = s.dial();
    const std::string raw = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            c.sizeLine + "\r\n" + std::string(c.size, 'c') + "\r\n0\r\n\r\n";
    ASSERT_FALSE(chunked->Write(std::span(raw.data(), raw.size())).err);
    EXPECT_EQ(c.code, ReadResponse(*chunked, "POST").value.statusCode);
  }
  // A body that never arrives gives its share back when its connection ends.
  auto broken = s.dial();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n";
  ASSERT_FALSE(broken->Write(std::span(head.data(), head.size())).err);
  (void)broken->Close();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  holder.join();
  // Every share comes back (the server settles each connection a moment after its client has
  // seen the end): the whole budget in one body passes.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < limit) {
    status = post(*s.dial(), "/echo", std::string(100, 'y'));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(200, status);
}

// Counts the server's own refusals by reason, from its connection threads.
struct refusals {
  std::mutex mu;
  std::map<std::string, int> byReason;
  std::function<void(Refused, int)> callback() {
    return [this](Refused why, int) {
      std::lock_guard lock(mu);
      ++byReason[std::string(RefusedName(why))];
    };
  }
  int count(const std::string& reason) {
    std::lock_guard lock(mu);
    return byReason[reason];
  }
};

// Framing as RFC 9112 asks: every head whose body length is not certain is refused and its
// connection closed, so that the body (here a second request hidden in it) is never served;
// sound framing keeps the connection.
TEST_P(Serving, RefusesUncertainFramingAndNeverServesTheBody) {
  ServeMux mux;
  refusals seen;
  ServerOptions opts;
  opts.refused = seen.callback();
  TestServer s(echoMux(mux), opts);
  const std::string hidden = "GET /echo?smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunkedHidden = "0\r\n\r\n" + hidden;
  struct Case {
    std::string name, fields, body;
    int code;
    bool survives;
  } cases[] = {
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", chunkedHidden, 400, false},
      {"chunked, identity and a zero length",
       "Transfer-Encoding: chunked, identity\r\nContent-Length: 0\r\n", chunkedHidden, 400, false},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", chunkedHidden, 400, false},
      {"identity, chunked, x", "Transfer-Encoding: identity, chunked, x\r\n", chunkedHidden, 400,
       false},
      {"identity, chunked, x and a zero length",
       "Content-Length: 0\r\nTransfer-Encoding: identity, chunked, x\r\n", chunkedHidden, 400,
       false},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", hidden, 400, false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedHidden, 501, false},
      {"an unknown coding before chunked", "Transfer-Encoding: x-mine,chunked\r\n", chunkedHidden,
       501, false},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", chunkedHidden, 400,
       false},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden, 400, false},
      {"gzip field then chunked field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden, 501, false},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       chunkedHidden, 400, false},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", hidden, 400, false},
      {"two lengths in one field", "Content-Length: 5, 6\r\n", hidden, 400, false},
      {"a signed length", "Content-Length: +5\r\n", hidden, 400, false},
      {"a hexadecimal length", "Content-Length: 0x10\r\n", hidden, 400, false},
      {"a length with a space inside", "Content-Length: 1 0\r\n", hidden, 400, false},
      {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\n" + hidden, 400,
       false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200, true},
      {"Chunked in capitals", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200,
       true},
      {"a length", "Content-Length: 5\r\n", "hello", 200, true},
  };
  int refused = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.dial();
    const std::string raw = "POST /echo HTTP/1.1\r\nHost: h\r\n" + tc.fields + "\r\n" + tc.body;
    ASSERT_FALSE(c->Write(std::span(raw.data(), raw.size())).err);
    if (tc.survives) {
      auto [resp, err] = ReadResponse(*c, "POST");
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(tc.code, resp.statusCode);
      EXPECT_EQ("hello", resp.body);
      EXPECT_EQ(200, s.get(*c, "/echo").statusCode);
      continue;
    }
    ++refused;
    // Everything until the server closes: one answer, and nothing served from the body.
    std::string got;
    char buf[4096];
    Error err;
    while (!err) {
      auto [n, rerr] = c->Read(buf);
      got.append(buf, n);
      err = rerr;
    }
    EXPECT_TRUE(errors::Is(err, ErrEOF())) << err;
    EXPECT_EQ(Sprintf("HTTP/1.1 %d %s", tc.code, StatusText(tc.code)),
              got.substr(0, got.find("\r\n")));
    EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(got, testing::Not(HasSubstr("smuggled")));
    EXPECT_EQ(std::string::npos, got.find("HTTP/1.1", 1));
  }
  EXPECT_EQ(refused, seen.count("framing"));
}

// The body budget is charged on the bytes received, not on the length a head declares: bodies
// that declare much and send little leave room for others; a body whose received bytes would
// pass the budget is refused, and its client, still sending, reads the 503.
TEST_P(Serving, ChargesBodiesAsTheirBytesArrive) {
  refusals seen;
  ServerOptions opts;
  opts.maxBodyBytes = 1 << 20;
  opts.maxBodyBytesInFlight = 640 << 10;
  opts.refused = seen.callback();
  TestServer s([](ResponseWriter& w,
                  const Request& r) { (void)w.WriteString(Sprintf("%d", r.body.size())); },
               opts);
  const std::string declareAll =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n";
  std::vector<std::shared_ptr<net::Conn>> trickling;
  for (int i = 0; i < 6; ++i) {
    auto c = s.dial();
    ASSERT_FALSE(c->Write(std::span(declareAll.data(), declareAll.size())).err);
    // The server has judged the head once it asks for the body.
    auto [cont, err] = ReadResponse(*c);
    ASSERT_FALSE(err) << err;
    ASSERT_EQ(100, cont.statusCode);
    ASSERT_FALSE(c->Write(std::string_view("0123456789")).err);
    trickling.push_back(c);
  }
  Request good;
  good.method = "POST";
  good.target = "/up";
  good.host = "h";
  good.body = std::string(100000, 'g');
  for (int i = 0; i < 3; ++i) {
    auto c = s.dial();
    ASSERT_FALSE(WriteRequest(*c, good));
    auto [resp, err] = ReadResponse(*c, "POST");
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(200, resp.statusCode);
    EXPECT_EQ("100000", resp.body);
  }
  // One body sending past what is left, on a thread of its own while its answer is read.
  auto big = s.dial();
  const std::string raw = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(400 << 10, 'b');
  std::thread sender([&] { (void)big->Write(std::span(raw.data(), raw.size())); });
  auto [resp, err] = ReadResponse(*big, "POST");
  sender.join();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(503, resp.statusCode);
  EXPECT_EQ(1, seen.count("budget"));
  trickling.clear();
}

// A body that stops, or arrives slower than the rate once past its grace, is answered 408.
TEST_P(Serving, AnswersSlowAndStalledBodies408) {
  struct Case {
    std::string name;
    size_t minBodyRate;
    std::string reason;
  } cases[] = {
      {"slower than the rate", 1000, "slow_body"},
      {"not complete within the read time-out", 0, "body_timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    refusals seen;
    ServerOptions opts;
    opts.minBodyRate = tc.minBodyRate;
    opts.minBodyRateGrace = 200 * kMillisecond;
    opts.readTimeout = tc.minBodyRate ? 60 * kSecond : 300 * kMillisecond;
    opts.refused = seen.callback();
    TestServer s([](ResponseWriter& w, const Request& r) { (void)w.WriteString(r.body); }, opts);
    auto c = s.dial();
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nabc";
    ASSERT_FALSE(c->Write(std::span(head.data(), head.size())).err);
    auto [resp, err] = ReadResponse(*c, "POST");
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(408, resp.statusCode);
    EXPECT_EQ("close", resp.header.Get("Connection"));
    EXPECT_EQ(1, seen.count(tc.reason));
    // A body as fast as a client sends it is served with the rate in force.
    Request fast;
    fast.method = "POST";
    fast.target = "/up";
    fast.host = "h";
    fast.body = std::string(100000, 'f');
    auto f = s.dial();
    ASSERT_FALSE(WriteRequest(*f, fast));
    EXPECT_EQ(200, ReadResponse(*f, "POST").value.statusCode);
  }
}

TEST_P(Serving, HandlerExceptionIsLoggedAndEndsTheConnection) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.errorLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  };
  TestServer s([](ResponseWriter&, const Request&) { Panic("boom"); }, opts);
  auto c = s.dial();
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_FALSE(c->Write(std::span(req.data(), req.size())).err);
  EXPECT_EQ("", readAll(*c));
  std::lock_guard lock(mu);
  ASSERT_EQ(1u, logged.size());
  EXPECT_THAT(logged[0], testing::MatchesRegex("http: panic serving 127.0.0.1:[0-9]+: boom"));
}

TEST_P(Serving, HijackHandsOverTheConnectionWithBufferedBytes) {
  TestServer s([](ResponseWriter& w, const Request& r) {
    if (!HeaderHasToken(r.header, "Connection", "upgrade")) {
      WriteError(w, "no upgrade", 400);
      return;
    }
    w.Headers().Set("Upgrade", "test");
    w.Headers().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    (void)w.WriteString("hello ");
    auto [h, err] = w.Hijack();
    ASSERT_FALSE(err) << err;
    EXPECT_TRUE(errors::Is(w.Hijack().err, ErrHijacked()));
    EXPECT_TRUE(errors::Is(w.WriteString("x").err, ErrHijacked()));
    // Echo what the client sent after its request, starting with what the server buffered.
    std::string got = h.buffered;
    char buf[64];
    while (got.size() < 5) {
      auto [n, rerr] = h.conn->Read(buf);
      if (rerr) return;
      got.append(buf, n);
    }
    (void)h.conn->Write(std::span(got.data(), got.size()));
    (void)h.conn->Close();
  });
  auto c = s.dial();
  // The new protocol's first bytes travel with the request.
  std::string raw =
      "GET /up HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: test\r\n\r\n"
      "world";
  ASSERT_FALSE(c->Write(std::span(raw.data(), raw.size())).err);
  auto [resp, err] = ReadResponse(*c);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(101, resp.statusCode);
  EXPECT_EQ("Switching Protocols", resp.reason);
  EXPECT_EQ("test", resp.header.Get("upgrade"));
  EXPECT_EQ("", resp.body);
  EXPECT_FALSE(resp.header.Has("Content-Length"));
  EXPECT_EQ("hello world", resp.buffered + readAll(*c));

  // A hijacked connection does not hold up a graceful shutdown.
  auto c2 = s.dial();
  ASSERT_FALSE(c2->Write(std::span(raw.data(), raw.size() - 5)).err);
  ASSERT_EQ(101, ReadResponse(*c2).value.statusCode);
  auto [ctx, cancel] = WithTimeout(Background(), 2 * kSecond);
  EXPECT_FALSE(s.server.Shutdown(ctx));
  cancel();
}

TEST_P(Serving, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  ServeMux mux;
  mux.Handle("/fast", [](ResponseWriter& w, const Request&) { (void)w.WriteString("fast"); });
  mux.Handle("/slow", [&](ResponseWriter& w, const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    (void)w.Write(std::string_view("slow"));
  });
  TestServer s(mux.AsHandler());
  auto idle = s.dial();
  EXPECT_EQ("fast", s.get(*idle, "/fast").body);
  auto fresh = s.dial();  // connected, nothing sent yet
  auto busy = s.dial();
  Request req;
  req.target = "/slow";
  req.host = "h";
  ASSERT_FALSE(WriteRequest(*busy, req));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }

  // With the handler still running, the time limit ends the wait.
  auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
  EXPECT_TRUE(errors::Is(s.server.Shutdown(ctx), DeadlineExceeded()));
  cancel();
  EXPECT_EQ("", readAll(*idle));
  EXPECT_EQ("", readAll(*fresh));
  auto [late, lerr] = net::DialTCP(Background(), s.addr);
  EXPECT_TRUE(lerr) << "the listener is still open";

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  auto [ctx2, cancel2] = WithTimeout(Background(), 5 * kSecond);
  EXPECT_FALSE(s.server.Shutdown(ctx2));
  cancel2();
  releaser.join();
  auto [resp, err] = ReadResponse(*busy);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ("slow", resp.body);
  EXPECT_EQ("close", resp.header.Get("Connection"));
  s.serving.join();
  EXPECT_TRUE(errors::Is(s.serveErr, ErrServerClosed()));
  s.serving = std::thread([] {});
  auto [l, lerr2] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr2);
  EXPECT_TRUE(errors::Is(s.server.Serve(l), ErrServerClosed()));
}

TEST_P(Serving, CloseCutsActiveConnections) {
  // The handler stays inside until the client has seen its connection cut, so a Close that
  // waited for handlers would never return.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  TestServer s([gate](ResponseWriter&, const Request&) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
  });
  auto c = s.dial();
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_FALSE(c->Write(std::span(req.data(), req.size())).err);
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  EXPECT_FALSE(s.server.Close());
  auto [n, err] = c->Read(std::span<char>(&req[0], 1));
  EXPECT_EQ(0u, n);
  EXPECT_TRUE(errors::Is(err, ErrEOF()) || err.Message().find("reset") != std::string::npos) << err;
  std::lock_guard lock(gate->mu);
  gate->release = true;
  gate->cv.notify_all();
}

TEST(Client, ReadResponseErrors) {
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"malformed", "HTTP/1.1 abc\r\n\r\n", "malformed HTTP response: "},
      {"status below 100", "HTTP/1.1 002 OK\r\n\r\n",
       "malformed HTTP response: status code 2 below 100"},
      // Bytes after the head must not make the reader take the announced length for memory.
      {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc",
       "malformed HTTP response: body limit exceeded"},
      {"empty", "", "EOF"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::thread peer([&, &l = l] {
      auto [c, aerr] = l->Accept();
      ASSERT_FALSE(aerr);
      (void)c->Write(std::span(tc.raw.data(), tc.raw.size()));
      (void)c->Close();
    });
    auto [c, derr] = net::DialTCP(Background(), l->Addr()->String());
    ASSERT_FALSE(derr);
    auto [resp, rerr] = ReadResponse(*c);
    ASSERT_TRUE(rerr);
    EXPECT_THAT(rerr.Message(), testing::StartsWith(tc.want));
    peer.join();
  }

  // Requests that would break the framing are refused before anything is sent.
  Request bad;
  bad.target = "/a b";
  auto [c, derr] = net::DialTCP(Background(), l->Addr()->String());
  ASSERT_FALSE(derr);
  EXPECT_EQ("net/http: invalid request target \"/a b\"", WriteRequest(*c, bad).Message());
  bad.target = "/";
  bad.header.Add("X", "a\r\nInjected: 1");
  EXPECT_EQ("net/http: invalid header field value for \"X\"", WriteRequest(*c, bad).Message());
  EXPECT_EQ("Not Found", StatusText(404));
  EXPECT_EQ("", StatusText(799));
}

}  // namespace
}  // namespace quelt::http
