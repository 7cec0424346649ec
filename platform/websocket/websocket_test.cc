/*
 * Tests the handshake and the WebSocket conn over real loopback TCP, mostly with one end driven by
 * hand. Small helpers build and parse frames as raw bytes, so what the code under test writes is
 * checked against the wire format and not against itself. RawServer plays the peer of a Dial,
 * while tcpPair gives two connected ends for tests that skip the handshake and call NewConn or
 * NewServerConn directly. Peers run on their own threads and pass results back through promises,
 * so the order of close, get and join matters in most tests. The limit tests also compare the peak
 * memory of the process before and after.
 */
#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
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
    // The bytes behind the head may already be frames, so they are handed back and not dropped.
    if (end != std::string::npos) return {in.substr(0, end + 4), in.substr(end + 4)};
    char buf[1024];
    auto [n, err] = conn.Read(buf);
    // Gives up only when nothing came with the error; bytes that arrive along with one are still
    // appended and searched.
    if (err && n == 0) return {in, ""};
    in.append(buf, n);
  }
}

// The fields of an HTTP request head, minimal: enough for the tests' own server.
UpgradeRequest parseRequest(const std::string& head) {
  // Expects a complete head in which each line ends in CRLF, as readHead returns it.
  UpgradeRequest req;
  size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  req.method = line.substr(0, line.find(' '));
  pos += 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // A line end right at pos is the blank line that closes the head.
    if (end == pos) break;
    std::string field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // UpgradeRequest keeps Host apart from the other fields. The name is matched in the exact case
    // that the client writes.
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
  // The reason phrase is arbitrary, since the client looks at the number alone.
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
  for (const auto& [k, v] : r.header) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

void writeAll(net::Conn& conn, std::string_view s) {
  auto [n, err] = conn.Write(std::span(s.data(), s.size()));
  // A fatal assertion leaves just this function; the calling test carries on with the failure
  // recorded.
  ASSERT_FALSE(err) << err.Message();
}

std::string readExactly(net::Conn& conn, size_t n) {
  std::string out;
  while (out.size() < n) {
    // Asks for no more than is still missing, so the bytes of the next frame stay in the
    // connection. On an error the result comes back short, which callers detect by its size.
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
  // One length byte with the mask bit clear, which limits payload to 125 bytes.
  f.push_back(static_cast<char>(payload.size()));
  f += payload;
  return f;
}

// A connected pair of loopback TCP conns: {client end, server end}.
std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<net::Conn>> tcpPair() {
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err);
  // Dial can finish before Accept is called because the kernel queues the connection, so one
  // thread is enough for both ends.
  auto [c, derr] = net::DialTCP(Background(), l->Addr()->String());
  EXPECT_FALSE(derr);
  auto [s, aerr] = l->Accept();
  EXPECT_FALSE(aerr);
  (void)l->Close();
  return {c, s};
}

// The head of a client frame announcing len bytes, masked with a zero key (so the payload that
// follows is sent as is).
std::string clientFrameHead(uint8_t first, uint64_t len) {
  // len is merely announced, so a head can claim 2^62 bytes that nobody sends. The length takes
  // its shortest form: 300 is written as 0xFE (mask bit and 126) followed by 0x01 0x2C.
  std::string f(1, static_cast<char>(first));
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>(len >> shift));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(len >> shift));
  }
  return f + std::string(4, '\0');
}

std::string clientFrame(uint8_t first, std::string_view payload) {
  return clientFrameHead(first, payload.size()) + std::string(payload);
}

// data as one permessage-deflate payload: raw deflate, sync-flushed, the 00 00 ff ff tail cut.
std::string deflateRaw(std::string_view data) {
  z_stream zs{};
  // Negative window bits select raw deflate without the zlib header, here with a 32 KiB window.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Room for the data and the flush marker, so that a single deflate call writes everything.
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_SYNC_FLUSH);
  // size minus avail_out is what was written. The last 4 bytes are the sync marker, which RFC 7692
  // has the sender remove and the receiver put back.
  out.resize(out.size() - zs.avail_out - 4);
  deflateEnd(&zs);
  return out;
}

