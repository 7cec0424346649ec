// The metrics service on our own server (NewServer) into the discard endpoint, measured against
// metricsdb_grpcpp_server by the same load generator. Serves TLS on --listen, prints
// "listening on <host:port>" and runs until SIGINT or SIGTERM.
//
//   metricsdb_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0]
//   metricsdb_server --write-point FILE   (writes a serialised typical point and exits)
//
// The typical point: 5 fields of mixed declared types, 3 tags and a timestamp, about 180 bytes.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/loadgen/server_args.h"
#include "metrics/endpoint.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "metrics/metricsdb/server.h"
#include "platform/base/process.h"
#include "platform/net/net.h"

namespace {

constexpr std::string_view kUsage =
    "metricsdb_server --cert chain.pem --key key.pem [--listen 127.0.0.1:0]\n"
    "       metricsdb_server --write-point FILE";

::metricsdb::Point typicalPoint() {
  using V = ::metricsdb::Value;
  ::metricsdb::Point p;
  p.set_name("cpu.usage");
  auto& f = *p.mutable_fields();
  f["user"].set_type(V::FLOAT64);
  f["user"].set_double_value(12.5);
  f["system"].set_type(V::FLOAT64);
  f["system"].set_double_value(3.25);
  f["procs"].set_type(V::INT64);
  f["procs"].set_int64_value(412);
  f["idle"].set_type(V::BOOL);
  f["idle"].set_bool_value(false);
  f["governor"].set_type(V::STRING);
  f["governor"].set_string_value("powersave");
  auto& t = *p.mutable_tags();
  t["host"] = "web-07";
  t["region"] = "eu-central-1";
  t["cpu"] = "cpu-total";
  p.mutable_timestamp()->set_seconds(1766390400);
  p.mutable_timestamp()->set_nanos(123456789);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  const loadgen::ServerArgs args = loadgen::parseServerArgs(argc, argv, kUsage, {"write-point"});
  const std::string &listen = args.listen, &certFile = args.cert, &keyFile = args.key;
  const std::string pointFile = args.extra.count("write-point") ? args.extra.at("write-point") : "";
  if (!pointFile.empty()) {
    std::ofstream out(pointFile, std::ios::binary);
    const std::string bytes = typicalPoint().SerializeAsString();
    out << bytes;
    out.close();  // Exit skips destructors
    std::printf("%zu bytes\n", bytes.size());
    quelt::Exit(out ? 0 : 1);
  }
  if (certFile.empty() || keyFile.empty()) loadgen::exitWithUsage(kUsage);

  // The signals are taken by sigwait below, not by any other thread.
  sigset_t signals = loadgen::blockStopSignals();

  namespace metricsdb = quelt::metricsdb;
  auto [server, err] =
      metricsdb::NewServer({metricsdb::Metrics(quelt::metrics::Discard()),
                            metricsdb::SSLCertAndKey(loadgen::readFileOrExit(certFile),
                                                     loadgen::readFileOrExit(keyFile))});
  if (err) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  auto [lis, lerr] = quelt::net::ListenTCP(listen);
  if (lerr) {
    std::cerr << lerr.Message() << "\n";
    return 1;
  }
  std::printf("listening on %s\n", lis->Addr()->String().c_str());
  std::fflush(stdout);
  quelt::Go([server = server, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server->Stop();
  });
  const quelt::Error serveErr = server->Serve(lis);
  if (serveErr) std::cerr << serveErr.Message() << "\n";
  quelt::Exit(serveErr ? 1 : 0);
}
