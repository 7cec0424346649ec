// MetricsService/Export on our gRPC server, called through gRPC C++'s own stub generated from
// the same metrics_service.proto: the answers OTLP's exporters act on.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>

#include "metrics/otlp/otlp.h"
#include "metrics/refusal.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/base/process.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::otlp {
namespace {

namespace pb = ::opentelemetry::proto;
using pb::collector::metrics::v1::ExportMetricsServiceRequest;
using pb::collector::metrics::v1::ExportMetricsServiceResponse;
using pb::collector::metrics::v1::MetricsService;

// Counts what it takes, or refuses with err.
class sink final : public metrics::Interface {
 public:
  // Runs on the server's side while the test's own thread calls Points and Refuse, hence the lock
  // in all three. A refused point is not counted.
  Error Submit(const Context&, const metrics::Point&) override {
    std::lock_guard lock(mu);
    if (err) return err;
    ++points;
    return {};
  }
  int Points() {
    std::lock_guard lock(mu);
    return points;
  }
  void Refuse(Error e) {
    std::lock_guard lock(mu);
    err = std::move(e);
  }

 private:
  std::mutex mu;
  Error err;
  int points = 0;
};

// Runs a real TLS server on a loopback port for each test, with a gRPC C++ client connected to it.
// The test keeps its own handle on the sink, so it can read the count and change the sink's answer
// between calls.
class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    grpctest::PrepareGrpcpp();
    const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
    auto [cfg, err] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem);
    if (err) Panic(err.Message());
    Config config;
    config.endpoint = sink_;
    receiver_ = std::make_unique<Receiver>(std::move(config));
    server_ = std::make_unique<grpc::Server>(std::vector<grpc::ServerOption>{
        grpc::Creds(std::make_shared<grpc::ServerCredentials>(cfg))});
    server_->RegisterService(receiver_->Desc());
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
    // chosen port is then read back from the listener.
    auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
    if (lerr) Panic(lerr.Message());
    const int port = std::dynamic_pointer_cast<const net::TCPAddr>(lis->Addr())->Port();
    // Serve gets its own thread so the constructor can go on to build the client. The lambda holds
    // its own copy of lis, as the local one ends with the constructor.
    serving_ = Thread("serve", [this, lis = lis] { (void)server_->Serve(lis); });
    stub_ = MetricsService::NewStub(
        grpctest::NewGrpcppChannel("127.0.0.1:" + std::to_string(port), certs.caPem));
  }
  ~ExportTest() override {
    // Stop must come before Join: the thread ends only when Serve returns, so joining first would
    // wait on a server still running.
    server_->Stop();
    serving_.Join();
  }

  std::pair<::grpc::Status, ExportMetricsServiceResponse> call(
      const ExportMetricsServiceRequest& req) {
    ::grpc::ClientContext ctx;
    // Makes a hung server fail the test with a deadline error instead of blocking it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ExportMetricsServiceResponse resp;
    ::grpc::Status st = stub_->Export(&ctx, req, &resp);
    return {st, resp};
  }

  // One metric with a data point per value. No time is set, so the mapping gives the points the
  // time of receipt.
  static ExportMetricsServiceRequest gauges(const std::string& name, std::vector<double> values) {
    ExportMetricsServiceRequest req;
    auto* m = req.add_resource_metrics()->add_scope_metrics()->add_metrics();
    m->set_name(name);
    for (double v : values) m->mutable_gauge()->add_data_points()->set_as_double(v);
    return req;
  }

  // Declared first and so destroyed last, after the receiver and the server that use it.
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<grpc::Server> server_;
  Thread serving_;
  std::unique_ptr<MetricsService::Stub> stub_;
};

TEST_F(ExportTest, AnswersAsOTLPSays) {
  auto [st, resp] = call(gauges("m", {1, 2}));
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.has_partial_success());
  EXPECT_EQ(2, sink_->Points());

  // A NaN beside a good value: the call still succeeds, the good point is kept (2 + 1 = 3) and the
  // partial success names the other.
  std::tie(st, resp) = call(gauges("m", {3, std::nan("")}));
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(1, resp.partial_success().rejected_data_points());
  EXPECT_EQ("1 data point rejected (nan 1); the first: metric \"m\": a NaN value",
            resp.partial_success().error_message());
  EXPECT_EQ(3, sink_->Points());

  // proto3 refuses a string that is not UTF-8: a body that never decodes.
  std::tie(st, resp) = call(gauges("\xff\xfe", {1}));
  EXPECT_EQ(::grpc::StatusCode::INVALID_ARGUMENT, st.error_code());

  // The refusal stays in force for later calls. A full queue must come back as UNAVAILABLE, a code
  // that OTLP exporters retry.
  sink_->Refuse(metrics::Refuse(metrics::Refused::kQueueFull, "queue full"));
  std::tie(st, resp) = call(gauges("m", {1}));
  EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, st.error_code());
  EXPECT_EQ("queue full: try again later", st.error_message());

  // Four calls with four different outcomes, so each of these counters stands at exactly 1.
  const Stats& s = receiver_->stats();
  EXPECT_EQ(1, s.grpc[Stats::kOK].load());
  EXPECT_EQ(1, s.grpc[Stats::kPartial].load());
  EXPECT_EQ(1, s.grpc[Stats::kInvalid].load());
  EXPECT_EQ(1, s.grpc[Stats::kUnavailable].load());
}

}  // namespace
}  // namespace quelt::otlp
