// The metrics service on the gRPC C++ asynchronous server: the baseline that metricsdb_server is
// measured against. Every point goes through the same conversion and validation (FromPoint) and
// is then dropped; the first bad point ends the call with Unknown, as on our server. Serves TLS
// on --listen, prints "listening on <host:port>" and runs until SIGINT or SIGTERM.
//
//   metricsdb_grpcpp_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--threads N]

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
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

namespace {

constexpr std::string_view kUsage =
    "metricsdb_grpcpp_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--threads N]";

// One state machine per call; its own address is the completion-queue tag.
class SubmitCall {
 public:
  SubmitCall(::metricsdb::Metricsdb::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), reader_(&ctx_) {
    service_->RequestSubmit(&ctx_, &reader_, cq_, cq_, this);
  }

  void Proceed(bool ok) {
    switch (state_) {
      case State::kRequested:
        if (!ok) {  // shutting down
          delete this;
          return;
        }
        new SubmitCall(service_, cq_);
        state_ = State::kReading;
        reader_.Read(&req_, this);
        return;
      case State::kReading:
        if (ok) {
          auto [point, err] = quelt::metricsdbrpc::FromPoint(req_);
          if (err) {
            state_ = State::kFinishing;
            reader_.FinishWithError(grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()), this);
            return;
          }
          reader_.Read(&req_, this);
          return;
        }
        state_ = State::kFinishing;
        reader_.Finish(reply_, grpc::Status::OK, this);
        return;
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kRequested, kReading, kFinishing };
  ::metricsdb::Metricsdb::AsyncService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReader<google::protobuf::Empty, ::metricsdb::Point> reader_;
  ::metricsdb::Point req_;
  google::protobuf::Empty reply_;
  State state_ = State::kRequested;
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
  ::metricsdb::Metricsdb::AsyncService service;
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
      for (int i = 0; i < 4; i++) new SubmitCall(&service, cq);
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) static_cast<SubmitCall*>(tag)->Proceed(ok);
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
