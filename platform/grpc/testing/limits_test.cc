// The server's bounds under clients that try to make it spend without end: call threads, open
// streams, resets, held bytes and time. Each attack runs against a real server over TLS while a
// well-behaved gRPC C++ client is still served, and the bound that held is checked.

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (mallinfo2 does not see its allocator).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "log/testing/recorder.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/internal/wire.h"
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

constexpr auto kCollect = "/quelt.test.Echo/Collect";
constexpr uint32_t kRefusedStream = 7;  // the HTTP/2 error code REFUSED_STREAM

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Bytes allocated and not freed by the whole process.
size_t liveHeap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

EchoRequest request(std::string text, std::string payload = "") {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  return r;
}

// A request with n bytes (zeros) in a field Echo does not know, so that its handler keeps none of
// them after the message.
EchoRequest padded(std::string text, size_t n) {
  std::string raw = request(std::move(text)).SerializeAsString();
  raw.push_back(static_cast<char>(15 << 3 | 2));  // field 15, length-delimited
  for (size_t v = n;; v >>= 7) {
    raw.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  raw.append(n, '\0');
  EchoRequest r;
  if (!r.ParseFromString(raw)) Panic("padded request does not parse");
  return r;
}

// Pumps every client until pred holds or the time is up.
bool pumpUntil(const std::vector<H2Client*>& clients, const std::function<bool()>& pred,
               milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (H2Client* c : clients) c->RunUntil([] { return false; }, milliseconds(5));
  }
  return true;
}

class LimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareGrpcpp(); }

  void Start(std::vector<grpc::ServerOption> opts) {
    server_ = std::make_unique<EchoServer>(LocalhostCerts(), std::move(opts));
    good_ = Echo::NewStub(NewGrpcppChannel(server_->Address(), LocalhostCerts().caPem));
  }

  void TearDown() override {
    if (server_) server_->Server().Stop();
  }

  // A well-behaved client's unary call is served.
  void ExpectServing() {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
    EchoResponse resp;
    auto status = good_->Unary(&ctx, request("still here"), &resp);
    EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
  }

  grpc::ServerStats Stats() { return server_->Server().Stats(); }

  std::unique_ptr<EchoServer> server_;
  std::unique_ptr<Echo::Stub> good_;
};

TEST_F(LimitsTest, OpenStreamsAreBoundedByTheCallBudgetWithAFairShareLeft) {
  constexpr int kConns = 6, kStreams = 100, kMaxCalls = 200;
  Start({grpc::MaxCalls(kMaxCalls)});
  ExpectServing();
  const int before = threadCount();

  // Each stream sends one message and keeps its call open: its handler waits for the next.
  std::vector<std::unique_ptr<H2Conn>> conns;
  std::vector<H2Client*> clients;
  std::vector<std::vector<int32_t>> ids(kConns);
  for (int c = 0; c < kConns; c++) {
    conns.push_back(std::make_unique<H2Conn>(server_->Port()));
    ASSERT_EQ("", conns.back()->tlsError);
    clients.push_back(conns.back()->client.get());
  }
  for (int i = 0; i < kStreams; i++) {
    for (int c = 0; c < kConns; c++) {
      ids[c].push_back(
          clients[c]->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("hold")), false));
    }
  }
  for (H2Client* c : clients) ASSERT_TRUE(c->Flush());

  // Every stream is either running its handler, refused, or ended for a connection below its
  // share.
  auto settled = [&] {
    const auto st = Stats();
    return st.callsRefusedMaxCalls + st.callsShed + server_->Probe().Running() == kConns * kStreams;
  };
  ASSERT_TRUE(pumpUntil(clients, settled, milliseconds(30000)))
      << "running " << server_->Probe().Running() << ", refused " << Stats().callsRefusedMaxCalls
      << ", shed " << Stats().callsShed;
  const int running = server_->Probe().Running();
  EXPECT_LE(running, kMaxCalls);
  EXPECT_GE(running, kMaxCalls * 3 / 4);  // the budget is used, not refused early
  // Two threads per connection (the good client's too), no more call threads than calls once
  // those of the calls that gave their slot back have ended.
  EXPECT_TRUE(pumpUntil(
      clients, [&] { return threadCount() - before <= kMaxCalls + 2 * (kConns + 1) + 4; },
      milliseconds(10000)))
      << threadCount() - before << " threads more";

  // The refused streams were ended with a status naming the limit; the rest wait.
  auto refused = [&] {
    int n = 0;
    for (int c = 0; c < kConns; c++) {
      for (int32_t id : ids[c]) n += clients[c]->Get(id).closed;
    }
    return n;
  };
  ASSERT_TRUE(pumpUntil(
      clients, [&] { return refused() == kConns * kStreams - running; }, milliseconds(10000)));
  for (int c = 0; c < kConns; c++) {
    for (int32_t id : ids[c]) {
      const auto& st = clients[c]->Get(id);
      if (!st.closed) continue;
      EXPECT_EQ("8", GrpcTrailer(st, "grpc-status"));
      EXPECT_NE(std::string::npos, GrpcTrailer(st, "grpc-message").find("max-calls"));
    }
  }

  // The well-behaved client still finds its share free.
  ExpectServing();
  ExpectServing();
}

