// The Echo service on the gRPC C++ asynchronous server: the baseline that our server is measured
// against. Serves TLS on --listen, prints "listening on <host:port>" and runs until SIGINT or
// SIGTERM.
//
//   grpcpp_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--threads N]

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/server_args.h"
#include "platform/grpc/testing/echo.grpc.pb.h"

namespace {

constexpr std::string_view kUsage =
    "grpcpp_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--threads N]";

using quelt::test::Echo;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

// One state machine per call, its own address the completion-queue tag.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

class CollectCall final : public Call {
 public:
  CollectCall(Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), reader_(&ctx_) {
    service_->RequestCollect(&ctx_, &reader_, cq_, cq_, this);
  }

  void Proceed(bool ok) override {
    switch (state_) {
      case State::kRequested:
        if (!ok) {  // shutting down
          delete this;
          return;
        }
        new CollectCall(service_, cq_);
        state_ = State::kReading;
        reader_.Read(&req_, this);
        return;
      case State::kReading:
        if (ok) {
          if (req_.status_code() != 0) {
            state_ = State::kFinishing;
            reader_.FinishWithError(grpc::Status(static_cast<grpc::StatusCode>(req_.status_code()),
                                                 req_.status_message()),
                                    this);
            return;
          }
          resp_.set_count(resp_.count() + 1);
          resp_.set_bytes(resp_.bytes() + static_cast<int64_t>(req_.payload().size()));
          resp_.set_counter_sum(resp_.counter_sum() + req_.counter());
          reader_.Read(&req_, this);
          return;
        }
        resp_.set_payload(req_.payload());
        resp_.set_text(req_.text());
        state_ = State::kFinishing;
        reader_.Finish(resp_, grpc::Status::OK, this);
        return;
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kRequested, kReading, kFinishing };
  Echo::AsyncService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReader<EchoResponse, EchoRequest> reader_;
  EchoRequest req_;
  EchoResponse resp_;
  State state_ = State::kRequested;
};

class UnaryCall final : public Call {
 public:
  UnaryCall(Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), responder_(&ctx_) {
    service_->RequestUnary(&ctx_, &req_, &responder_, cq_, cq_, this);
  }

  void Proceed(bool ok) override {
    if (finishing_ || !ok) {
      delete this;
      return;
    }
    new UnaryCall(service_, cq_);
    finishing_ = true;
    if (req_.status_code() != 0) {
      responder_.FinishWithError(
          grpc::Status(static_cast<grpc::StatusCode>(req_.status_code()), req_.status_message()),
          this);
      return;
    }
    resp_.set_payload(req_.response_size() > 0
                          ? std::string(static_cast<size_t>(req_.response_size()), 'r')
                          : req_.payload());
    resp_.set_text(req_.text());
    resp_.set_count(1);
    resp_.set_bytes(static_cast<int64_t>(req_.payload().size()));
    resp_.set_counter_sum(req_.counter());
    responder_.Finish(resp_, grpc::Status::OK, this);
  }

 private:
  Echo::AsyncService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncResponseWriter<EchoResponse> responder_;
  EchoRequest req_;
  EchoResponse resp_;
  bool finishing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const loadgen::ServerArgs args = loadgen::parseServerArgs(argc, argv, kUsage, {"threads"});
  const std::string &listen = args.listen, &certFile = args.cert, &keyFile = args.key;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  if (args.extra.count("threads")) threads = std::atoi(args.extra.at("threads").c_str());
  if (certFile.empty() || keyFile.empty() || threads < 1) loadgen::exitWithUsage(kUsage);

  // The signals are taken by sigwait below, not by any other thread.
  sigset_t signals = loadgen::blockStopSignals();

  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back(
      {loadgen::readFileOrExit(keyFile), loadgen::readFileOrExit(certFile)});
  Echo::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::SslServerCredentials(ssl), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  for (int i = 0; i < threads; i++) cqs.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }

  std::vector<std::thread> workers;
  for (auto& cq : cqs) {
    workers.emplace_back([&service, cq = cq.get()] {
      // A few calls waiting per queue so that a burst of new streams is not serialised.
      for (int i = 0; i < 4; i++) {
        new CollectCall(&service, cq);
        new UnaryCall(&service, cq);
      }
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
    });
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  std::printf("listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& w : workers) w.join();
  return 0;
}