// The code of the first close frame the server sends on its raw end; -1 when none comes.
int readCloseCode(net::Conn& client) {
  for (;;) {
    std::string h = readExactly(client, 2);
    if (h.size() < 2) return -1;
    // Reads the 7-bit length form and no mask key, which fits the short control frames of a
    // server.
    std::string payload = readExactly(client, static_cast<uint8_t>(h[1]) & 0x7f);
    if ((static_cast<uint8_t>(h[0]) & 0x0f) != 8) continue;
    if (payload.size() < 2) return -1;
    // Big-endian: 0x03 0xF1 is 3 * 256 + 241 = 1009.
    return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  }
}

// Reads ws to its first error: the bytes read and the error.
std::pair<size_t, Error> drain(net::Conn& ws) {
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  for (;;) {
    auto [n, err] = ws.Read(buf);
    // Counted before the error is looked at, as a Read may return both. The data itself is not
    // kept, so it doesn't add to the memory that the limit tests measure.
    total += n;
    if (err) return {total, err};
  }
}

// The growth of this process's peak resident memory since the last resetPeak, in MiB.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Finds "field:" in /proc/self/status and returns its number in the kB the kernel prints. stol
// skips the padding after the colon and stops at the unit.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A raw TCP server: run(fn) accepts one connection and runs fn on it on a thread of its own.
class RawServer {
 public:
  // Listening starts here and not in run, so URI is valid at once and a client may connect before
  // the accepting thread gets going.
  RawServer() {
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err);
    listener_ = l;
  }
  ~RawServer() {
    (void)listener_->Close();
    // Closing the listener first ends an Accept still waiting for a client, which would otherwise
    // keep this join from returning.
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
  // The functions given to run capture test locals by reference, and some of those are declared
  // after the server and so destroyed before it. Tests join before their scope ends for that
  // reason.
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
    // Without the offer CheckUpgrade negotiates no compression, so this is how a test switches it
    // off while the client still asks for it.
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
  // "Upgrade" sits second in its list and differs in case from the token CheckUpgrade looks for,
  // so list splitting and case folding are exercised by each accepted case.
  const Header base = {{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // drop removes fields from base by exact name, extra is then appended, and an empty err means
  // that the message isn't compared.
  struct Case {
    const char* name;
    std::string method;
    Header extra;
    std::vector<std::string> drop;
    int status;
    bool compress;
    std::string err;
  };
  // "version 8" both drops and adds the version field. Merely adding it would make the joined
  // value "13, 8", and the refusal would then be about the list and not about the 8.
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
      // Applied to base alone, so a field named in both drop and extra is replaced.
      if (std::find(c.drop.begin(), c.drop.end(), f.first) == c.drop.end()) {
        req.header.push_back(f);
      }
    }
    for (const auto& f : c.extra) req.header.push_back(f);
    UpgradeResponse res = CheckUpgrade(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.compress, c.compress);
    // A refusal must carry an error, and an accepted request must not.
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
      // Compares the order of the fields too. An offer with client_max_window_bits gets the same
      // fixed answer as the plain one, with no window size echoed.
      EXPECT_EQ(res.header, want);
    }
  }
}

