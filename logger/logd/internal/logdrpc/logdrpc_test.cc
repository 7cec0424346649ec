// The wire types as the log server knows them, and the stub against the gRPC C++ library's own
// server for the generated service.
#include "logger/logd/internal/logdrpc/logdrpc.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logd/internal/logdrpc/logd.grpc.pb.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/tls.h"

namespace quelt::logdrpc {
namespace {

// Field numbers and types fix the binary encoding, while the names fix the JSON form, so a change
// to either breaks agreement with peers built from the earlier definition.
TEST(WireMessage, HasTheNamesAndNumbersOfTheProtocol) {
  const auto* d = WireMessage::descriptor();
  EXPECT_EQ(d->full_name(), "logd.Message");
  EXPECT_EQ(d->file()->name(), "logd.proto");
  struct Field {
    int number;
    std::string name, jsonName;
  };
  const Field want[] = {{1, "identifier", "identifier"},
                        {2, "log_name", "logName"},
                        {3, "log_message", "logMessage"},
                        {4, "data", "data"}};
  // The loop looks up only the numbers it expects, so the count is what catches an added field,
  // such as one with number 5.
  ASSERT_EQ(d->field_count(), 4);
  for (const Field& f : want) {
    SCOPED_TRACE(f.name);
    const auto* fd = d->FindFieldByNumber(f.number);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->name(), f.name);
    EXPECT_EQ(fd->json_name(), f.jsonName);
    EXPECT_EQ(fd->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  }
  EXPECT_EQ(::logd::Logger::service_full_name(), std::string("logd.Logger"));
}

// logd.Logger on gRPC C++'s server, keeping what it receives.
class grpcppLogServer final : public ::logd::Logger::Service {
 public:
  // Port 0 lets the system pick a free port, which BuildAndStart writes to port_; a port_ still 0
  // afterwards means the bind failed, even if a server object came back.
  explicit grpcppLogServer(const grpctest::TestCerts& certs) {
    grpctest::PrepareGrpcpp();
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({certs.keyPem, certs.chainPem});
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) Panic("gRPC C++ server did not start");
  }
  // The deadline of now cancels calls still running instead of waiting for them, and the shutdown
  // finishes before mu_ and received_, which the handlers use, are destroyed.
  ~grpcppLogServer() override {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  ::grpc::Status LogMessage(::grpc::ServerContext*, const ::logd::Message* m,
                            google::protobuf::Empty*) override {
    // A refused message returns before it is stored, so of the test's two calls only the first
    // shows up in Received.
    if (m->log_message() == "refuse") {
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "not from you");
    }
    // Handlers run on the gRPC library's threads while the test reads from its own, hence the lock
    // here and the copy returned by Received.
    std::lock_guard lock(mu_);
    received_.push_back(*m);
    return ::grpc::Status::OK;
  }

  int Port() const { return port_; }
  std::vector<::logd::Message> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex mu_;
  std::vector<::logd::Message> received_;
};

TEST(LoggerClient, CallsTheGeneratedServiceOfGrpcpp) {
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  grpcppLogServer server(certs);
  // The client trusts only the test authority handed over here, and the name localhost is given
  // apart from the numeric address that is dialled.
  auto creds = std::make_shared<const grpc::ClientCredentials>(
      net::TLSClientConfig::FromPEM(certs.caPem), "localhost");
  auto [cc, err] = grpc::Dial("127.0.0.1:" + std::to_string(server.Port()),
                              {grpc::WithTransportCredentials(creds)});
  ASSERT_FALSE(err) << err;
  LoggerClient client(cc);
  // One 20-second limit covers both calls together, so a server that never answers fails the test
  // instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kSecond);

  WireMessage m;
  m.set_identifier("host-42");
  m.set_log_name("quelt-zavazadira");
  m.set_log_message("started");
  m.set_data(R"({"n":1})");
  auto [reply, callErr] = client.LogMessage(ctx, m);
  ASSERT_FALSE(callErr) << callErr;
  EXPECT_NE(reply, nullptr);

  WireMessage refused;
  refused.set_log_message("refuse");
  auto [none, refusal] = client.LogMessage(ctx, refused);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(refusal.Message(), "rpc error: code = PermissionDenied desc = not from you");
  cancel();
  EXPECT_FALSE(cc->Close());

  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  // Comparing the serialized bytes checks all four fields at once, including the JSON text in
  // data, which must arrive unaltered.
  EXPECT_EQ(got[0].SerializeAsString(), m.SerializeAsString());
}

}  // namespace
}  // namespace quelt::logdrpc
