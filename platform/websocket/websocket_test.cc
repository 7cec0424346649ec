#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/base/context.h"
#include "platform/http/http.h"

namespace quelt::websocket {
namespace {

// Reads from conn until the end of an HTTP head; returns the head and the bytes after it.
std::pair<std::string, std::string> readHead(net::Conn& conn) {
  std::string in;
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) return {in.substr(0, end + 4), in.substr(end + 4)};
    char buf[1024];
    auto [n, err] = conn.Read(buf);
    if (err && n == 0) return {in, ""};
    in.append(buf, n);
  }
}

// The fields of an HTTP request head, minimal: enough for the tests' own server.
UpgradeRequest parseRequest(const std::string& head) {
  UpgradeRequest req;
  size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  req.method = line.substr(0, line.find(' '));
  pos += 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == pos) break;
    std::string field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Host") {
      req.host = value;
    } else {
      req.header.emplace_back(name, value);
    }
    pos = end + 2;
  }
  return req;
}

std::string responseHead(const UpgradeResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
  for (const auto& [k, v] : r.header) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

void writeAll(net::Conn& conn, std::string_view s) {
  auto [n, err] = conn.Write(std::span(s.data(), s.size()));
  ASSERT_FALSE(err) << err.Message();
}

std::string readExactly(net::Conn& conn, size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string buf(n - out.size(), '\0');
    auto [got, err] = conn.Read(buf);
    out.append(buf.data(), got);
    if (err) break;
  }
  return out;
}

// An unmasked server frame.
std::string serverFrame(uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(payload.size()));
  f += payload;
  return f;
}

// A raw TCP server: run(fn) accepts one connection and runs fn on it on a thread of its own.
class RawServer {
 public:
  RawServer() {
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err);
    listener_ = l;
  }
  ~RawServer() {
    (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URI(std::string_view path = "/ws") const {
    return "ws://" + listener_->Addr()->String() + std::string(path);
  }
  void run(std::function<void(std::shared_ptr<net::Conn>)> fn) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      auto [c, err] = listener_->Accept();
      if (!err) fn(c);
    });
  }
  void join() { thread_.join(); }

 private:
  std::shared_ptr<net::Listener> listener_;
  std::thread thread_;
};

// Accepts the upgrade on raw as our own server does and returns the server's WebSocket conn.
std::shared_ptr<net::Conn> acceptUpgrade(std::shared_ptr<net::Conn> raw, bool allowCompress,
                                         std::string* headOut = nullptr) {
  auto [head, rest] = readHead(*raw);
  if (headOut) *headOut = head;
  UpgradeRequest req = parseRequest(head);
  if (!allowCompress) {
    std::erase_if(req.header, [](auto& f) { return f.first == "Sec-WebSocket-Extensions"; });
  }
  UpgradeResponse res = CheckUpgrade(req);
  EXPECT_EQ(res.status, 101) << res.body;
  writeAll(*raw, responseHead(res));
  return NewServerConn(raw, rest, res.compress);
}