TEST_F(LimitsTest, ConnectionsArrivingLateTakeTheirShareFromTheEarlyOnes) {
  // Each connection opens as many streams as the whole budget, one after the other. The first
  // one's calls run (a message each, their handlers wait for the next); the others' send only
  // headers.
  constexpr int kConns = 3, kMaxCalls = 60, kShare = kMaxCalls / kConns;
  Start({grpc::MaxCalls(kMaxCalls)});
  std::vector<std::unique_ptr<H2Conn>> conns;
  std::vector<H2Client*> clients;
  std::vector<std::vector<int32_t>> ids(kConns);
  auto open = [&](int c) {
    int n = 0;
    for (int32_t id : ids[c]) n += !clients[c]->Get(id).closed;
    return n;
  };
  for (int c = 0; c < kConns; c++) {
    conns.push_back(std::make_unique<H2Conn>(server_->Port()));
    ASSERT_EQ("", conns.back()->tlsError);
    clients.push_back(conns.back()->client.get());
    for (int i = 0; i < kMaxCalls; i++) {
      ids[c].push_back(clients[c]->Submit(GrpcRequestHeaders(kCollect),
                                          c == 0 ? GrpcFrame(request("hold")) : "", false));
    }
    ASSERT_TRUE(clients[c]->Flush());
    // Connection c holds the share of c+1 connections and no more, and so does each before it.
    const int share = kMaxCalls / (c + 1);
    ASSERT_TRUE(pumpUntil(
        clients,
        [&] {
          if (c == 0) return server_->Probe().Running() == kMaxCalls;
          for (int k = 0; k <= c; k++) {
            if (open(k) != share) return false;
          }
          return true;
        },
        milliseconds(20000)))
        << "after connection " << c << ": " << open(0) << " " << open(c) << " open";
    EXPECT_LE(Stats().callsActive, static_cast<uint64_t>(kMaxCalls));
  }
  // The first connection's handlers that gave their slot back saw their calls end.
  ASSERT_TRUE(pumpUntil(
      clients, [&] { return server_->Probe().Running() == kShare; }, milliseconds(10000)));

  // Ended and refused streams alike carry the limit, the ended ones the count they held.
  int shed = 0;
  for (int c = 0; c < kConns; c++) {
    for (int32_t id : ids[c]) {
      const auto& st = clients[c]->Get(id);
      if (!st.closed) continue;
      EXPECT_EQ("8", GrpcTrailer(st, "grpc-status"));
      const std::string msg = GrpcTrailer(st, "grpc-message");
      EXPECT_NE(std::string::npos, msg.find("max-calls")) << msg;
      shed += msg.find("holds") != std::string::npos;
    }
  }
  // 30 from the first for the second, then 10 from each of those for the third.
  EXPECT_EQ(kMaxCalls / 2 + kShare, shed);
  EXPECT_EQ(static_cast<uint64_t>(shed), Stats().callsShed);

  // A client on a new connection is served from the full budget, which stays bounded.
  ExpectServing();
  EXPECT_LE(Stats().callsActive, static_cast<uint64_t>(kMaxCalls));
}

TEST_F(LimitsTest, StreamsBeyondTheStreamLimitAreRefusedOneByOne) {
  Start({grpc::MaxConcurrentStreams(10)});
  H2Client::Options opts;
  opts.assumedMaxConcurrentStreams = 100;
  H2Conn h2(server_->Port(), opts);
  ASSERT_EQ("", h2.tlsError);
  // Sent before the client has read the server's SETTINGS.
  std::vector<int32_t> ids;
  for (int i = 0; i < 12; i++) {
    ids.push_back(
        h2.client->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("hold")), false));
  }
  ASSERT_TRUE(h2.client->Flush());
  ASSERT_TRUE(h2.client->AwaitClosed(ids[11], milliseconds(10000)));
  EXPECT_EQ(kRefusedStream, h2.client->Get(ids[10]).errorCode);
  EXPECT_EQ(kRefusedStream, h2.client->Get(ids[11]).errorCode);
  EXPECT_FALSE(h2.client->ConnectionEnded());
  EXPECT_FALSE(h2.client->Get(ids[9]).closed);
  EXPECT_EQ(2u, Stats().callsRefusedMaxStreams);
  ExpectServing();
}

