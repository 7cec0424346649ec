// The Echo service on our own gRPC server, measured against grpcpp_server by the same load
// generator. Serves TLS on --listen, prints "listening on <host:port>" and runs until SIGINT or
// SIGTERM.
//
//   quelt_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--stream-window BYTES]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/loadgen/server_args.h"
#include "platform/base/process.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/server.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace {

// Describes a service with one unary and one client-streaming method, then runs it over TLS until
// a stop signal arrives. Neither handler keeps state between calls: the unary one answers from its
// single request, the streaming one gathers totals in locals and replies once at the end. main
// opens the listener only after the credentials are loaded and the service is registered, so the
// printed address means that set-up has succeeded. A separate task waits for the signal and stops
// the server while main is inside Serve.
constexpr std::string_view kUsage =
    "quelt_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] [--stream-window BYTES]";

using quelt::Error;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

quelt::grpc::ServiceDesc echoService() {
  namespace grpc = quelt::grpc;
  grpc::ServiceDesc desc;
  desc.serviceName = "quelt.test.Echo";
  desc.methods.push_back(grpc::UnaryMethod<EchoRequest, EchoResponse>(
      "Unary", [](const quelt::Context&, const EchoRequest& req, EchoResponse& resp) -> Error {
        // A non-zero code lets the client choose the error it gets back; no reply field is filled
        // in then.
        if (req.status_code() != 0) {
          return grpc::NewStatusError(static_cast<grpc::Code>(req.status_code()),
                                      req.status_message());
        }
        // A response_size of 5 gives "rrrrr" whatever the payload; zero or a negative size echoes
        // the payload.
        resp.set_payload(req.response_size() > 0
                             ? std::string(static_cast<size_t>(req.response_size()), 'r')
                             : req.payload());
        resp.set_text(req.text());
        resp.set_count(1);
        // Counts the request's payload, not the reply's: 3 bytes in with a response_size of 5
        // still reports 3.
        resp.set_bytes(static_cast<int64_t>(req.payload().size()));
        resp.set_counter_sum(req.counter());
        return {};
      }));
  grpc::StreamDesc collect;
  collect.streamName = "Collect";
  collect.clientStreams = true;
  collect.handler = [](grpc::ServerStream& stream) -> Error {
    EchoResponse resp;
    EchoRequest req;
    for (;;) {
      Error err = stream.RecvMsg(&req);
      // End of stream is the normal way out, so it is tested before the general error check, which
      // would otherwise fail every completed call.
      if (err == quelt::ErrEOF()) break;
      if (err) return err;
      if (req.status_code() != 0) {
        return grpc::NewStatusError(static_cast<grpc::Code>(req.status_code()),
                                    req.status_message());
      }
      // Payloads of 3 and 4 bytes with counters 1 and 2 end as count 2, bytes 7 and counter_sum 3.
      resp.set_count(resp.count() + 1);
      resp.set_bytes(resp.bytes() + static_cast<int64_t>(req.payload().size()));
      resp.set_counter_sum(resp.counter_sum() + req.counter());
    }
    resp.set_payload(req.payload());
    resp.set_text(req.text());
    return stream.SendMsg(resp);
  };
  desc.streams.push_back(std::move(collect));
  return desc;
}

}  // namespace

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  const loadgen::ServerArgs args = loadgen::parseServerArgs(argc, argv, kUsage, {"stream-window"});
  const std::string &listen = args.listen, &certFile = args.cert, &keyFile = args.key;
  int32_t streamWindow = 0;
  if (args.extra.count("stream-window")) {
    // atoi yields 0 for text that is not a number, which the check below treats like an absent
    // option.
    streamWindow = std::atoi(args.extra.at("stream-window").c_str());
  }
  if (certFile.empty() || keyFile.empty()) loadgen::exitWithUsage(kUsage);

  // The signals are taken by sigwait below, not by any other thread.
  sigset_t signals = loadgen::blockStopSignals();

  auto [cfg, err] = quelt::net::TLSServerConfig::New(loadgen::readFileOrExit(certFile),
                                                     loadgen::readFileOrExit(keyFile));
  if (err) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  std::vector<quelt::grpc::ServerOption> opts = {
      quelt::grpc::Creds(std::make_shared<quelt::grpc::ServerCredentials>(cfg))};
  if (streamWindow > 0) opts.push_back(quelt::grpc::InitialWindowSize(streamWindow));
  quelt::grpc::Server server(std::move(opts));
  server.RegisterService(echoService());
  auto [lis, lerr] = quelt::net::ListenTCP(listen);
  if (lerr) {
    std::cerr << lerr.Message() << "\n";
    return 1;
  }
  std::printf("listening on %s\n", lis->Addr()->String().c_str());
  // Piped stdout is block-buffered, so without the flush a parent process waiting for the address
  // might not see it.
  std::fflush(stdout);

  quelt::Go([&server, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  });
  Error serveErr = server.Serve(lis);
  if (serveErr) std::cerr << serveErr.Message() << "\n";
  quelt::Exit(serveErr ? 1 : 0);
}
