// Malformed and hostile traffic: the server answers what it can with a clear error, closes what
// it cannot make sense of, never crashes or wedges, and keeps serving its other clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "platform/grpc/server.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.grpc.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::grpctest {
namespace {

using quelt::test::Echo;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kUnary = "/quelt.test.Echo/Unary";
constexpr auto kCollect = "/quelt.test.Echo/Collect";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

EchoRequest request(std::string text, std::string payload = "") {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  return r;
}

class BadInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareGrpcpp(); }

  void SetUp() override {
    good_ = Echo::NewStub(NewGrpcppChannel(server_.Address(), LocalhostCerts().caPem));
    ExpectServing();
  }

  // Nothing may be left running or stuck: a graceful stop finishes promptly.
  void TearDown() override {
    std::promise<void> stopped;
    std::thread stopper([&] {
      server_.Server().GracefulStop();
      stopped.set_value();
    });
    auto done = stopped.get_future().wait_for(seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(done) << "GracefulStop did not return: a call or connection is wedged";
    if (!done) server_.Server().Stop();
    stopper.join();
  }

  // A well-behaved client, connected before the bad one came, is still served.
  void ExpectServing() {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
    EchoResponse resp;
    auto status = good_->Unary(&ctx, request("still here"), &resp);
    EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    EXPECT_EQ("still here", resp.text());
  }

  EchoServer server_{LocalhostCerts(),
                     {grpc::ConnectionTimeout(1 * kSecond), grpc::WriteTimeout(3 * kSecond)}};
  std::unique_ptr<Echo::Stub> good_;
};

TEST_F(BadInputTest, GarbageInsteadOfTLSIsClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", randomBytes(4096, 1)},
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"clear-text HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"silence", ""},  // ended by the handshake deadline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.Port());
    ASSERT_TRUE(conn.Write(c.bytes));
    EXPECT_TRUE(conn.WaitClosed(milliseconds(10000)));
    ExpectServing();
  }
}