TEST(AcceptKey, MatchesTheRFCExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(CheckUpgrade, ChecksOriginHeadersAndExtensions) {
  const Header base = {{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* name;
    std::string method;
    Header extra;
    std::vector<std::string> drop;
    int status;
    bool compress;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no origin", "GET", {}, {}, 101, false, ""},
      {"same host other case", "GET", {{"Origin", "http://LocalHost:8080"}}, {}, 101, false, ""},
      {"other host",
       "GET",
       {{"Origin", "http://evil.example"}},
       {},
       403,
       false,
       "request Origin \"http://evil.example\" is not authorized for Host \"localhost:8080\""},
      {"other port", "GET", {{"Origin", "http://localhost:9090"}}, {}, 403, false, ""},
      {"deflate offer",
       "GET",
       {{"Sec-WebSocket-Extensions",
         "permessage-deflate; client_no_context_takeover; server_no_context_takeover"}},
       {},
       101,
       true,
       ""},
      {"deflate with client_max_window_bits",
       "GET",
       {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}},
       {},
       101,
       true,
       ""},
      {"deflate with server_max_window_bits",
       "GET",
       {{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=10"}},
       {},
       400,
       false,
       "unsupported permessage-deflate parameter: \"server_max_window_bits=10\""},
      {"other extension only", "GET", {{"Sec-WebSocket-Extensions", "x-foo"}}, {}, 101, false, ""},
      {"no upgrade", "GET", {}, {"Upgrade", "Connection"}, 426, false, ""},
      {"post", "POST", {}, {}, 405, false, ""},
      {"version 8",
       "GET",
       {{"Sec-WebSocket-Version", "8"}},
       {"Sec-WebSocket-Version"},
       400,
       false,
       ""},
      {"no key", "GET", {}, {"Sec-WebSocket-Key"}, 400, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRequest req{c.method, "localhost:8080", {}};
    for (const auto& f : base) {
      if (std::find(c.drop.begin(), c.drop.end(), f.first) == c.drop.end()) {
        req.header.push_back(f);
      }
    }
    for (const auto& f : c.extra) req.header.push_back(f);
    UpgradeResponse res = CheckUpgrade(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.compress, c.compress);
    EXPECT_EQ(static_cast<bool>(res.err), c.status != 101);
    if (!c.err.empty()) {
      EXPECT_EQ(res.err.Message(), c.err);
    }
    if (c.status == 101) {
      Header want = {{"Upgrade", "websocket"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
      if (c.compress) {
        want.emplace_back("Sec-WebSocket-Extensions",
                          "permessage-deflate; client_no_context_takeover; "
                          "server_no_context_takeover");
      }
      EXPECT_EQ(res.header, want);
    }
  }
}

// Both directions at once, through a client from Dial and a server conn from CheckUpgrade.
TEST(Conn, CarriesBytesBothWaysWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    for (size_t size : {size_t{1}, size_t{511}, size_t{512}, size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << "compress=" << compress << " size=" << size);
      std::string msg(size, '\0');
      for (size_t i = 0; i < size; i++) msg[i] = static_cast<char>((i * 7919) % 251);
      RawServer srv;
      std::promise<std::string> echoed;
      srv.run([&](std::shared_ptr<net::Conn> raw) {
        auto ws = acceptUpgrade(raw, compress);
        // Echo while reading, so that both halves are busy at the same time.
        std::string got = readExactly(*ws, size);
        writeAll(*ws, got);
        char b[1];
        auto [n, err] = ws->Read(b);
        EXPECT_TRUE(errors::Is(err, ErrEOF())) << err.Message();
        echoed.set_value(got);
        (void)ws->Close();
      });
      auto [ws, err] = Dial(Background(), srv.URI());
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ws->LocalAddr()->String(), "websocket/unknown-addr");
      EXPECT_EQ(ws->RemoteAddr()->Network(), "websocket");
      std::thread writer([&] {
        // Several writes, each one message.
        writeAll(*ws, std::string_view(msg).substr(0, size / 2));
        writeAll(*ws, std::string_view(msg).substr(size / 2));
      });
      std::string back = readExactly(*ws, size);
      writer.join();
      EXPECT_TRUE(back == msg);
      EXPECT_FALSE(ws->Close());
      EXPECT_TRUE(echoed.get_future().get() == msg);
      srv.join();
    }
  }
}

// What the client sends and how the wire looks: the exact offer, masking, and RSV1 only on
// messages of 512 bytes or more.
TEST(Dial, OffersDeflateAndCompressesOnlyLargeMessages) {
  RawServer srv;
  std::promise<std::string> headP;
  std::promise<std::vector<uint8_t>> firstBytes;
  std::promise<void> clientDone;
  srv.run([&](std::shared_ptr<net::Conn> raw) {
    auto [head, rest] = readHead(*raw);
    headP.set_value(head);
    UpgradeResponse res = CheckUpgrade(parseRequest(head));
    writeAll(*raw, responseHead(res));
    std::vector<uint8_t> firsts;
    // A small message: 0x82, masked length 3, 4 mask bytes, 3 payload bytes.
    std::string f = rest + readExactly(*raw, 2 + 4 + 3 - rest.size());
    firsts.push_back(static_cast<uint8_t>(f[0]));
    firsts.push_back(static_cast<uint8_t>(f[1]));
    // A large one (600 repeated bytes deflate to a few bytes).
    std::string g = readExactly(*raw, 2);
    firsts.push_back(static_cast<uint8_t>(g[0]));
    firsts.push_back(static_cast<uint8_t>(g[1]));
    firstBytes.set_value(firsts);
    clientDone.get_future().wait();
  });
  auto [ws, err] = Dial(Background(), srv.URI("/metrics?x=1"));
  ASSERT_FALSE(err) << err.Message();
  writeAll(*ws, "abc");
  writeAll(*ws, std::string(600, 'a'));
  std::string head = headP.get_future().get();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /metrics?x=1 HTTP/1.1");
  EXPECT_NE(head.find("\r\nSec-WebSocket-Extensions: permessage-deflate; "
                      "client_no_context_takeover; server_no_context_takeover\r\n"),
            std::string::npos);
  EXPECT_EQ(head.find("Origin"), std::string::npos);
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
  auto firsts = firstBytes.get_future().get();
  EXPECT_EQ(firsts[0], 0x82);  // FIN, binary, no RSV1
  EXPECT_EQ(firsts[1], 0x80 | 3);
  EXPECT_EQ(firsts[2], 0xC2);  // FIN, RSV1, binary
  EXPECT_EQ(firsts[3] & 0x80, 0x80);
  EXPECT_LT(firsts[3] & 0x7f, 126);
  clientDone.set_value();
  srv.join();
  (void)ws->Close();
}

TEST(Dial, RefusesBadHandshakeResponses) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& acceptKey)> response;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {"server_max_window_bits",
       [](const std::string& k) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                k +
                "\r\nSec-WebSocket-Extensions: permessage-deflate; "
                "server_max_window_bits=9\r\n\r\n";
       },
       "unsupported permessage-deflate parameter: \"server_max_window_bits=9\""},
      {"404",
       [](const std::string&) {
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
       },
       "expected handshake response status code 101 but got 404"},
      {"wrong accept",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Accept: xyz\r\n\r\n");
       },
       "invalid Sec-WebSocket-Accept"},
      {"garbage", [](const std::string&) { return std::string("\x01\x02\r\n\r\n"); },
       "malformed HTTP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv;
    srv.run([&](std::shared_ptr<net::Conn> raw) {
      auto [head, rest] = readHead(*raw);
      UpgradeRequest req = parseRequest(head);
      std::string key;
      for (auto& [k, v] : req.header) {
        if (k == "Sec-WebSocket-Key") key = v;
      }
      writeAll(*raw, c.response(AcceptKey(key)));
      (void)raw->Close();
    });
    auto [ws, err] = Dial(Background(), srv.URI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("failed to WebSocket dial: ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.errPart), std::string::npos) << err.Message();
    srv.join();
  }
}

TEST(Dial, FailsOnRefusedConnectionAndCancelledContext) {
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  std::string uri = "ws://" + l->Addr()->String() + "/ws";
  // A server that accepts and never answers: only the context ends the handshake.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    auto [c, err] = l->Accept();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c) (void)c->Close();
  });
  auto [ws, err] = Dial(ctx, uri);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, Canceled())) << err.Message();
  (void)l->Close();
  auto [ws2, err2] = Dial(Background(), uri);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message().rfind("failed to WebSocket dial: dial tcp", 0), 0u) << err2.Message();
  auto [ws3, err3] = Dial(Background(), "wss://localhost/x");
  ASSERT_TRUE(err3);
}

