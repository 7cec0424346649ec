/*
 * Implements the Echo handlers, the probe that records what they do, and a TLS server that runs
 * them for a test. Each handler calls begin on entry and end just before it returns; Collect also
 * calls received for each message and passes the gate when its client asked to be held. The probe
 * keeps its counters under one mutex and wakes the waiting test through one condition variable.
 * EchoServer shares its probe with the handlers and runs Serve on its own thread, whose result it
 * keeps.
 */
#include "platform/grpc/testing/echo_service.h"

#include <algorithm>

#include <cstdlib>

#include "platform/base/clock.h"
#include "platform/event/event.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/net/tls.h"

namespace quelt::grpctest {
namespace {

using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

// Measured on the context's own clock. The result is negative when the deadline has already
// passed.
std::optional<Duration> timeLeft(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      *deadline - ctx.DeadlineClock().SteadyNow())
                      .count());
}

// The error a request asks for, or null.
Error requestedError(const EchoRequest& req) {
  if (req.status_code() < 0) return errors::New(req.status_message());
  return grpc::NewStatusError(static_cast<grpc::Code>(req.status_code()), req.status_message());
}

}  // namespace

// Nobody is notified, since closing the gate cannot satisfy a waiter. Handlers notice it at their
// next waitGate.
void EchoProbe::CloseGate() {
  std::lock_guard lock(mu_);
  gateClosed_ = true;
}

void EchoProbe::OpenGate() {
  std::lock_guard lock(mu_);
  gateClosed_ = false;
  cv_.notify_all();
}

// Counts every call since the probe was made and returns them all, so with three ended and n = 2
// the result has three entries.
std::vector<EchoProbe::Call> EchoProbe::WaitEnded(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return ended_.size() >= n; });
  return ended_;
}

// Messages of ended handlers no longer count: with 3 and 2 received by two running calls the total
// is 5, and it drops to 2 when the first ends.
bool EchoProbe::WaitReceived(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return receivedRunning_ >= n; });
}

int EchoProbe::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int EchoProbe::MaxRunning() const {
  std::lock_guard lock(mu_);
  return maxRunning_;
}

void EchoProbe::begin() {
  std::lock_guard lock(mu_);
  running_++;
  maxRunning_ = std::max(maxRunning_, running_);
  cv_.notify_all();
}

void EchoProbe::received() {
  std::lock_guard lock(mu_);
  receivedRunning_++;
  cv_.notify_all();
}

void EchoProbe::waitGate(const Context& ctx) {
  std::unique_lock lock(mu_);
  (void)WaitFor(ctx, lock, cv_, [&] { return !gateClosed_; });
}

// messages must equal the number of times this handler called received(), or receivedRunning_
// drifts. Unary never calls it and so passes 0, though its Call reports one message.
void EchoProbe::end(Call call, int64_t messages) {
  std::lock_guard lock(mu_);
  running_--;
  receivedRunning_ -= messages;
  ended_.push_back(std::move(call));
  cv_.notify_all();
}

