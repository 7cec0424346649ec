// The WebSocket tunnel end to end: our gRPC client dialling through the WebSocket dialer to our
// gRPC server on WebsocketListenAndServe, an independent WebSocket client (Python's websockets)
// on the same listener, refused upgrades, and bad input on the port.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpcutil/grpcdialer/grpcdialer.h"
#include "grpcutil/grpcutil.h"
#include "listenutil/listenutil.h"
#include "log/testing/recorder.h"
#include "netutil/netutil.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"
#include "platform/grpc/client.h"
#include "platform/grpc/server.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/http/http.h"
#include "platform/testing/closed_port.h"
#include "platform/websocket/websocket.h"

namespace quelt::listenutil {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using lineLog = logtest::Recorder;

// A WebsocketListenAndServe on a port of 127.0.0.1 the system picks, at /tunnel.
struct wsServer {
  // The fixed options are appended after the caller's, so they win over a logger or callback
  // passed in. The callback runs while WebsocketListenAndServe binds the port, so hostPort is
  // filled in by the time it returns and port and uri can be derived from it.
  explicit wsServer(std::vector<Option> opts = {}) {
    opts.push_back(Log(lg));
    opts.push_back(AnyPortForZero());
    opts.push_back(OnListening([this](const std::string& at) { hostPort = at; }));
    auto [l, err] = WebsocketListenAndServe("ws://127.0.0.1:0/tunnel", opts);
    if (err) Panic(err.Message());
    listener = l;
    port = std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str());
    uri = "ws://" + hostPort + "/tunnel";
  }
  // Initialised before the constructor body runs, so the Log option there gets a live recorder.
  std::shared_ptr<lineLog> lg = std::make_shared<lineLog>();
  int port = 0;
  std::string hostPort, uri;
  WSListener listener;
};

// Our gRPC server with TLS and the Echo service on a WSListener.
class grpcOverWS {
 public:
  // The service is registered before the serving thread starts. Serve blocks, so it gets a thread
  // of its own and a copy of the WSListener, which shares its state with ws.listener.
  grpcOverWS() {
    const auto& certs = grpctest::LocalhostCerts();
    auto [creds, err] = grpcutil::NewServerTLS(certs.chainPem, certs.keyPem);
    if (err) Panic(err.Message());
    server_ = std::make_unique<grpc::Server>(std::vector<grpc::ServerOption>{grpc::Creds(creds)});
    server_->RegisterService(grpctest::EchoService());
    serving_ =
        Thread([this] { served_ = server_->Serve(std::make_shared<WSListener>(ws.listener)); });
  }
  // Stop makes Serve return, and the join then keeps server_ and served_ alive until the thread
  // has finished with them.
  ~grpcOverWS() {
    server_->Stop();
    serving_.Join();
  }
  // Declared first, so it is built before the gRPC server that listens on it and destroyed after
  // it.
  wsServer ws;

 private:
  std::unique_ptr<grpc::Server> server_;
  Error served_;
  Thread serving_;
};

// Unary echoes of payloads below and above the compression threshold through a client made
// with dialer; the first error.
Error echoThrough(const grpc::DialOption& dialer) {
  // The dialer decides where the connection goes; the function from uncompressedDial, for one,
  // takes only a context and never sees this name.
  auto [cc, err] = grpc::Dial(
      "localhost", {dialer, grpc::WithTransportCredentials(
                                grpcutil::NewClientTLS(grpctest::LocalhostCerts().caPem))});
  if (err) return err;
  // The sizes run from an empty payload over the neighbours 511 and 512 to 300000 bytes, which is
  // well beyond HTTP/2's default frame size of 16384.
  for (size_t size : {0, 100, 511, 512, 5000, 300000}) {
    // Each call has its own 20 s, so a stalled tunnel ends in an error and not in a hanging test.
    auto [ctx, cancel] = WithTimeout(Background(), 20 * kSecond);
    quelt::test::EchoRequest req;
    std::string payload(size, '\0');
    // A fixed pattern: i = 1 gives 7919 >> 3 = 989, of which the low byte 221 is kept. It repeats
    // after 2048 bytes, since only the low 11 bits of the product count.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
    req.set_payload(payload);
    req.set_text("hi");
    quelt::test::EchoResponse resp;
    err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", req, &resp);
    cancel();
    // Leaves the loop and does not return, so that the client connection is closed after a failure
    // too.
    if (err) break;
    if (resp.payload() != payload) {
      err = errors::New(Sprintf("payload of %d bytes came back changed", size));
      break;
    }
  }
  (void)cc->Close();
  // Still holds the first failure, whether from the call or from the comparison, because the
  // result of Close is dropped.
  return err;
}