// Frames from a peer written byte by byte: text, close codes, pings, fragments.
TEST(Conn, HandlesPeerFrames) {
  struct Case {
    const char* name;
    std::string frames;     // sent by the server after the handshake
    std::string wantData;   // read before the end
    std::string wantErr;    // the Read error after the data ("EOF" for ErrEOF)
    std::string wantClose;  // the payload of the close frame the client answers with
  };
  const std::string textErr = "unexpected frame type read (expected MessageBinary): MessageText";
  const std::vector<Case> cases = {
      {"text", serverFrame(0x82, "ok") + serverFrame(0x81, "hi"), "ok", textErr,
       std::string("\x03\xeb", 2) + textErr},
      {"normal closure", serverFrame(0x82, "ab") + serverFrame(0x88, std::string("\x03\xe8", 2)),
       "ab", "EOF", std::string("\x03\xe8", 2)},
      {"going away", serverFrame(0x88, std::string("\x03\xe9", 2) + "bye"), "", "EOF",
       std::string("\x03\xe9", 2)},
      {"other code", serverFrame(0x88, std::string("\x0f\xa0", 2) + "x"), "",
       "status = StatusCode(4000) and reason = \"x\"", std::string("\x0f\xa0", 2)},
      {"fragments and a ping between them",
       serverFrame(0x02, "ab") + serverFrame(0x89, "p") + serverFrame(0x80, "cd") +
           serverFrame(0x88, std::string("\x03\xe8", 2)),
       "abcd", "EOF", std::string("\x03\xe8", 2)},
      {"empty frames", serverFrame(0x82, "") + serverFrame(0x82, "z") + serverFrame(0x88, ""), "z",
       "status = StatusNoStatusRcvd and reason = \"\"", std::string("\x03\xe8", 2)},
      {"continuation without message", serverFrame(0x80, "x"), "",
       "WebSocket protocol violation: continuation frame without a message",
       std::string("\x03\xea", 2)},
      {"rsv1 without deflate", serverFrame(0xC2, "x"), "",
       "WebSocket protocol violation: unexpected reserved bits", std::string("\x03\xea", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv;
    std::promise<std::string> closeP;
    srv.run([&](std::shared_ptr<net::Conn> raw) {
      auto [head, rest] = readHead(*raw);
      UpgradeRequest req = parseRequest(head);
      std::erase_if(req.header, [](auto& f) { return f.first == "Sec-WebSocket-Extensions"; });
      writeAll(*raw, responseHead(CheckUpgrade(req)));
      writeAll(*raw, c.frames);
      std::string skipped;
      // A pong may come first; the close frame is masked: 2 header bytes, 4 mask bytes.
      for (;;) {
        std::string h = readExactly(*raw, 2);
        if (h.size() < 2) break;
        size_t len = static_cast<uint8_t>(h[1]) & 0x7f;
        std::string rest2 = readExactly(*raw, 4 + len);
        std::string payload;
        for (size_t i = 0; i < len; i++) payload.push_back(rest2[4 + i] ^ rest2[i % 4]);
        if ((static_cast<uint8_t>(h[0]) & 0x0f) == 8) {
          closeP.set_value(payload);
          break;
        }
      }
      (void)raw->Close();
    });
    auto [ws, err] = Dial(Background(), srv.URI());
    ASSERT_FALSE(err) << err.Message();
    std::string got;
    Error rerr;
    for (;;) {
      char buf[16];
      auto [n, e] = ws->Read(buf);
      got.append(buf, n);
      if (e) {
        rerr = e;
        break;
      }
    }
    EXPECT_EQ(got, c.wantData);
    EXPECT_EQ(rerr.Message(), c.wantErr);
    if (c.wantErr == "EOF") {
      EXPECT_TRUE(errors::Is(rerr, ErrEOF()));
    }
    // Sticky: the next read fails alike.
    char b[1];
    EXPECT_EQ(ws->Read(b).err.Message(), c.wantErr);
    EXPECT_EQ(closeP.get_future().get(), c.wantClose);
    srv.join();
    (void)ws->Close();
  }
}

TEST(Conn, ReadDeadlineAndCloseUnblockReads) {
  RawServer srv;
  std::promise<void> done;
  srv.run([&](std::shared_ptr<net::Conn> raw) {
    auto ws = acceptUpgrade(raw, true);
    char b[1];
    auto [n, err] = ws->Read(b);  // ends with the client's close
    EXPECT_TRUE(errors::Is(err, ErrEOF())) << err.Message();
    done.set_value();
  });
  auto [ws, err] = Dial(Background(), srv.URI());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(
      ws->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  char b[1];
  auto r = ws->Read(b);
  EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Message();
  // A cleared deadline lets reads block again; Close from another thread ends them.
  ASSERT_FALSE(ws->SetReadDeadline(std::nullopt));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ws->Close());
  });
  auto r2 = ws->Read(b);
  closer.join();
  EXPECT_TRUE(r2.err);
  EXPECT_TRUE(errors::Is(ws->Write(std::span<const char>("x", 1)).err, net::ErrClosed()));
  EXPECT_TRUE(errors::Is(ws->Close(), net::ErrClosed()));
  done.get_future().get();
  srv.join();
}