// Both directions at once, through a client from Dial and a server conn from CheckUpgrade.
TEST(Conn, CarriesBytesBothWaysWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    // The server echoes in one write, so 511 and 512 fall on either side of the compression
    // threshold. The client writes halves: for size 1 the first write is empty, and for 300000
    // each half is 150000 bytes, too long for the 16-bit length form.
    for (size_t size : {size_t{1}, size_t{511}, size_t{512}, size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << "compress=" << compress << " size=" << size);
      std::string msg(size, '\0');
      // Repeats every 251 bytes, which lines up with no power-of-two buffer, so a lost or repeated
      // block shows up as a mismatch.
      for (size_t i = 0; i < size; i++) msg[i] = static_cast<char>((i * 7919) % 251);
      RawServer srv;
      std::promise<std::string> echoed;
      srv.run([&](std::shared_ptr<net::Conn> raw) {
        auto ws = acceptUpgrade(raw, compress);
        // Echo while reading, so that both halves are busy at the same time.
        std::string got = readExactly(*ws, size);
        writeAll(*ws, got);
        char b[1];
        // Blocks until the client closes with 1000, which must read as EOF.
        auto [n, err] = ws->Read(b);
        EXPECT_TRUE(errors::Is(err, ErrEOF())) << err.Message();
        echoed.set_value(got);
        (void)ws->Close();
      });
      auto [ws, err] = Dial(Background(), srv.URI());
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ws->LocalAddr()->String(), "websocket/unknown-addr");
      EXPECT_EQ(ws->RemoteAddr()->Network(), "websocket");
      // Writes on a second thread while this one reads the echo, so the client conn is also used
      // in both directions at once.
      std::thread writer([&, &ws = ws] {
        // Several writes, each one message.
        writeAll(*ws, std::string_view(msg).substr(0, size / 2));
        writeAll(*ws, std::string_view(msg).substr(size / 2));
      });
      std::string back = readExactly(*ws, size);
      writer.join();
      // Compared as a bool so that a failure doesn't print up to 300000 bytes twice.
      EXPECT_TRUE(back == msg);
      // Must come before the future is read: the server fulfils echoed only after its own Read has
      // ended with this close, so the other order would wait forever.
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
    // Two first bytes and two length bytes are collected here, in this order, and checked as
    // firsts[0] to firsts[3] on the main thread.
    firsts.push_back(static_cast<uint8_t>(f[0]));
    firsts.push_back(static_cast<uint8_t>(f[1]));
    // A large one (600 repeated bytes deflate to a few bytes).
    std::string g = readExactly(*raw, 2);
    firsts.push_back(static_cast<uint8_t>(g[0]));
    firsts.push_back(static_cast<uint8_t>(g[1]));
    firstBytes.set_value(firsts);
    // raw is released when this function returns. Waiting keeps the connection open until the
    // client's checks are through.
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
  // 0x80 for FIN, 0x40 for RSV1 and 0x02 for binary add up to 0xC2. RSV1 marks the message as
  // compressed.
  EXPECT_EQ(firsts[2], 0xC2);  // FIN, RSV1, binary
  EXPECT_EQ(firsts[3] & 0x80, 0x80);
  // The 600 bytes have shrunk enough for the 7-bit length form.
  EXPECT_LT(firsts[3] & 0x7f, 126);
  clientDone.set_value();
  srv.join();
  (void)ws->Close();
}