// An opening handshake without the compression offer on raw, a connection to port.
Result<std::shared_ptr<net::Conn>> upgradeUncompressed(const std::shared_ptr<net::Conn>& raw,
                                                       int port) {
  // The request names no extension, which is what makes the tunnel uncompressed. Any failure
  // returns a null connection and leaves raw open for the caller.
  http::Request req;
  req.target = "/tunnel";
  req.host = Sprintf("127.0.0.1:%d", port);
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "websocket");
  req.header.Set("Sec-WebSocket-Version", "13");
  req.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  if (Error e = http::WriteRequest(*raw, req)) return {nullptr, e};
  auto [resp, rerr] = http::ReadResponse(*raw);
  if (rerr) return {nullptr, rerr};
  // No extension was offered, so an answer that names one is as much a failure as a status other
  // than 101.
  if (resp.statusCode != 101 || resp.header.Has("Sec-WebSocket-Extensions")) {
    return {nullptr, errors::New(Sprintf("unexpected answer %d", resp.statusCode))};
  }
  // Frames may follow the 101 at once, so what was read beyond the response head goes along with
  // raw; without it the start of the stream would be lost.
  return {websocket::NewConn(raw, resp.buffered, websocket::Role::kClient, false), {}};
}

// upgradeUncompressed as a dialer in its own right.
netutil::DialWithContextFunc uncompressedDial(int port) {
  // Opens a new TCP connection at each call, so the gRPC client can dial more than once. ctx
  // governs the TCP dial alone; the handshake does not take it.
  return [port](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
    auto [raw, err] = net::DialTCP(ctx, Sprintf("127.0.0.1:%d", port));
    if (err) return {nullptr, err};
    return upgradeUncompressed(raw, port);
  };
}

// Sends the same echoes to one server twice, first through the dialer that offers compression and
// then through the one that does not. The server's log line ends right after the port because no
// cap was set.
TEST(Tunnel, CarriesGRPCWithTLSWithAndWithoutCompression) {
  grpcOverWS s;
  auto lg = std::make_shared<lineLog>();
  EXPECT_FALSE(echoThrough(grpcdialer::WebSocketDialer(s.ws.uri, lg)));
  EXPECT_THAT(lg->Lines(), Contains("Dialling " + s.ws.uri + "..."));
  EXPECT_FALSE(echoThrough(grpcdialer::WithContextDialer(uncompressedDial(s.ws.port))));
  EXPECT_THAT(s.ws.lg->Lines(), Contains("Listening on " + s.ws.hostPort));
}