// Inside our HTTP server: an accepted upgrade becomes a conn; a refused one is answered there.
TEST(Accept, UpgradesInsideAnHTTPHandler) {
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  std::string hostPort = l->Addr()->String();
  std::promise<Error> refused;
  std::atomic<int> calls{0};
  http::Server server([&](http::ResponseWriter& w, const http::Request& r) {
    auto [ws, err] = Accept(w, r);
    if (calls++ == 0) {
      refused.set_value(err);
      return;
    }
    ASSERT_FALSE(err) << err.Message();
    char buf[16];
    auto [n, rerr] = ws->Read(buf);
    ASSERT_FALSE(rerr);
    writeAll(*ws, std::string(buf, n) + "!");
    (void)ws->Close();
  });
  std::thread serving([&, l = l] { (void)server.Serve(l); });

  // Another host in Origin: 403, and the handler sees the reason.
  auto [c, derr] = net::DialTCP(Background(), hostPort);
  ASSERT_FALSE(derr);
  writeAll(*c, "GET /ws HTTP/1.1\r\nHost: " + hostPort +
                   "\r\nOrigin: http://other.example\r\nConnection: Upgrade\r\nUpgrade: "
                   "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                   "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto [res, rerr] = http::ReadResponse(*c);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(res.statusCode, 403);
  EXPECT_EQ(
      refused.get_future().get().Message(),
      "request Origin \"http://other.example\" is not authorized for Host \"" + hostPort + "\"");
  (void)c->Close();

  auto [ws, err] = Dial(Background(), "ws://" + hostPort + "/ws");
  ASSERT_FALSE(err) << err.Message();
  writeAll(*ws, "hello");
  EXPECT_EQ(readExactly(*ws, 6), "hello!");
  char b[1];
  EXPECT_TRUE(errors::Is(ws->Read(b).err, ErrEOF()));
  (void)ws->Close();
  (void)server.Close();
  serving.join();
}

}  // namespace
}  // namespace quelt::websocket