TEST(Dial, RefusesBadHandshakeResponses) {
  // response receives the correct accept key for the request just read, so a case can be right in
  // everything but the point it tests.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& acceptKey)> response;
    std::string errPart;
  };
  // Every reply ends in a blank line, the garbage included, so the client always finds a complete
  // head and fails on its content rather than on the end of the stream.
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
        // Taken from the live request, because the client makes a new key for each handshake.
        if (k == "Sec-WebSocket-Key") key = v;
      }
      writeAll(*raw, c.response(AcceptKey(key)));
      (void)raw->Close();
    });
    auto [ws, err] = Dial(Background(), srv.URI());
    ASSERT_TRUE(err);
    // rfind with position 0 looks at the start alone, which makes this a prefix check.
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
  std::thread canceller([&, &l = l, cancel = cancel] {
    auto [c, err] = l->Accept();
    // Gives the client time to send its request and block on the reply before the context is
    // cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
    // The connection stays open for a while after the cancel, so that Dial is ended by the context
    // and not by the peer closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c) (void)c->Close();
  });
  auto [ws, err] = Dial(ctx, uri);
  canceller.join();
  ASSERT_TRUE(err);
  // Handshake checks the context before its own read error, and Dial wraps with %w, so the
  // cancellation can be found through the prefix.
  EXPECT_TRUE(errors::Is(err, Canceled())) << err.Message();
  (void)l->Close();
  // The listener is gone by now, so the connect itself fails and the cause comes from the TCP
  // dial.
  auto [ws2, err2] = Dial(Background(), uri);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message().rfind("failed to WebSocket dial: dial tcp", 0), 0u) << err2.Message();
  // Refused for its scheme before any connection is tried.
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
  // Close codes are two big-endian bytes: 03 e8 is 1000, 03 e9 is 1001, 03 ea is 1002, 03 eb is
  // 1003 and 0f a0 is 4000. The client answers a close with the same code but without the reason,
  // so "bye" is not sent back. An empty close reads as 1005, a code that must not appear on the
  // wire, and is answered with 1000.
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
      // With no extension negotiated, the reserved bit in 0xC2 has no meaning and must fail the
      // read.
      std::erase_if(req.header, [](auto& f) { return f.first == "Sec-WebSocket-Extensions"; });
      writeAll(*raw, responseHead(CheckUpgrade(req)));
      // Sent right behind the response, so these frames can reach the client in the same read as
      // the head and pass through the buffered argument of NewConn.
      writeAll(*raw, c.frames);
      std::string skipped;
      // A pong may come first; the close frame is masked: 2 header bytes, 4 mask bytes.
      for (;;) {
        std::string h = readExactly(*raw, 2);
        if (h.size() < 2) break;
        // Control frames carry at most 125 bytes, so the 7-bit length is enough.
        size_t len = static_cast<uint8_t>(h[1]) & 0x7f;
        std::string rest2 = readExactly(*raw, 4 + len);
        std::string payload;
        // The first four bytes of rest2 are the mask key and the payload starts at index 4.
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
      // Appended before e is checked, so data returned along with the error still counts.
      got.append(buf, n);
      if (e) {
        rerr = e;
        break;
      }
    }
    EXPECT_EQ(got, c.wantData);
    EXPECT_EQ(rerr.Message(), c.wantErr);
    // Equal text isn't enough here; callers look for the end of the stream with errors::Is.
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

