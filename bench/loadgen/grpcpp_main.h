#pragma once
// The body shared by the gRPC C++ baseline servers: TLS on --listen, one completion queue and
// worker per thread (--threads, default one per core), "listening on <host:port>" on standard
// output, and a one-second shutdown on SIGINT or SIGTERM.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/server_args.h"

namespace loadgen {

// Runs Service until a stop signal. arm(service, cq) puts a worker's first calls in wait on its
// queue; each event's tag is a Call with Proceed(bool ok).
template <class Service, class Call, class Arm>
int runGrpcppServer(int argc, char** argv, std::string_view usage, Arm arm) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const ServerArgs args = parseServerArgs(argc, argv, usage, {"threads"});
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  if (args.extra.count("threads")) threads = std::atoi(args.extra.at("threads").c_str());
  if (args.cert.empty() || args.key.empty() || threads < 1) exitWithUsage(usage);

  // The signals are taken by sigwait below, not by any other thread.
  sigset_t signals = blockStopSignals();

  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({readFileOrExit(args.key), readFileOrExit(args.cert)});
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(args.listen, grpc::SslServerCredentials(ssl), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  for (int i = 0; i < threads; i++) cqs.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen on " << args.listen << "\n";
    return 1;
  }

  std::vector<std::thread> workers;
  for (auto& cq : cqs) {
    workers.emplace_back([&service, &arm, cq = cq.get()] {
      arm(&service, cq);
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
    });
  }
  const std::string host = args.listen.substr(0, args.listen.rfind(':'));
  std::printf("listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& w : workers) w.join();
  return 0;
}

}  // namespace loadgen
