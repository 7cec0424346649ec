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

#include "bench/loadgen/grpcpp_main.h"
#include "platform/grpc/testing/echo.grpc.pb.h"

namespace {

// Answers Echo calls with objects that own themselves: each one asks for a single incoming call on
// its queue, and the shared server loop hands its completed events back through Proceed. When a
// call arrives, the object first creates its successor, then runs one operation at a time and
// deletes itself on the last event. Since one thread drains each queue and an object stays on its
// queue, its members need no lock.
constexpr std::string_view kUsage =
    "grpcpp_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--threads N]";

using quelt::test::Echo;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

// One state machine per call, its own address the completion-queue tag.
class Call {
 public:
  virtual ~Call() = default;
  // May delete the object, so the caller must not touch it afterwards.
  virtual void Proceed(bool ok) = 0;
};

class CollectCall final : public Call {
 public:
  CollectCall(Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), reader_(&ctx_) {
    // Passing cq_ twice sends both the arrival of the call and its later events to the same queue.
    service_->RequestCollect(&ctx_, &reader_, cq_, cq_, this);
  }

  void Proceed(bool ok) override {
    switch (state_) {
      case State::kRequested:
        if (!ok) {  // shutting down
          delete this;
          return;
        }
        // Takes this object's place before any reading starts, so the number of waiting calls does
        // not shrink while streams are open.
        new CollectCall(service_, cq_);
        state_ = State::kReading;
        reader_.Read(&req_, this);
        return;
      case State::kReading:
        if (ok) {
          // A message with a nonzero status code ends the stream at once with that error, and the
          // totals are not sent.
          if (req_.status_code() != 0) {
            state_ = State::kFinishing;
            reader_.FinishWithError(grpc::Status(static_cast<grpc::StatusCode>(req_.status_code()),
                                                 req_.status_message()),
                                    this);
            return;
          }
          // The reply itself holds the running totals: payloads of 94 and 6 bytes with counters 1
          // and 2 give count 2, bytes 100 and counter_sum 3.
          resp_.set_count(resp_.count() + 1);
          resp_.set_bytes(resp_.bytes() + static_cast<int64_t>(req_.payload().size()));
          resp_.set_counter_sum(resp_.counter_sum() + req_.counter());
          // Comes after the totals, because the next read reuses req_.
          reader_.Read(&req_, this);
          return;
        }
        // The read that found no more messages leaves the last one in req_, so its payload and
        // text are echoed; after an empty stream they are empty.
        resp_.set_payload(req_.payload());
        resp_.set_text(req_.text());
        state_ = State::kFinishing;
        reader_.Finish(resp_, grpc::Status::OK, this);
        return;
      // The object has to live until this event, as the finish operation still uses its members.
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
    // Either the reply has been completed, or the server shut down before a call arrived; neither
    // needs a successor.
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
    // A response_size of 10 gives ten 'r' characters; zero or less echoes the request's payload.
    resp_.set_payload(req_.response_size() > 0
                          ? std::string(static_cast<size_t>(req_.response_size()), 'r')
                          : req_.payload());
    resp_.set_text(req_.text());
    resp_.set_count(1);
    // Counts the bytes received, whatever the size of the reply.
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
  return loadgen::runGrpcppServer<Echo::AsyncService, Call>(
      argc, argv, kUsage, [](Echo::AsyncService* service, grpc::ServerCompletionQueue* cq) {
        // A few calls waiting per queue so that a burst of new streams is not serialised.
        for (int i = 0; i < 4; i++) {
          // Not leaked: each object deletes itself in Proceed.
          new CollectCall(service, cq);
          new UnaryCall(service, cq);
        }
      });
}
