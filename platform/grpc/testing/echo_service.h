#pragma once

// The Echo service of echo.proto on our own gRPC server, with a probe that lets a test see what
// the handlers saw and hold them back, and a server that serves it over TLS on a free port.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/event/event.h"
#include "platform/grpc/server.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::grpctest {

// What the Echo handlers of one server saw. Thread-safe.
class EchoProbe {
 public:
  // One handler's end.
  struct Call {
    std::string method;
    int64_t messages = 0;  // request messages received
    Error recvErr;         // the RecvMsg error that ended a stream early (null after ErrEOF)
    Error ctxErr;          // the call context's Err() when the handler returned
    std::optional<Duration> timeLeft;  // until the context's deadline, when the handler began
  };

  // While the gate is closed, Collect calls whose request carries the header x-echo-hold wait
  // before each RecvMsg (until it opens or their call ends), so that their clients meet flow
  // control. Other calls go on.
  void CloseGate();
  void OpenGate();

  // Waits until n handlers have returned; the calls, in order of their end (fewer on timeout).
  std::vector<Call> WaitEnded(size_t n, std::chrono::milliseconds timeout);
  // Waits until the running Collect handlers have received n messages between them.
  bool WaitReceived(int64_t n, std::chrono::milliseconds timeout);
  // The handlers running now, and the most that ever ran at once.
  int Running() const;
  int MaxRunning() const;

  // For the handlers.
  void begin();
  void received();
  void waitGate(const Context& ctx);
  void end(Call call, int64_t messages);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gateClosed_ = false;
  int running_ = 0;
  int maxRunning_ = 0;
  int64_t receivedRunning_ = 0;
  std::vector<Call> ended_;
};

// The handlers of echo.proto. A negative status_code (our server only) ends the call with a
// plain error whose text is status_message, which carries no status. probe may be null.
grpc::ServiceDesc EchoService(std::shared_ptr<EchoProbe> probe = nullptr);

// The loops the test servers run their connections on: with QUELT_TEST_IO_LOOPS=<n> set, n loops
// made on first use and kept; null otherwise (a reader and a writer thread per connection).
event::Group* TestLoops();

// Our server with the Echo service and TLS from certs, on 127.0.0.1 and a free port, serving on
// a thread of its own, on TestLoops() when there are some. Destroying it stops the server (Stop) and waits for Serve to return.
class EchoServer {
 public:
  explicit EchoServer(const TestCerts& certs, std::vector<grpc::ServerOption> opts = {});
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  grpc::Server& Server() { return *server_; }
  EchoProbe& Probe() { return *probe_; }
  // Waits until Serve has returned; its error (Serve's value is kept for later calls).
  std::optional<Error> WaitServeReturned(std::chrono::milliseconds timeout);

 private:
  const std::shared_ptr<EchoProbe> probe_ = std::make_shared<EchoProbe>();
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> served_;
  Thread serving_;
};

}  // namespace quelt::grpctest
