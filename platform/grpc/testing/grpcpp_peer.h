#pragma once

// The gRPC C++ library as the peer of our gRPC layer in tests: a TLS channel to one of our
// servers, and the Echo service on gRPC C++'s own server for our client to call.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.grpc.pb.h"

namespace quelt::grpctest {

// Switches off abseil's mutex deadlock detection, which Debian's abseil has on and which sends
// every lock of gRPC core through one global lock. Every program that uses gRPC C++ calls it
// before anything else of gRPC; the helpers below call it too. Idempotent, thread-safe.
void PrepareGrpcpp();

struct GrpcppChannelOptions {
  // The compression of every request message.
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
  // A connection of its own (gRPC C++ otherwise shares one between channels of equal
  // arguments).
  bool ownConnection = true;
};

// A gRPC C++ channel over TLS to target ("127.0.0.1:port"), trusting caPem and verifying the
// server's certificate for "localhost".
std::shared_ptr<::grpc::Channel> NewGrpcppChannel(const std::string& target,
                                                  const std::string& caPem,
                                                  const GrpcppChannelOptions& opts = {});

// The Echo service (see echo.proto) on gRPC C++'s synchronous server, with TLS, on 127.0.0.1
// and a free port. Thread-safe; stopping it (the destructor) cancels running calls.
class GrpcppEchoServer {
 public:
  // What the server saw of the latest call that reached a handler.
  struct Call {
    std::string method;  // the full method name, "/quelt.test.Echo/Unary"
    // The time left until the call's deadline when the handler started; none without one.
    std::optional<std::chrono::milliseconds> timeLeft;
  };

  explicit GrpcppEchoServer(const TestCerts& certs);
  ~GrpcppEchoServer();
  GrpcppEchoServer(const GrpcppEchoServer&) = delete;
  GrpcppEchoServer& operator=(const GrpcppEchoServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  Call LastCall() const;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

}  // namespace quelt::grpctest
