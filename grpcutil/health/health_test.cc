// grpc.health.v1.Health on our server, called through gRPC C++'s own stub generated from the
// same health.proto.

#include "grpcutil/health/health.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "grpcutil/health/health.grpc.pb.h"
#include "platform/base/process.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::health {
namespace {

using ::grpc::health::v1::Health;
using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

// Runs a TLS server on a loopback port with health_ registered, and connects the stub to it. Tests
// change health_ directly and watch the effect through the stub.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    grpctest::PrepareGrpcpp();
    const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
    auto [cfg, err] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem);
    if (err) Panic(err.Message());
    server_ = std::make_unique<grpc::Server>(std::vector<grpc::ServerOption>{
        grpc::Creds(std::make_shared<grpc::ServerCredentials>(cfg))});
    // The handlers in Desc() point back at health_, which is declared before server_ and therefore
    // destroyed after it.
    server_->RegisterService(health_.Desc());
    // Port 0 lets the system pick a free port, which is read back below for the channel's address.
    auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
    if (lerr) Panic(lerr.Message());
    const int port = std::dynamic_pointer_cast<const net::TCPAddr>(lis->Addr())->Port();
    // The thread gets its own copy of the listener pointer, since the local one is gone once the
    // constructor returns.
    serving_ = Thread("serve", [this, lis = lis] { (void)server_->Serve(lis); });
    stub_ = Health::NewStub(
        grpctest::NewGrpcppChannel("127.0.0.1:" + std::to_string(port), certs.caPem));
  }
  ~HealthTest() override {
    // Stop comes before Join: the thread ends only when Serve returns.
    server_->Stop();
    serving_.Join();
  }

  // Check's status code and, when OK, the serving status.
  std::pair<::grpc::StatusCode, HealthCheckResponse::ServingStatus> check(const std::string& s) {
    ::grpc::ClientContext ctx;
    // Turns a call that hangs into a failed check instead of a stuck test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    HealthCheckRequest req;
    req.set_service(s);
    HealthCheckResponse resp;
    const ::grpc::Status st = stub_->Check(&ctx, req, &resp);
    return {st.error_code(), resp.status()};
  }

  Service health_{{"metricsdb.Metricsdb"}};
  std::unique_ptr<grpc::Server> server_;
  Thread serving_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthTest, CheckKnownAndUnknownServices) {
  using R = HealthCheckResponse;
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING), check(""));
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING), check("metricsdb.Metricsdb"));
  // A failed call brings no response message, so only the code is compared.
  EXPECT_EQ(::grpc::StatusCode::NOT_FOUND, check("other.Service").first);
  health_.SetServing(false);
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::NOT_SERVING), check(""));
  health_.SetServing(true);
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::SERVING), check(""));
  health_.Shutdown();
  health_.SetServing(true);  // a stop is for good
  EXPECT_EQ(std::make_pair(::grpc::StatusCode::OK, R::NOT_SERVING), check("metricsdb.Metricsdb"));
}

// Each change is made only after the previous status was read. Two changes in quick succession
// could merge into one message, and the expected SERVING, NOT_SERVING, SERVING sequence would not
// be certain.
TEST_F(HealthTest, WatchStreamsChangesAndEndsAtShutdown) {
  using R = HealthCheckResponse;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  HealthCheckRequest req;
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  // This status arrives before any change was made: a watch starts with the current one.
  EXPECT_EQ(R::SERVING, resp.status());
  health_.SetServing(false);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(R::NOT_SERVING, resp.status());
  health_.SetServing(true);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(R::SERVING, resp.status());

  // An unknown service is told so, and the stream stays open.
  ::grpc::ClientContext other;
  // A ClientContext serves a single call, so the second watch needs its own.
  other.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  req.set_service("other.Service");
  auto unknown = stub_->Watch(&other, req);
  ASSERT_TRUE(unknown->Read(&resp));
  EXPECT_EQ(R::SERVICE_UNKNOWN, resp.status());

  // Ends both open watches. Each first gets one more message, then the closing status.
  health_.Shutdown();
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(R::NOT_SERVING, resp.status());
  EXPECT_FALSE(reader->Read(&resp));
  const ::grpc::Status st = reader->Finish();
  EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, st.error_code());
  EXPECT_EQ("the server is shutting down", st.error_message());
  // The repeated SERVICE_UNKNOWN is expected: a watch sends after every version change, even if
  // its own status stays the same.
  ASSERT_TRUE(unknown->Read(&resp));
  EXPECT_EQ(R::SERVICE_UNKNOWN, resp.status());
  EXPECT_FALSE(unknown->Read(&resp));
  EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, unknown->Finish().error_code());

  // Nothing is left running for a graceful stop to wait on.
  auto stopped = std::async(std::launch::async, [this] { server_->GracefulStop(); });
  // Being ready in time shows that neither watch held up the stop.
  EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace quelt::health
