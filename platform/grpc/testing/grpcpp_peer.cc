/*
 * Puts the gRPC C++ library on either side of a test: NewGrpcppChannel makes a TLS client channel,
 * and GrpcppEchoServer runs the Echo handlers on that library's synchronous server. Both go
 * through PrepareGrpcpp first, because the abseil setting has to be in place before gRPC starts
 * taking locks. Each handler calls record on entry, which stores the method and remaining time
 * under a mutex for LastCall to copy out from another thread.
 */
#include "platform/grpc/testing/grpcpp_peer.h"

#include <absl/synchronization/mutex.h>

#include <thread>

#include "platform/base/error.h"

namespace quelt::grpctest {

void PrepareGrpcpp() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

std::shared_ptr<::grpc::Channel> NewGrpcppChannel(const std::string& target,
                                                  const std::string& caPem,
                                                  const GrpcppChannelOptions& opts) {
  PrepareGrpcpp();
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = caPem;
  ::grpc::ChannelArguments args;
  // The target is an IP address and port, but the certificate is checked against this name.
  args.SetSslTargetNameOverride("localhost");
  args.SetCompressionAlgorithm(opts.compression);
  if (opts.ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel(target, ::grpc::SslCredentials(ssl), args);
}

// Echo's handlers, the same as those of our own server in echo_service.h.
class GrpcppEchoServer::Service final : public quelt::test::Echo::Service {
 public:
  ::grpc::Status Unary(::grpc::ServerContext* ctx, const quelt::test::EchoRequest* req,
                       quelt::test::EchoResponse* resp) override {
    // Recorded before the delay, so a call that is later cancelled still shows up in LastCall.
    record(ctx, "/quelt.test.Echo/Unary");
    if (req->delay_ms() > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req->delay_ms());
      // Sleeps in 5 ms steps to notice cancellation: with a 30000 ms delay and a 300 ms deadline
      // the handler thread is free again shortly after the deadline.
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (ctx->IsCancelled()) return ::grpc::Status::CANCELLED;
    }
    if (req->status_code() != 0) {
      return ::grpc::Status(static_cast<::grpc::StatusCode>(req->status_code()),
                            req->status_message());
    }
    resp->set_payload(req->response_size() > 0
                          ? std::string(static_cast<size_t>(req->response_size()), 'r')
                          : req->payload());
    resp->set_text(req->text());
    resp->set_count(1);
    resp->set_bytes(static_cast<int64_t>(req->payload().size()));
    resp->set_counter_sum(req->counter());
    return ::grpc::Status::OK;
  }

  ::grpc::Status Collect(::grpc::ServerContext* ctx,
                         ::grpc::ServerReader<quelt::test::EchoRequest>* reader,
                         quelt::test::EchoResponse* resp) override {
    record(ctx, "/quelt.test.Echo/Collect");
    quelt::test::EchoRequest req;
    // Read returns false when the client has finished writing and also when the call is broken; in
    // the second case the status returned below no longer reaches the client.
    while (reader->Read(&req)) {
      if (req.status_code() != 0) {
        return ::grpc::Status(static_cast<::grpc::StatusCode>(req.status_code()),
                              req.status_message());
      }
      resp->set_payload(req.payload());
      resp->set_text(req.text());
      resp->set_count(resp->count() + 1);
      resp->set_bytes(resp->bytes() + static_cast<int64_t>(req.payload().size()));
      resp->set_counter_sum(resp->counter_sum() + req.counter());
    }
    return ::grpc::Status::OK;
  }

  Call Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void record(::grpc::ServerContext* ctx, std::string method) {
    Call call;
    call.method = std::move(method);
    auto deadline = ctx->deadline();
    // gRPC C++ reports a call without a deadline as time_point::max(); timeLeft then stays empty.
    if (deadline != std::chrono::system_clock::time_point::max()) {
      call.timeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::system_clock::now());
    }
    std::lock_guard lock(mu_);
    last_ = std::move(call);
  }

  mutable std::mutex mu_;
  Call last_;
};

GrpcppEchoServer::GrpcppEchoServer(const TestCerts& certs) : service_(std::make_unique<Service>()) {
  PrepareGrpcpp();
  ::grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({certs.keyPem, certs.chainPem});
  ::grpc::ServerBuilder builder;
  // port_ is filled in by BuildAndStart and stays 0 if the address could not be bound, so it can
  // be tested only after that call.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port_);
  // The builder keeps a bare pointer; service_ is declared before server_ and so is destroyed
  // after it.
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) Panic("gRPC C++ server did not start");
}

GrpcppEchoServer::~GrpcppEchoServer() {
  // A deadline of now cancels running calls at once; Shutdown without one would wait for them to
  // finish.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::string GrpcppEchoServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

GrpcppEchoServer::Call GrpcppEchoServer::LastCall() const { return service_->Last(); }

}  // namespace quelt::grpctest