grpc::ServiceDesc EchoService(std::shared_ptr<EchoProbe> probe) {
  // The handlers use the probe unchecked, so a null one is replaced here. Each lambda keeps its
  // own reference, which lets the probe outlive the caller's.
  if (!probe) probe = std::make_shared<EchoProbe>();
  grpc::ServiceDesc desc;
  desc.serviceName = "quelt.test.Echo";
  desc.methods.push_back(grpc::UnaryMethod<EchoRequest, EchoResponse>(
      "Unary", [probe](const Context& ctx, const EchoRequest& req, EchoResponse& resp) -> Error {
        probe->begin();
        EchoProbe::Call call{"/quelt.test.Echo/Unary", 1, {}, {}, timeLeft(ctx)};
        Error err;
        // An error from the sleep takes precedence over the one the request asks for.
        if (req.delay_ms() > 0) err = RealClock().Sleep(ctx, req.delay_ms() * kMillisecond);
        if (!err) err = requestedError(req);
        if (!err) {
          // A positive response_size replaces the echoed payload, while bytes still counts the
          // request's: payload "abc" with response_size 10 returns ten 'r's and bytes 3.
          resp.set_payload(req.response_size() > 0
                               ? std::string(static_cast<size_t>(req.response_size()), 'r')
                               : req.payload());
          resp.set_text(req.text());
          resp.set_count(1);
          resp.set_bytes(static_cast<int64_t>(req.payload().size()));
          resp.set_counter_sum(req.counter());
        }
        call.ctxErr = ctx.Err();
        probe->end(std::move(call), 0);
        return err;
      }));
  grpc::StreamDesc collect;
  collect.streamName = "Collect";
  collect.clientStreams = true;
  collect.handler = [probe](grpc::ServerStream& stream) -> Error {
    probe->begin();
    Context ctx = stream.Context();
    EchoProbe::Call call{stream.Method(), 0, {}, {}, timeLeft(ctx)};
    // Only the header's presence matters, not its value.
    bool held = !grpc::MetadataValues(stream.RequestMetadata(), "x-echo-hold").empty();
    EchoResponse resp;
    Error err;
    for (;;) {
      if (held) probe->waitGate(ctx);
      EchoRequest req;
      Error recv = stream.RecvMsg(&req);
      // The client has finished sending. err is still null, so the response goes out, with a count
      // of 0 if no message came.
      if (recv == ErrEOF()) break;
      if (recv) {
        call.recvErr = err = recv;
        break;
      }
      call.messages++;
      probe->received();
      // The failing message is counted by the probe but not in resp, which is then never sent.
      if ((err = requestedError(req))) break;
      // Payload and text are those of the latest message, the rest adds up: "ab" then "cde" gives
      // payload "cde", count 2, bytes 5.
      resp.set_payload(req.payload());
      resp.set_text(req.text());
      resp.set_count(resp.count() + 1);
      resp.set_bytes(resp.bytes() + static_cast<int64_t>(req.payload().size()));
      resp.set_counter_sum(resp.counter_sum() + req.counter());
    }
    if (!err) err = stream.SendMsg(resp);
    call.ctxErr = ctx.Err();
    // Read before the move, because the order in which the arguments of end are evaluated is
    // unspecified.
    int64_t messages = call.messages;
    probe->end(std::move(call), messages);
    return err;
  };
  desc.streams.push_back(std::move(collect));
  return desc;
}

event::Group* TestLoops() {
  // The variable is read once, so later changes to it have no effect. Text that is not a number
  // counts as 0 and yields null.
  static event::Group* const loops = [] () -> event::Group* {
    const char* n = std::getenv("QUELT_TEST_IO_LOOPS");
    if (n == nullptr || std::atoi(n) <= 0) return nullptr;
    auto [g, err] = event::Group::New(static_cast<size_t>(std::atoi(n)), "test-io");
    if (err) Panic("test loops: " + err.Message());
    return g.release();  // lives as long as the process, like the daemon's
  }();
  return loops;
}

EchoServer::EchoServer(const TestCerts& certs, std::vector<grpc::ServerOption> opts) {
  auto [cfg, err] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem);
  if (err) Panic("test server TLS: " + err.Message());
  opts.insert(opts.begin(), grpc::Creds(std::make_shared<grpc::ServerCredentials>(cfg)));
  // Inserted at the front as well, so the order is loops, credentials, then the caller's options.
  if (event::Group* loops = TestLoops()) opts.insert(opts.begin(), grpc::IOLoops(loops));
  server_ = std::make_unique<grpc::Server>(std::move(opts));
  server_->RegisterService(EchoService(probe_));
  // Port 0 lets the system choose a free port. Listening before the thread starts means port_ is
  // known when the constructor returns.
  auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
  if (lerr) Panic("test server listen: " + lerr.Message());
  port_ = std::dynamic_pointer_cast<const net::TCPAddr>(lis->Addr())->Port();
  // The thread writes served_ under mu_ and signals cv_; serving_ is declared after them, so they
  // exist before it starts.
  serving_ = Thread([this, lis = lis] {
    Error e = server_->Serve(lis);
    std::lock_guard lock(mu_);
    served_ = e;
    cv_.notify_all();
  });
}

EchoServer::~EchoServer() {
  // Stop must precede Join, which waits for the thread that is still inside Serve.
  server_->Stop();
  serving_.Join();
}

std::string EchoServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// An empty optional means the timeout passed; one holding a null error means Serve returned
// without an error.
std::optional<Error> EchoServer::WaitServeReturned(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return served_.has_value(); });
  return served_;
}

}  // namespace quelt::grpctest
