// Flow control is per stream: a call whose handler or client is slow holds back only itself,
// never the other calls on its connection.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

EchoRequest request(std::string text, std::string payload = "") {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  return r;
}

class FlowControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareGrpcpp(); }
  EchoServer server_{LocalhostCerts()};
};

TEST_F(FlowControlTest, HandlerThatDoesNotReadHoldsBackOnlyItsOwnStream) {
  // One gRPC C++ channel: both streams share one connection.
  auto stub = Echo::NewStub(NewGrpcppChannel(server_.Address(), LocalhostCerts().caPem));
  constexpr int kMessages = 4096;  // 16 MiB per stream, more than any window
  const EchoRequest message = request("m", std::string(4096, 'x'));

  server_.Probe().CloseGate();
  ::grpc::ClientContext heldCtx;
  heldCtx.AddMetadata("x-echo-hold", "1");
  EchoResponse heldResp;
  auto held = stub->Collect(&heldCtx, &heldResp);
  std::atomic<int> heldWritten{0};
  std::thread heldWriter([&] {
    for (int i = 0; i < kMessages && held->Write(message); i++) heldWritten++;
  });

  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(60));
  EchoResponse resp;
  auto writer = stub->Collect(&ctx, &resp);
  for (int i = 0; i < kMessages; i++) ASSERT_TRUE(writer->Write(message)) << i;
  writer->WritesDone();
  auto status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(kMessages, resp.count());

  // The held stream got no further than its window.
  EXPECT_LT(heldWritten.load(), kMessages / 4);
  server_.Probe().OpenGate();
  heldWriter.join();
  held->WritesDone();
  status = held->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(kMessages, heldResp.count());
}

TEST_F(FlowControlTest, StalledAndTricklingStreamsDoNotHoldBackTheConnection) {
  // Our stream windows are the default 64 KiB and are returned only when we say so; the
  // connection's window is wide open.
  H2Client::Options opts;
  opts.manualWindowUpdate = true;
  opts.connectionWindowSize = 1 << 30;
  H2Conn h2(server_.Port(), opts);
  ASSERT_EQ("", h2.tlsError);
  H2Client& c = *h2.client;

  // A reply of 1 MiB that we do not read past the first window.
  EchoRequest big = request("big");
  big.set_response_size(1 << 20);
  int32_t stalled = c.Submit(GrpcRequestHeaders(kUnary), GrpcFrame(big), true);
  ASSERT_TRUE(c.RunUntil([&] { return c.Get(stalled).data.size() >= 60000; }, seconds(10)));

  // A request that arrives a few bytes at a time.
  std::string trickled = GrpcFrame(request("slow", std::string(100, 's')));
  int32_t trickling = c.Submit(GrpcRequestHeaders(kCollect), trickled.substr(0, 1), false);
  size_t sent = 1;

  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    int32_t id = c.Submit(GrpcRequestHeaders(kUnary), GrpcFrame(request("quick")), true);
    ASSERT_TRUE(c.AwaitClosed(id, seconds(10)));
    EXPECT_EQ("0", GrpcTrailer(c.Get(id), "grpc-status"));
    c.Consume(id, c.Get(id).data.size());
    if (sent < trickled.size() - 1) c.SendData(trickling, trickled.substr(sent++, 1), false);
  }
  EXPECT_FALSE(c.Get(stalled).closed);
  EXPECT_LT(c.Get(stalled).data.size(), size_t(1) << 20);
  EXPECT_FALSE(c.Get(trickling).closed);

  // Reading on lets the stalled reply finish; the rest of the slow request finishes its call.
  c.SendData(trickling, trickled.substr(sent), true);
  size_t consumed = 0;
  while (!c.Get(stalled).closed) {
    size_t have = c.Get(stalled).data.size();
    c.Consume(stalled, have - consumed);
    consumed = have;
    ASSERT_TRUE(
        c.RunUntil([&] { return c.Get(stalled).closed || c.Get(stalled).data.size() > consumed; },
                   seconds(10)));
  }
  EXPECT_EQ("0", GrpcTrailer(c.Get(stalled), "grpc-status"));
  EXPECT_GT(c.Get(stalled).data.size(), size_t(1) << 20);
  ASSERT_TRUE(c.AwaitClosed(trickling, seconds(10)));
  EXPECT_EQ("0", GrpcTrailer(c.Get(trickling), "grpc-status"));
  EchoResponse resp;
  ASSERT_GT(c.Get(trickling).data.size(), 5u);
  ASSERT_TRUE(resp.ParseFromString(c.Get(trickling).data.substr(5)));
  EXPECT_EQ(1, resp.count());
  EXPECT_EQ(100, resp.bytes());
}

}  // namespace
}  // namespace quelt::grpctest