TEST_F(LimitsTest, StreamsResetInALoopStartNoThreadAndCloseTheConnection) {
  auto log = std::make_shared<logtest::Recorder>();
  Start({grpc::ErrorLog([log](std::string_view line) { log->Printf("%s", line); })});
  ExpectServing();
  H2Conn h2(server_->Port());
  ASSERT_EQ("", h2.tlsError);
  const int before = threadCount();
  int peak = 0;
  for (int i = 0; i < 400 && !h2.client->ConnectionEnded(); i++) {
    const int32_t id = h2.client->Submit(GrpcRequestHeaders(kCollect), "", false);
    h2.client->Flush();  // a stream reset before its HEADERS went out is never sent at all
    h2.client->Reset(id);
    if (i % 20 == 19) {
      h2.client->Flush();
      h2.client->RunUntil([] { return false; }, milliseconds(1));
      peak = std::max(peak, threadCount());
      if (i == 59) ExpectServing();  // meanwhile, on its own connection
    }
  }
  EXPECT_TRUE(h2.client->RunUntil([&] { return h2.client->ConnectionEnded(); }, seconds(10)));
  // The GOAWAY is sent before the close, but a client still sending may see a reset first.
  const auto st = Stats();
  EXPECT_EQ(1u, st.connectionsClosedResets);
  EXPECT_EQ(2u, st.callsStarted);  // the good client's only
  EXPECT_LE(peak - before, 4);
  ExpectServing();
  // One line for the closed connection, none per stream.
  const auto lines = log->Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("reset 101 streams")) << lines[0];
}

TEST_F(LimitsTest, BytesAConnectionHoldsStayWithinItsBudget) {
  constexpr size_t kMax = 1 << 20;
  Start({grpc::MaxRecvMsgSize(kMax), grpc::MaxConnectionMemory(5 << 19)});
  H2Client::Options opts;
  opts.initialWindowSize = 4 << 20;
  H2Conn h2(server_->Port(), opts);
  ASSERT_EQ("", h2.tlsError);
  H2Client& c = *h2.client;
  const std::string big = GrpcFrame(request("big", std::string(kMax - 64, 'x')));
  const std::string partial = big.substr(0, big.size() - 1000);
  std::string bomb;
  ASSERT_FALSE(grpc::internal::AppendMessage(bomb, request("bomb", std::string(kMax - 64, '\0')),
                                             grpc::GetCompressor("gzip").get()));
  ASSERT_LT(bomb.size(), 8u << 10);
  auto gzipHeaders = GrpcRequestHeaders(kCollect);
  gzipHeaders.emplace_back("grpc-encoding", "gzip");
  auto status = [&](int32_t id) {
    return GrpcTrailer(c.Get(id), "grpc-status") + " " + GrpcTrailer(c.Get(id), "grpc-message");
  };

  // Two unfinished messages hold 2 MiB of the 2.5; a third, and a message that inflates past
  // the rest, are refused; the held streams go on.
  const int32_t a = c.Submit(GrpcRequestHeaders(kCollect), partial, false);
  const int32_t b = c.Submit(GrpcRequestHeaders(kCollect), partial, false);
  ASSERT_TRUE(c.RunUntil([&] { return c.AllSent(a) && c.AllSent(b); }, seconds(20)));
  ASSERT_TRUE(c.Flush());
  const int32_t over = c.Submit(GrpcRequestHeaders(kCollect), partial, false);
  ASSERT_TRUE(c.AwaitClosed(over, milliseconds(20000)));
  EXPECT_EQ(0u, status(over).find("8 grpc: the connection holds more than its limit of 2621440 "
                                  "bytes (max-connection-memory)"))
      << status(over);
  const int32_t inflated = c.Submit(gzipHeaders, bomb, true);
  ASSERT_TRUE(c.AwaitClosed(inflated, milliseconds(20000)));
  EXPECT_NE(std::string::npos, status(inflated).find("max-connection-memory")) << status(inflated);
  EXPECT_EQ(2u, Stats().callsRefusedMemory);
  EXPECT_FALSE(c.Get(a).closed);
  EXPECT_FALSE(c.Get(b).closed);

  // Once they end, the bytes are free again: the same messages are served.
  c.SendData(a, big.substr(partial.size()), true);
  c.SendData(b, big.substr(partial.size()), true);
  ASSERT_TRUE(c.AwaitClosed(a, milliseconds(20000)));
  ASSERT_TRUE(c.AwaitClosed(b, milliseconds(20000)));
  EXPECT_EQ("0 ", status(a));
  const int32_t again = c.Submit(gzipHeaders, bomb, true);
  ASSERT_TRUE(c.AwaitClosed(again, milliseconds(20000)));
  EXPECT_EQ("0 ", status(again));
  ExpectServing();
}