// A conn that hands out at most one byte per Read: every read of the WebSocket above it ends
// one byte into whatever comes next (a frame header, its length, its mask key, its payload).
class OneByteReads final : public net::Conn {
 public:
  explicit OneByteReads(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // first(1) on an empty span would be undefined, hence the 0 for an empty buffer.
    return c_->Read(buf.first(buf.empty() ? 0 : 1));
  }
  Result<size_t> Write(std::span<const char> buf) override { return c_->Write(buf); }
  Error Close() override { return c_->Close(); }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return c_->LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(std::optional<SteadyTime> t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override { return c_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<net::Conn> c_;
};

// A frame: first byte (FIN, RSV, opcode), its length in the shortest form, and the payload,
// masked with a fixed non-zero key when masked.
std::string frame(uint8_t first, std::string_view payload, bool masked) {
  const uint8_t maskBit = masked ? 0x80 : 0;
  std::string f(1, static_cast<char>(first));
  const uint64_t len = payload.size();
  // 125 is the last length held in the second byte itself, and 65535 the last in two more bytes.
  // 70000 is written as 127 and the eight bytes 00 00 00 00 00 01 11 70.
  if (len < 126) {
    f.push_back(static_cast<char>(maskBit | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(maskBit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>(len >> shift));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(len >> shift));
  }
  if (!masked) return f + std::string(payload);
  const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  f.append(key, 4);
  // The four key bytes differ, so a reader that loses its place in the key after a partial read
  // returns wrong data.
  for (size_t i = 0; i < payload.size(); i++) f.push_back(payload[i] ^ key[i % 4]);
  return f;
}

std::string closePayload(int code, std::string_view reason = "") {
  // 1001 gives 0x03 0xE9. The braces pick the initializer-list constructor, so these are two
  // characters and not a count and a character.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} +
         std::string(reason);
}

struct WireFrame {
  int opcode = -1;  // -1: the connection ended first
  bool masked = false;
  std::string payload;  // unmasked
  // Lets whole reply lists be compared with EXPECT_EQ, which then prints the frames through the
  // operator below.
  bool operator==(const WireFrame&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const WireFrame& f) {
    return os << "{" << f.opcode << (f.masked ? ", masked, " : ", ")
              << testing::PrintToString(f.payload) << "}";
  }
};

WireFrame readFrame(net::Conn& conn) {
  std::string h = readExactly(conn, 2);
  // An ended connection yields the default frame with opcode -1, which readers of a sequence use
  // to stop.
  if (h.size() < 2) return {};
  uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  if (len >= 126) {
    std::string ext = readExactly(conn, len == 126 ? 2 : 8);
    len = 0;
    // Big-endian. Without the cast a byte of 0x80 or more could be sign-extended and spoil the
    // upper bits of len.
    for (char c : ext) len = len << 8 | static_cast<uint8_t>(c);
  }
  WireFrame f{static_cast<uint8_t>(h[0]) & 0x0f, (static_cast<uint8_t>(h[1]) & 0x80) != 0, ""};
  std::string key = f.masked ? readExactly(conn, 4) : "";
  f.payload = readExactly(conn, len);
  for (size_t i = 0; f.masked && i < f.payload.size(); i++) f.payload[i] ^= key[i % 4];
  return f;
}

// Every kind of frame, on either side, written one byte at a time and read one byte at a time:
// a read that ends inside a header waits for the rest, and each frame is taken whole.
TEST(Conn, ReadsFramesArrivingOneByteAtATime) {
  struct Case {
    const char* name;
    std::string frames;              // from the peer
    std::string wantData;            // read before the end
    std::string wantErr;             // the Read error after the data ("EOF" for ErrEOF)
    std::vector<WireFrame> replies;  // control frames sent back, the close last
  };
  const std::string textErr = "unexpected frame type read (expected MessageBinary): MessageText";
  std::string mid(300, '\0'), big(70000, '\0');
  // i * 7 alone would repeat every 256 bytes as a char; the slow i / 251 term breaks that period,
  // so data from the wrong offset doesn't match.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  // 300 bytes need the 16-bit length form, and the 70000 of big need the 64-bit one.
  mid = big.substr(1000, mid.size());
  const std::string compressible(2000, 'q');
  const std::string deflated = deflateRaw(compressible);
  for (Role role : {Role::kServer, Role::kClient}) {
    const bool in = role == Role::kServer;  // the peer masks what it sends to a server
    // Masks run one way only, so what a server sends back is unmasked and what a client sends back
    // is masked.
    const bool out = !in;
    const WireFrame close1000{8, out, closePayload(1000)};
    // A ping is answered by a pong (opcode 10) with the same payload, even in the middle of a
    // fragmented message, while an unasked pong gets no answer. The compressed case is cut after 3
    // bytes: 0x42 carries RSV1 without FIN, and the continuation 0x80 carries FIN without RSV1, as
    // the bit belongs to the first frame of a message.
    const std::vector<Case> cases = {
        {"binary, 7-bit length",
         frame(0x82, "hello", in) + frame(0x88, closePayload(1000), in),
         "hello",
         "EOF",
         {close1000}},
        {"binary, 16-bit length",
         frame(0x82, mid, in) + frame(0x88, closePayload(1001, "b"), in),
         mid,
         "EOF",
         {{8, out, closePayload(1001)}}},
        {"binary, 64-bit length",
         frame(0x82, big, in) + frame(0x88, closePayload(1000), in),
         big,
         "EOF",
         {close1000}},
        {"fragments with a ping and a pong between them",
         frame(0x02, "ab", in) + frame(0x89, "are you there", in) + frame(0x00, "cd", in) +
             frame(0x8a, "unasked", in) + frame(0x80, "ef", in) +
             frame(0x88, closePayload(1000), in),
         "abcdef",
         "EOF",
         {{10, out, "are you there"}, close1000}},
        {"empty ping, empty data frame, empty close",
         frame(0x89, "", in) + frame(0x82, "", in) + frame(0x82, "z", in) + frame(0x88, "", in),
         "z",
         "status = StatusNoStatusRcvd and reason = \"\"",
         {{10, out, ""}, close1000}},
        {"compressed in two fragments",
         frame(0x42, deflated.substr(0, 3), in) + frame(0x80, deflated.substr(3), in) +
             frame(0x88, closePayload(4000, "x"), in),
         compressible,
         "status = StatusCode(4000) and reason = \"x\"",
         {{8, out, closePayload(4000)}}},
        {"text",
         frame(0x82, "ok", in) + frame(0x81, "hi", in),
         "ok",
         textErr,
         {{8, out, closePayload(1003, textErr)}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(in ? "server: " : "client: ") + c.name);
      auto [peer, raw] = tcpPair();
      // Compression is on for every case, so the plain messages also show that a frame without
      // RSV1 is passed through as it is.
      auto ws = NewConn(std::make_shared<OneByteReads>(raw), "", role, true);
      std::thread feeder([&, peer = peer] {
        for (char b : c.frames) {
          // Stops at the first failed write, since the other end may be finished before all bytes
          // are out.
          if (peer->Write(std::span<const char>(&b, 1)).err) return;
        }
      });
      std::string got;
      Error rerr;
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto [n, e] = ws->Read(buf);
        got.append(buf.data(), n);
        if (e) {
          rerr = e;
          break;
        }
      }
      feeder.join();
      EXPECT_EQ(got.size(), c.wantData.size());
      EXPECT_TRUE(got == c.wantData);
      EXPECT_EQ(rerr.Message(), c.wantErr);
      std::vector<WireFrame> replies;
      // The replies are few and small and wait in the socket until now. An early end of the
      // connection adds a frame with opcode -1, which makes the comparison below fail instead of
      // hanging.
      do {
        replies.push_back(readFrame(*peer));
      } while (replies.back().opcode != 8 && replies.back().opcode != -1);
      EXPECT_EQ(replies, c.replies);
      (void)ws->Close();
      (void)peer->Close();
    }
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
  // A timeout must not spoil the conn: the read further down blocks again once the deadline is
  // cleared.
  EXPECT_TRUE(net::IsTimeout(r.err)) << r.err.Message();
  // A cleared deadline lets reads block again; Close from another thread ends them.
  ASSERT_FALSE(ws->SetReadDeadline(std::nullopt));
  std::thread closer([&, &ws = ws] {
    // Long enough for the main thread to be blocked in its second Read when Close arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ws->Close());
  });
  auto r2 = ws->Read(b);
  closer.join();
  EXPECT_TRUE(r2.err);
  // After Close, both a write and a second Close report ErrClosed, while the first Close returned
  // no error.
  EXPECT_TRUE(errors::Is(ws->Write(std::span<const char>("x", 1)).err, net::ErrClosed()));
  EXPECT_TRUE(errors::Is(ws->Close(), net::ErrClosed()));
  // Returns once the server has seen the close as EOF, which shows that the close frame arrived
  // and the connection wasn't just cut.
  done.get_future().get();
  srv.join();
}

// A peer announcing more than the limit is refused on the frame header: close 1009 (or 1002 for
// an oversized control frame) while it is still sending, with the payload before it delivered
// and memory not grown by what it sends after.
TEST(Conn, RefusesFramesBeyondTheLimitFromTheirHeaders) {
  // 1 MiB, the 1048576 in the expected messages. The flood is four times the 16 MiB of growth
  // allowed below, so a conn that buffered it would be caught.
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kFlood = 64 << 20;
  struct Case {
    const char* name;
    std::string frames;  // then a flood of zeros
    size_t wantData;
    int wantClose;
    std::string wantErr;
  };
  // One fragment of 600 KiB is within the limit; a second makes 1200 KiB against 1024. The first
  // is therefore delivered in full, and the message is refused at the head of the second.
  const std::string first(600 << 10, 'a');
  // The ping gets 1002 and not 1009 because a control frame may carry at most 125 bytes whatever
  // the message limit is.
  const std::vector<Case> cases = {
      {"a frame of 2^62 bytes", clientFrameHead(0x82, uint64_t{1} << 62), 0, 1009,
       "status = StatusMessageTooBig and reason = \"message too big: more than 1048576 bytes\""},
      {"a fragment taking the message past the limit",
       clientFrame(0x02, first) + clientFrameHead(0x80, 600 << 10), first.size(), 1009,
       "status = StatusMessageTooBig and reason = \"message too big: more than 1048576 bytes\""},
      {"a ping of 2^62 bytes", clientFrameHead(0x89, uint64_t{1} << 62), 0, 1002,
       "WebSocket protocol violation: invalid frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = tcpPair();
    auto ws = NewServerConn(server, "", false, Limits{kLimit});
    resetPeak();
    // Read after the frames and conns are set up, so that their memory isn't counted as growth.
    const long before = statusKiB("VmHWM");
    std::thread writer([&, client = client] {
      if (client->Write(std::string_view(c.frames)).err) return;
      const std::string zeros(64 << 10, '\0');
      for (size_t sent = 0; sent < kFlood; sent += zeros.size()) {
        // Once the server has stopped reading, writes block or fail; the first failure ends the
        // flood.
        if (client->Write(std::string_view(zeros)).err) return;
      }
    });
    auto [n, err] = drain(*ws);
    EXPECT_EQ(c.wantData, n);
    EXPECT_EQ(c.wantErr, err.Message());
    // Reads from the client end while the writer may still be sending on it, which net::Conn
    // allows: one reader and one writer at a time.
    EXPECT_EQ(c.wantClose, readCloseCode(*client));
    (void)ws->Close();
    // Joined after ws is closed, because closing the server end is what releases a write blocked
    // on a full socket.
    writer.join();
    EXPECT_LT(statusKiB("VmHWM") - before, 16 << 10) << "KiB of peak growth";
    (void)client->Close();
  }
}

// A compressed message is inflated in step with Read: one of exactly the limit arrives whole
// (and the next after it), one inflating beyond it is closed with 1009.
TEST(Conn, InflatesWithinTheLimit) {
  constexpr size_t kLimit = 1 << 20;
  std::string exact(kLimit, '\0');
  // The five letters shift by one every 4096 bytes, so the message still compresses well but a
  // block from the wrong place doesn't match.
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>("quelt"[i % 5] + i / 4096);
  auto [client, server] = tcpPair();
  auto ws = NewServerConn(server, "", true, Limits{kLimit});
  const std::string bomb = deflateRaw(std::string(64 << 20, '\0'));
  // Guards the premise of the test: 64 MiB of zeros must really shrink to a small frame.
  ASSERT_LT(bomb.size(), 128u << 10);
  std::thread writer([&, client = client] {
    (void)client->Write(clientFrame(0xC2, deflateRaw(exact)) + clientFrame(0x82, exact) +
                        clientFrame(0xC2, bomb));
  });
  // This message inflates to exactly the limit and the next has the same size uncompressed. Both
  // arrive whole, so the count starts again with each message.
  EXPECT_EQ(exact, readExactly(*ws, exact.size()));
  EXPECT_EQ(exact, readExactly(*ws, exact.size()));
  auto [n, err] = drain(*ws);
  // Part of the message may be delivered before the limit is hit, but never more than the limit.
  EXPECT_LE(n, kLimit);
  EXPECT_EQ(1009, CloseStatus(err)) << err.Message();
  EXPECT_EQ(1009, readCloseCode(*client));
  writer.join();
  (void)ws->Close();
  (void)client->Close();
}

// Twenty deflate bombs at once against the default limit: each is cut at the limit while the
// memory held stays far below one inflated message.
TEST(Conn, ConcurrentBombsStayWithinBoundedMemory) {
  constexpr int kConns = 20;
  const size_t limit = Limits{}.maxMessageSize;
  // Inflates to 32 MiB, twice the default limit. It is built before resetPeak, so the memory used
  // to make it stays out of the measurement.
  const std::string frame = clientFrame(0xC2, deflateRaw(std::string(2 * limit, '\0')));
  resetPeak();
  const long before = statusKiB("VmHWM");
  std::vector<std::thread> readers;
  // Sized up front and never resized, so each thread can write its own slot without a lock. The
  // slots are read after the joins.
  std::vector<std::pair<size_t, Error>> results(kConns);
  // Keeps the client ends open until the readers are done; a peer that vanished could end a read
  // with another error than 1009.
  std::vector<std::shared_ptr<net::Conn>> clients;
  for (int i = 0; i < kConns; ++i) {
    auto [client, server] = tcpPair();
    clients.push_back(client);
    // Written before its reader exists, so the whole compressed frame has to fit into the socket
    // buffers.
    ASSERT_FALSE(client->Write(std::string_view(frame)).err);
    // i is captured by value because the loop changes it while earlier threads are still running.
    readers.emplace_back([&, i, server = server] {
      auto ws = NewServerConn(server, "", true);
      results[i] = drain(*ws);
      (void)ws->Close();
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& [n, err] : results) {
    EXPECT_LE(n, limit);
    EXPECT_EQ(1009, CloseStatus(err)) << err.Message();
  }
  // 64 MiB for 20 conns is about 3 MiB each, while holding one message up to the limit on each
  // would take 320 MiB.
  EXPECT_LT(statusKiB("VmHWM") - before, 64 << 10) << "KiB of peak growth";
  for (auto& c : clients) (void)c->Close();
}

// The adapter is a wrapper: idle reports reach the connection it wraps.
TEST(Conn, PassesIdleReportsOn) {
  class recordingConn final : public net::Conn, public net::idleReporter {
   public:
    explicit recordingConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
    Result<size_t> Read(std::span<char> b) override { return inner_->Read(b); }
    Result<size_t> Write(std::span<const char> b) override { return inner_->Write(b); }
    Error Close() override { return inner_->Close(); }
    std::shared_ptr<const net::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
    std::shared_ptr<const net::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetDeadline(std::optional<SteadyTime> t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(std::optional<SteadyTime> t) override {
      return inner_->SetReadDeadline(t);
    }
    Error SetWriteDeadline(std::optional<SteadyTime> t) override {
      return inner_->SetWriteDeadline(t);
    }
    // Records the reports in order; the other methods forward to the wrapped conn.
    void SetIdle(bool idle) override { reports.push_back(idle); }
    std::vector<bool> reports;

   private:
    std::shared_ptr<net::Conn> inner_;
  };
  auto [client, server] = tcpPair();
  auto raw = std::make_shared<recordingConn>(server);
  auto ws = NewServerConn(raw, "", false);
  // Called on the WebSocket conn, but expected to show up in raw.
  net::ReportIdle(*ws, true);
  net::ReportIdle(*ws, false);
  EXPECT_EQ((std::vector<bool>{true, false}), raw->reports);
  (void)client->Close();
  (void)ws->Close();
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
    // Calls are told apart by order: the first is the handwritten request with a foreign Origin,
    // the second comes from Dial.
    if (calls++ == 0) {
      refused.set_value(err);
      // Nothing is left to send, since Accept has already answered the refusal on w.
      return;
    }
    ASSERT_FALSE(err) << err.Message();
    char buf[16];
    auto [n, rerr] = ws->Read(buf);
    ASSERT_FALSE(rerr);
    writeAll(*ws, std::string(buf, n) + "!");
    (void)ws->Close();
  });
  // Serve blocks, so it gets a thread of its own, which ends after server.Close below.
  std::thread serving([&, l = l] { (void)server.Serve(l); });

  // Another host in Origin: 403, and the handler sees the reason.
  auto [c, derr] = net::DialTCP(Background(), hostPort);
  ASSERT_FALSE(derr);
  // Written by hand because Dial sends no Origin and so could never trigger this refusal.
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
  // The handler closes its conn after the echo, and that close with 1000 arrives here as EOF.
  EXPECT_TRUE(errors::Is(ws->Read(b).err, ErrEOF()));
  (void)ws->Close();
  (void)server.Close();
  serving.join();
}

}  // namespace
}  // namespace quelt::websocket