TEST_F(BadInputTest, TLSWithoutH2IsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
  } cases[] = {{"no ALPN", {}}, {"http/1.1 only", {"http/1.1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.Port());
    std::string err = conn.StartTLS(c.alpn);
    EXPECT_NE("", err) << "handshake succeeded with ALPN \"" << conn.Alpn() << "\"";
    EXPECT_TRUE(conn.WaitClosed(milliseconds(10000)));
    ExpectServing();
  }
}

TEST_F(BadInputTest, GarbageInsteadOfHTTP2IsClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", randomBytes(4096, 2)},
      {"HTTP/1.1 request", "POST /quelt.test.Echo/Unary HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"truncated preface", "PRI * HTTP/2.0\r\n"},  // ended by the handshake deadline
      {"silence", ""},
      {"preface then random frames", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + randomBytes(1000, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_.Port());
    ASSERT_EQ("", conn.StartTLS({"h2"}));
    EXPECT_EQ("h2", conn.Alpn());
    ASSERT_TRUE(conn.Write(c.bytes));
    EXPECT_TRUE(conn.WaitClosed(milliseconds(10000)));
    ExpectServing();
  }
}

TEST_F(BadInputTest, BadRequestsGetAClearStatus) {
  const std::string message = GrpcFrame(request("hi"));
  auto headers = [](const std::string& path, const std::string& contentType = "application/grpc",
                    H2Client::Headers extra = {}) {
    auto h = GrpcRequestHeaders(path, contentType);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  std::string announcesMore = GrpcFrame("0123456789").substr(0, 5);
  announcesMore[4] = static_cast<char>(200);  // 200 bytes announced, 10 follow
  announcesMore += "0123456789";
  std::string badFlag = message;
  badFlag[0] = 2;
  std::string compressed = message;
  compressed[0] = 1;
  std::string overLimit = GrpcFrame("").substr(0, 5);
  overLimit[1] = 1;  // 16 MiB announced

  struct Case {
    const char* name;
    H2Client::Headers headers;
    std::string body;
    // The grpc-status expected; negative: the request is refused with this HTTP status (and
    // some grpc-status other than 0).
    int want;
  } cases[] = {
      {"good request", headers(kUnary), message, 0},
      {"content type with a subtype", headers(kUnary, "application/grpc+proto"), message, 0},
      {"wrong content type", headers(kUnary, "text/plain"), message, -415},
      {"no content type",
       {{":method", "POST"}, {":scheme", "https"}, {":path", kUnary}, {":authority", "localhost"}},
       message,
       -415},
      {"unknown method", headers("/quelt.test.Echo/Nope"), message, 12},
      {"unknown service", headers("/nope.Nope/Unary"), message, 12},
      {"malformed path", headers("/nopath"), message, 12},
      {"message shorter than its prefix", headers(kUnary), announcesMore, 13},
      {"message shorter than its prefix, streaming", headers(kCollect), message + announcesMore,
       13},
      {"prefix cut short", headers(kUnary), message.substr(0, 3), 13},
      {"bad compressed flag", headers(kUnary), badFlag, 13},
      {"compressed without grpc-encoding", headers(kUnary), compressed, 13},
      {"unknown grpc-encoding", headers(kUnary, "application/grpc", {{"grpc-encoding", "br"}}),
       compressed, 12},
      {"message that does not parse", headers(kUnary), GrpcFrame(std::string(20, '\xff')), 13},
      {"message over the limit", headers(kUnary), overLimit, 8},
      {"bad grpc-timeout", headers(kUnary, "application/grpc", {{"grpc-timeout", "soon"}}), message,
       -400},
  };
  H2Conn h2(server_.Port());
  ASSERT_EQ("", h2.tlsError);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t id = h2.client->Submit(c.headers, c.body, true);
    ASSERT_TRUE(h2.client->AwaitClosed(id, milliseconds(10000)));
    const auto& st = h2.client->Get(id);
    std::string httpStatus = st.headers.count(":status") ? st.headers.at(":status") : "";
    std::string grpcStatus = GrpcTrailer(st, "grpc-status");
    std::string grpcMessage = GrpcTrailer(st, "grpc-message");
    SCOPED_TRACE("HTTP " + httpStatus + ", grpc-status " + grpcStatus + " " + grpcMessage);
    EXPECT_EQ(0u, st.errorCode);
    if (c.want >= 0) {
      EXPECT_EQ("200", httpStatus);
      EXPECT_EQ(std::to_string(c.want), grpcStatus);
      if (c.want != 0) {
        EXPECT_NE("", grpcMessage);
      }
    } else {
      EXPECT_EQ(std::to_string(-c.want), httpStatus);
      EXPECT_NE("", grpcStatus);
      EXPECT_NE("0", grpcStatus);
    }
  }
  // The connection itself is still good, and so is everybody else's.
  int32_t id = h2.client->Submit(headers(kUnary), message, true);
  ASSERT_TRUE(h2.client->AwaitClosed(id, milliseconds(10000)));
  EXPECT_EQ("0", GrpcTrailer(h2.client->Get(id), "grpc-status"));
  ExpectServing();
}

TEST_F(BadInputTest, UnfinishedMessagesWaitWithoutBlockingOthers) {
  std::string partial = GrpcFrame(request("", std::string(1000, 'p'))).substr(0, 500);
  {
    H2Conn h2(server_.Port());
    ASSERT_EQ("", h2.tlsError);
    int32_t unary = h2.client->Submit(GrpcRequestHeaders(kUnary), partial, false);
    int32_t stream =
        h2.client->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("one")) + partial, false);
    ASSERT_TRUE(h2.client->Flush());
    ASSERT_TRUE(server_.Probe().WaitReceived(1, seconds(10)));
    ExpectServing();
    h2.client->RunUntil([] { return false; }, milliseconds(200));
    EXPECT_FALSE(h2.client->Get(unary).closed);
    EXPECT_FALSE(h2.client->Get(stream).closed);
    // The client goes away in the middle of both messages.
  }
  // Two good calls and the stream have ended; the unary call never reached its handler.
  auto calls = server_.Probe().WaitEnded(3, seconds(10));
  ASSERT_EQ(3u, calls.size()) << "the streaming handler did not end";
  auto stream = std::find_if(calls.begin(), calls.end(),
                             [](const auto& call) { return call.method == kCollect; });
  ASSERT_NE(calls.end(), stream);
  EXPECT_EQ(1, stream->messages);
  EXPECT_TRUE(stream->recvErr);
  EXPECT_TRUE(stream->ctxErr);
  ExpectServing();
}

TEST_F(BadInputTest, ManyStreamsNeverReadIsCutByTheWriteDeadline) {
  // More streams than the server runs at once, each asking for 1 MiB, from a client that reads
  // nothing at all. Its windows are wide open: only TCP holds the server's writes back.
  H2Client::Options opts;
  opts.assumedMaxConcurrentStreams = 1000;
  opts.initialWindowSize = (1u << 31) - 1;
  opts.connectionWindowSize = (1 << 30);
  H2Conn h2(server_.Port(), opts, 4096);
  ASSERT_EQ("", h2.tlsError);
  EchoRequest req = request("big reply");
  req.set_response_size(1 << 20);
  for (int i = 0; i < 300; i++) {
    h2.client->Submit(GrpcRequestHeaders(kUnary), GrpcFrame(req), true);
  }
  ASSERT_TRUE(h2.client->Flush());

  // The good client's call in SetUp, then the streams within the limit (100 by default): their
  // replies never finish, so they keep their places and the others are refused.
  ASSERT_GE(server_.Probe().WaitEnded(101, seconds(10)).size(), 2u);
  ExpectServing();
  EXPECT_LE(server_.Probe().MaxRunning(), 101);  // the stream limit, and the good client
  std::this_thread::sleep_for(seconds(4));       // past the write deadline
  ExpectServing();
  // Draining now would let a server that had not cut the connection finish its replies and
  // keep the connection open.
  EXPECT_TRUE(h2.conn.WaitClosed(milliseconds(30000)));
  EXPECT_LE(server_.Probe().WaitEnded(0, milliseconds(0)).size(), 1u + 100 + 2);
}

}  // namespace
}  // namespace quelt::grpctest