TEST(WebSocketDialer, LogsFailedAttempts) {
  const testnet::ClosedPort nobody;  // nothing listens there
  const std::string uri = Sprintf("ws://127.0.0.1:%d/tunnel", nobody.Port());
  auto lg = std::make_shared<lineLog>();
  auto [c, err] = netutil::WebSocketDialWithContextFunc(uri, lg)(Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to WebSocket dial: "));
  // Exactly two lines are expected: one before the attempt, and one that repeats the returned
  // error word for word, so that the log and the caller tell the same story.
  EXPECT_THAT(lg->Lines(), ElementsAre("Dialling " + uri + "...",
                                       "Error establishing connection: " + err.Message()));
}

// A listener that answers one upgrade request with the given extension header; the request's
// head as received.
class fakeUpgradeServer {
 public:
  // The socket listens before the thread starts, so URI() is valid and a client can connect as
  // soon as the constructor returns.
  explicit fakeUpgradeServer(std::string extensions) : extensions_(std::move(extensions)) {
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    if (err) Panic(err.Message());
    l_ = l;
    t_ = Thread([this] { serve(); });
  }
  // Closing the listener ends an Accept to which no client came. A client that did connect has to
  // close its end first, since serve() waits for it in its last Read and the join waits for
  // serve().
  ~fakeUpgradeServer() {
    (void)l_->Close();
    t_.Join();
  }
  std::string URI() const { return "ws://" + l_->Addr()->String() + "/p"; }
  std::string Head() {
    // serve() writes head_ on its own thread, hence the lock. The result is empty until a whole
    // request head has arrived.
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void serve() {
    auto [c, err] = l_->Accept();
    if (err) return;
    std::string got;
    char buf[4096];
    // The head may come in several reads, and a blank line marks its end. The whole text is
    // searched each time, so an end split between two reads is still found.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [n, rerr] = c->Read(std::span(buf, sizeof buf));
      if (rerr) return;
      got.append(buf, n);
    }
    std::string key;
    // Each "\r\n" found starts a line two bytes further on, so the request line is skipped. After
    // the last one pos equals the size of got, if nothing follows the head: substr then gives an
    // empty line and the next find ends the loop.
    for (size_t pos = 0; (pos = got.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      std::string line = got.substr(pos, got.find("\r\n", pos) - pos);
      // rfind with position 0 tests for a prefix, and 19 is the length of that prefix, so only the
      // value is kept. The match depends on the client's exact spelling of the name.
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
    }
    {
      // Stored before the answer is sent, so a client that has its answer finds the head through
      // Head().
      std::lock_guard lock(mu_);
      head_ = got;
    }
    // The accept value is computed from the client's own key, so that the extension header is what
    // decides whether the dial succeeds.
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket::AcceptKey(key) + "\r\nSec-WebSocket-Extensions: " + extensions_ + "\r\n\r\n";
    (void)c->Write(std::string_view(resp));
    (void)c->Read(std::span(buf, sizeof buf));  // until the client goes
    (void)c->Close();
  }

  const std::string extensions_;
  std::shared_ptr<net::Listener> l_;
  std::mutex mu_;
  std::string head_;
  Thread t_;
};

// The first answer repeats the offer. The second leaves out one parameter and names a window of 15
// bits, the largest that deflate has, and must pass as well. A 10-bit server window and an unknown
// parameter must fail the dial, even though the status is 101.
TEST(WebSocketDialer, OffersCompressionWithoutContextTakeoverAndChecksTheAnswer) {
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {"permessage-deflate; client_no_context_takeover; server_no_context_takeover", true},
      {"permessage-deflate; server_no_context_takeover; client_max_window_bits=15", true},
      {"permessage-deflate; server_max_window_bits=10", false},
      {"permessage-deflate; client_no_context_takeover; mystery", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fakeUpgradeServer s(c.answer);
    auto [conn, err] = netutil::WebSocketDialWithContextFunc(s.URI(), nullptr)(Background());
    EXPECT_THAT(s.Head(), HasSubstr("\r\nSec-WebSocket-Extensions: permessage-deflate; "
                                    "client_no_context_takeover; server_no_context_takeover\r\n"));
    EXPECT_THAT(s.Head(), StartsWith("GET /p HTTP/1.1\r\n"));
    EXPECT_THAT(s.Head(), testing::Not(HasSubstr("Origin:")));
    if (c.ok) {
      EXPECT_FALSE(err) << err;
      // Lets serve() out of its last Read; the destructor of s joins that thread at the end of
      // each round.
      if (conn) (void)conn->Close();
    } else {
      EXPECT_THAT(err.Message(), StartsWith("failed to WebSocket dial: "));
    }
  }
}

// Sends a raw HTTP request to hostPort; the response.
http::Response rawRequest(const std::string& hostPort, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto [c, err] = net::DialTCP(Background(), hostPort);
  // Failures of the transport panic, so callers can compare the status code directly. A refusal is
  // an ordinary response and comes back as one.
  if (err) Panic(err.Message());
  http::Request req;
  req.target = path;
  req.host = hostPort;
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  if (Error e = http::WriteRequest(*c, req)) Panic(e.Message());
  auto [resp, rerr] = http::ReadResponse(*c);
  if (rerr) Panic(rerr.Message());
  (void)c->Close();
  return resp;
}

// A complete and valid set of upgrade headers. Tests copy it and append one header, so that the
// addition alone accounts for the refusal.
const std::vector<std::pair<std::string, std::string>> kUpgrade = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Echoes every connection accepted from l until l is closed; counts them.
class echoAcceptor {
 public:
  // One thread accepts, and each connection is echoed by a worker of its own, so a silent client
  // does not hold up the next one. The workers capture the connection and not this object, so they
  // may outlive it.
  explicit echoAcceptor(WSListener l) : l_(std::move(l)) {
    t_ = Thread([this] {
      for (;;) {
        auto [c, err] = l_.Accept();
        if (err) return;
        // Counted before the echo starts, so a client that has its echo is already included. The
        // count is atomic because the test reads it from another thread.
        ++accepted;
        Go([c = c] {
          char buf[65536];
          for (;;) {
            auto [n, rerr] = c->Read(std::span(buf, sizeof buf));
            if (rerr) break;
            if (c->Write(std::span<const char>(buf, n)).err) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~echoAcceptor() {
    (void)l_.Close();
    // The close before it ends the blocked Accept, without which this join would not return.
    // Copies of a WSListener share their close, so the test's own listener is closed as well.
    t_.Join();
  }
  std::atomic<int> accepted = 0;

 private:
  WSListener l_;
  Thread t_;
};

// In any mode but text, the client sends 20004 bytes as two messages of 10 and 19994 bytes. It
// gathers replies until the length matches, so the echo may be cut into messages differently. In
// text mode it sends one text message and prints the close code and reason it receives.
const char kPythonClient[] = R"(
import asyncio, sys, websockets
async def main(uri, mode, origin):
    async with websockets.connect(uri, compression="deflate", origin=origin) as ws:
        print("extensions:", ws.response_headers.get("Sec-WebSocket-Extensions"))
        if mode == "text":
            await ws.send("some text")
            try:
                await ws.recv()
            except websockets.ConnectionClosed as e:
                print("closed:", e.rcvd.code, e.rcvd.reason)
            return
        sent = bytes((i * 31) % 251 for i in range(20000)) + b"tail"
        await ws.send(sent[:10])
        await ws.send(sent[10:])
        got = b""
        while len(got) < len(sent):
            got += await ws.recv()
        print("echo:", "same" if got == sent else "different")
asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
)";

// Runs the Python client; its standard output and error.
std::string runPython(const std::string& uri, const std::string& mode,
                      const std::string& origin = "") {
  char path[] = "/tmp/ws_client_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) Panic("mkstemp");
  // sizeof counts the terminating NUL, which is not part of the script.
  if (write(fd, kPythonClient, sizeof kPythonClient - 1) < 0) Panic("write");
  close(fd);
  // The arguments reach the shell unquoted, so they must hold no spaces or shell characters.
  // timeout ends a client that hangs after 20 s.
  std::string cmd = "timeout 20 /usr/bin/python3 " + std::string(path) + " " + uri + " " + mode;
  if (!origin.empty()) cmd += " " + origin;
  // Error output joins the result because some tests look there for the status or close code that
  // ended the client.
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  // pclose has waited for the client to end, so the script is removed only after its use.
  unlink(path);
  return out;
}

TEST(WebsocketListenAndServe, ServesAnIndependentClient) {
  wsServer s;
  echoAcceptor echo(s.listener);
  std::string out = runPython(s.uri, "binary");
  EXPECT_THAT(out, HasSubstr("extensions: permessage-deflate")) << out;
  EXPECT_THAT(out, HasSubstr("echo: same")) << out;
  // The same host as Host is no foreign origin.
  out = runPython(s.uri, "binary", "http://" + s.hostPort);
  EXPECT_THAT(out, HasSubstr("echo: same")) << out;

  // A text message ends the stream with 1003.
  out = runPython(s.uri, "text");
  EXPECT_THAT(out, HasSubstr("closed: 1003 unexpected frame type read (expected MessageBinary): "
                             "MessageText"))
      << out;
  // One for each run. The text client counts too, since its upgrade succeeds and only the first
  // read fails.
  EXPECT_EQ(3, echo.accepted.load());
}

// The connections it hands out name the TCP peer of the upgrade, which the log lines of the
// server behind it show.
TEST(WebsocketListenAndServe, NamesTheTCPPeerOfTheUpgrade) {
  wsServer s;
  auto [raw, err] = net::DialTCP(Background(), s.hostPort);
  ASSERT_FALSE(err) << err;
  auto [client, uerr] = upgradeUncompressed(raw, s.port);
  ASSERT_FALSE(uerr) << uerr;
  // The handshake above was answered before anyone accepted, which is why client and server can
  // share this one thread.
  auto [accepted, aerr] = s.listener.Accept();
  ASSERT_FALSE(aerr) << aerr;
  // The local address of the client's socket is the peer address as the server sees it, port
  // included.
  EXPECT_EQ(raw->LocalAddr()->String(), accepted->RemoteAddr()->String());
  EXPECT_THAT(accepted->RemoteAddr()->String(), StartsWith("127.0.0.1:"));
  // Still the WebSocket stream underneath.
  ASSERT_FALSE(client->Write(std::span<const char>("ping", 4)).err);
  std::string got;
  char buf[4];
  while (got.size() < 4) {
    // Asks only for what is still missing, as the four bytes may arrive in pieces.
    auto [n, rerr] = accepted->Read(std::span<char>(buf, 4 - got.size()));
    ASSERT_FALSE(rerr) << rerr;
    got.append(buf, n);
  }
  EXPECT_EQ("ping", got);
  (void)client->Close();
  (void)accepted->Close();
}

TEST(WebsocketListenAndServe, ClosesUpgradesOnceItsListenerIsClosed) {
  wsServer s;
  // This closes the WSListener alone. The HTTP server behind it goes on answering, so the client
  // below still gets its upgrade, and with it the extensions line, before the connection is
  // closed.
  EXPECT_FALSE(s.listener.Close());
  std::string out = runPython(s.uri, "binary");
  EXPECT_THAT(out, HasSubstr("extensions: permessage-deflate")) << out;
  EXPECT_THAT(out, HasSubstr("1000")) << out;  // closed normally by the handler
  EXPECT_THAT(out, testing::Not(HasSubstr("echo:"))) << out;
}

TEST(WebsocketListenAndServe, RefusesWhatIsNoUpgradeForItsPath) {
  wsServer s;
  echoAcceptor echo(s.listener);

  EXPECT_EQ(404, rawRequest(s.hostPort, "/other", kUpgrade).statusCode);
  // Paths are compared exactly, so a trailing slash makes another path.
  EXPECT_EQ(404, rawRequest(s.hostPort, "/tunnel/", kUpgrade).statusCode);

  auto foreign = kUpgrade;
  // The host here differs from the one in Host. Requests without an Origin, or with one that
  // matches, pass in the tests above.
  foreign.emplace_back("Origin", "http://elsewhere.example");
  EXPECT_EQ(403, rawRequest(s.hostPort, "/tunnel", foreign).statusCode);
  std::string out = runPython(s.uri, "binary", "http://elsewhere.example");
  EXPECT_THAT(out, HasSubstr("403")) << out;

  http::Response plain = rawRequest(s.hostPort, "/tunnel", {});
  // Any error status will do for a request with no upgrade headers at all.
  EXPECT_GE(plain.statusCode, 400);

  auto badParams = kUpgrade;
  badParams.emplace_back("Sec-WebSocket-Extensions",
                         "permessage-deflate; server_max_window_bits=10");
  EXPECT_EQ(400, rawRequest(s.hostPort, "/tunnel", badParams).statusCode);

  int refused = 0;
  for (const auto& line : s.lg->Lines()) {
    if (line.starts_with("Error accepting websocket connection: ")) ++refused;
  }
  // The four are the two foreign origins, the plain request and the bad extension parameter. The
  // two 404s leave no such line, because the path is screened before the WebSocket handler runs.
  EXPECT_EQ(4, refused);
  EXPECT_THAT(s.lg->Lines(), Contains(HasSubstr("elsewhere.example")));
  // A refused upgrade must not reach Accept.
  EXPECT_EQ(0, echo.accepted.load());
}

// The upgrade request is bounded before anything is upgraded: a head not complete within the
// handshake time-out is cut, one over the size limit gets 431, and one announcing a body gets
// 400 (404 off the path) at once. The body is never sent here: an answer that waited for it
// would come too late, after the time-out closed the connection without one.
TEST(WebsocketListenAndServe, BoundsTheUpgradeRequest) {
  // The header limit is 16 << 10 = 16384 bytes, which the 17 << 10 = 17408 bytes of padding below
  // exceed on their own.
  wsServer s({HandshakeTimeout(300 * kMillisecond), MaxHeaderBytes(16 << 10)});
  echoAcceptor echo(s.listener);
  // Hands back the connection still open. Its 20 s deadline turns a missing answer into a read
  // error, and is far longer than the 300 ms under test.
  auto send = [&](const std::string& raw) {
    auto [c, err] = net::DialTCP(Background(), s.hostPort);
    if (err) Panic(err.Message());
    (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(c->Write(std::string_view(raw)).err);
    return c;
  };

  // The blank line is left out, so the head never ends.
  auto unfinished = send("GET /tunnel HTTP/1.1\r\nHost: x\r\n");
  char b[64];
  auto [n, err] = unfinished->Read(b);
  // No bytes and an end of file mean that the server hung up without sending a status.
  EXPECT_EQ(0u, n);
  EXPECT_TRUE(errors::Is(err, ErrEOF())) << err;
  EXPECT_THAT(s.lg->Lines(), Contains(StartsWith("http: closing connection from 127.0.0.1:")));
  EXPECT_THAT(s.lg->Lines(), Contains(HasSubstr(": request head not complete within 300ms")));

  // Ends without the blank line, so that each case can add its own header and then finish the
  // head.
  const std::string head =
      "GET /tunnel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The two cases with a body are valid upgrades but for the body they announce. The last has both
  // a wrong path and a body; the path is checked first, so it gets 404 and not 400.
  for (const Case& c : {
           Case{"17 KiB of header", head + "X-Pad: " + std::string(17 << 10, 'a') + "\r\n\r\n",
                431},
           Case{"a length", head + "Content-Length: 1000000\r\n\r\n", 400},
           Case{"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", 400},
           Case{"off the path", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n",
                404},
       }) {
    SCOPED_TRACE(c.name);
    auto conn = send(c.raw);
    auto [resp, rerr] = http::ReadResponse(*conn);
    ASSERT_FALSE(rerr) << rerr;
    EXPECT_EQ(c.status, resp.statusCode);
  }
  EXPECT_EQ(0, echo.accepted.load());
  // A proper client still gets through under the same limits, after all the refusals.
  std::string out = runPython(s.uri, "binary");
  EXPECT_THAT(out, HasSubstr("echo: same")) << out;
}

TEST(WebsocketListenAndServe, KeepsServingAfterBadInput) {
  // Eight leaves room for the three connections held below and the Python client, so none has to
  // give way to another.
  wsServer s({MaxNumConnections(8)});
  echoAcceptor echo(s.listener);

  std::vector<std::shared_ptr<net::Conn>> held;
  std::string junk(5000, '\0');
  // Fixed bytes, so that a failure repeats: 7, 138, then 269 - 256 = 13, and so on.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
  // The inputs are noise, a request head cut off inside a header name, and a complete upgrade with
  // three stray bytes behind it.
  for (const std::string& input :
       {junk, std::string("GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgr"),
        std::string("GET /tunnel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x82\xff\x01")}) {
    auto [c, err] = net::DialTCP(Background(), s.hostPort);
    ASSERT_FALSE(err);
    (void)c->Write(std::string_view(input));
    // Kept open, so that the client has to be served beside these connections and not after them.
    held.push_back(c);
  }
  std::string out = runPython(s.uri, "binary");
  EXPECT_THAT(out, HasSubstr("echo: same")) << out;
  for (auto& c : held) (void)c->Close();
}

TEST(WebsocketListenAndServe, CapsTheRawConnectionsAndASilentOneGivesWay) {
  wsServer s({MaxNumConnections(1)});
  echoAcceptor echo(s.listener);
  // The cap behind the WebSocket listener, for its counters.
  const auto cap = CapOf(std::make_shared<WSListener>(s.listener));
  // A cap of 1 makes TCPListener wrap its listener, and WebsocketListenAndServe keeps that wrapper
  // in the WSListener, so it is found here.
  ASSERT_NE(nullptr, cap);
  auto [held, err] = net::DialTCP(Background(), s.hostPort);
  ASSERT_FALSE(err);
  // Wait for the server to count it, so that the client below comes after it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cap->Count() < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(1, cap->Count());

  // A connection that sent nothing holds no slot against a client at work.
  std::string out = runPython(s.uri, "binary");
  EXPECT_THAT(out, HasSubstr("echo: same")) << out;
  char b = 0;
  // Only the byte count is compared: zero shows that the connection was closed, whichever error
  // came with it.
  EXPECT_EQ(0u, held->Read(std::span(&b, 1)).value);
  EXPECT_THAT(s.lg->Lines(), Contains(StartsWith("Maximum number of connection reached: Closing "
                                                 "connection ")));
  // The held connection was evicted while still opening, as it had sent nothing. The newcomer took
  // its place, so nothing counts as dropped.
  EXPECT_EQ(1u, cap->Stats().evictedOpening);
  EXPECT_EQ(0u, cap->Stats().dropped);
}

}  // namespace
}  // namespace quelt::listenutil