TEST_F(LimitsTest, BuffersShrinkBackAfterALargeMessage) {
  constexpr int kStreams = 30;
  Start({});
  H2Conn h2(server_->Port());
  ASSERT_EQ("", h2.tlsError);
  H2Client& c = *h2.client;
  const std::string big = GrpcFrame(padded("big", (1 << 20) - 64));
  std::string bomb;
  ASSERT_FALSE(grpc::internal::AppendMessage(bomb, padded("bomb", (4 << 20) - 64),
                                             grpc::GetCompressor("gzip").get()));
  auto gzipHeaders = GrpcRequestHeaders(kCollect);
  gzipHeaders.emplace_back("grpc-encoding", "gzip");

  const size_t before = liveHeap();
  // Each stream gets one large message (half of them 4 KiB inflating to 4 MiB) and stays open.
  for (int i = 0; i < kStreams; i++) {
    c.Submit(i % 2 ? gzipHeaders : GrpcRequestHeaders(kCollect), i % 2 ? bomb : big, false);
    ASSERT_TRUE(pumpUntil(
        {&c}, [&] { return server_->Probe().WaitReceived(i + 1, milliseconds(0)); },
        milliseconds(20000)))
        << "refused for memory: " << Stats().callsRefusedMemory;
  }
  // Held by the open calls now: next to nothing, against 1 MiB or more each when buffers keep
  // their largest size (a loose bound: the heap is the whole process's).
  EXPECT_LT(liveHeap() - before, size_t{kStreams} << 19) << liveHeap() - before;
  ExpectServing();
}

TEST_F(LimitsTest, TimeOutsCloseIdleAndDeadConnectionsAndIdleCalls) {
  const auto kShort = 300 * kMillisecond;
  {
    SCOPED_TRACE("handshake");
    Start({grpc::ConnectionTimeout(kShort)});
    RawConn raw(server_->Port());
    EXPECT_TRUE(raw.WaitClosed(milliseconds(10000)));
    EXPECT_EQ(1u, Stats().connectionsClosedHandshakeTimeout);
  }
  {
    SCOPED_TRACE("idle");
    Start({grpc::IdleTimeout(kShort)});
    H2Conn h2(server_->Port());
    ASSERT_EQ("", h2.tlsError);
    EXPECT_TRUE(h2.client->RunUntil([&] { return h2.client->ConnectionEnded(); }, seconds(10)));
    EXPECT_TRUE(h2.client->GoawayReceived());
    EXPECT_EQ(1u, Stats().connectionsClosedIdle);
  }
  {
    SCOPED_TRACE("keepalive");
    Start({grpc::Keepalive(kShort, kShort)});
    H2Conn h2(server_->Port());
    ASSERT_EQ("", h2.tlsError);
    ASSERT_TRUE(h2.client->Flush());
    // A peer that answers nothing: its PING is never acknowledged.
    EXPECT_TRUE(h2.conn.WaitClosed(milliseconds(10000)));
    EXPECT_EQ(1u, Stats().connectionsClosedKeepalive);
    ExpectServing();  // a client that answers stays
    EXPECT_EQ(1u, Stats().connectionsClosedKeepalive);
  }
  {
    SCOPED_TRACE("call idle");
    Start({grpc::CallIdleTimeout(kShort), grpc::MaxCalls(3)});
    H2Conn h2(server_->Port());
    ASSERT_EQ("", h2.tlsError);
    const int32_t silent = h2.client->Submit(GrpcRequestHeaders(kCollect), "", false);
    const int32_t paused =
        h2.client->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("one")), false);
    for (int32_t id : {silent, paused}) {
      ASSERT_TRUE(h2.client->AwaitClosed(id, milliseconds(10000)));
      EXPECT_EQ("4", GrpcTrailer(h2.client->Get(id), "grpc-status"));
      EXPECT_EQ("grpc: the call sent nothing for 300ms (call-idle-timeout)",
                GrpcTrailer(h2.client->Get(id), "grpc-message"));
    }
    EXPECT_FALSE(h2.client->ConnectionEnded());
    EXPECT_EQ(2u, Stats().callsByCode[4]);
    // The status goes out before the call's thread returns and gives its slot back.
    for (int i = 0; i < 1000 && Stats().callsActive > 0; i++) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(0u, Stats().callsActive);
    // Their budget slots are free again: of three, a connection still holding one could not
    // take two more.
    const int32_t after1 =
        h2.client->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("after")), true);
    const int32_t after2 =
        h2.client->Submit(GrpcRequestHeaders(kCollect), GrpcFrame(request("after")), true);
    for (int32_t id : {after1, after2}) {
      ASSERT_TRUE(h2.client->AwaitClosed(id, milliseconds(10000)));
      EXPECT_EQ("0", GrpcTrailer(h2.client->Get(id), "grpc-status"));
    }
  }
}

}  // namespace
}  // namespace quelt::grpctest
