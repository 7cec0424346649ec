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

#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

namespace {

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void usage() {
  std::cerr << "usage: metricsdb_grpcpp_server --cert chain.pem --key key.pem "
               "[--listen 127.0.0.1:0] [--threads N]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string listen = "127.0.0.1:0", certFile, keyFile;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--cert") {
      certFile = value;
    } else if (arg == "--key") {
      keyFile = value;
    } else if (arg == "--threads") {
      threads = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  if (certFile.empty() || keyFile.empty() || threads < 1) usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({readFile(keyFile), readFile(certFile)});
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
