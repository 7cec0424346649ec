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

#include "bench/loadgen/grpcpp_main.h"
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
  return loadgen::runGrpcppServer<::metricsdb::Metricsdb::AsyncService, SubmitCall>(
      argc, argv, kUsage,
      [](::metricsdb::Metricsdb::AsyncService* service, grpc::ServerCompletionQueue* cq) {
        for (int i = 0; i < 4; i++) new SubmitCall(service, cq);
      });
}
