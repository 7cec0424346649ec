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

#include "platform/base/process.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/server.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace {

using quelt::Error;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    quelt::Exit(2);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void usage() {
  std::cerr << "usage: quelt_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0] "
               "[--stream-window BYTES]\n";
  quelt::Exit(2);
}

quelt::grpc::ServiceDesc echoService() {
  namespace grpc = quelt::grpc;
  grpc::ServiceDesc desc;
  desc.serviceName = "quelt.test.Echo";
  desc.methods.push_back(grpc::UnaryMethod<EchoRequest, EchoResponse>(
      "Unary", [](const quelt::Context&, const EchoRequest& req, EchoResponse& resp) -> Error {
        if (req.status_code() != 0) {
          return grpc::NewStatusError(static_cast<grpc::Code>(req.status_code()),
                                      req.status_message());
        }
        resp.set_payload(req.response_size() > 0
                             ? std::string(static_cast<size_t>(req.response_size()), 'r')
                             : req.payload());
        resp.set_text(req.text());
        resp.set_count(1);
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
      if (err == quelt::ErrEOF()) break;
      if (err) return err;
      if (req.status_code() != 0) {
        return grpc::NewStatusError(static_cast<grpc::Code>(req.status_code()),
                                    req.status_message());
      }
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
  std::string listen = "127.0.0.1:0", certFile, keyFile;
  int32_t streamWindow = 0;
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
    } else if (arg == "--stream-window") {
      streamWindow = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  if (certFile.empty() || keyFile.empty()) usage();

  // The signals are taken by sigwait below, not by any other thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto [cfg, err] = quelt::net::TLSServerConfig::New(readFile(certFile), readFile(keyFile));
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
