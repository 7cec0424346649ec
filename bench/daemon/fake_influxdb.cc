// A stand-in for InfluxDB that takes every write at once: POST /write is answered 204 and its
// lines are counted, GET /ping is answered 204, GET /count answers "<points> <requests>". It
// listens on --listen (default 127.0.0.1:0), prints "listening on <host:port>", and on SIGINT or
// SIGTERM prints "<points> points in <requests> requests" and exits. With it the daemon's own
// cost per point can be measured without InfluxDB's.
//
//   fake_influxdb [--listen 127.0.0.1:0]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/loadgen/server_args.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace {

constexpr std::string_view kUsage = "fake_influxdb [--listen 127.0.0.1:0]";

std::atomic<long long> points{0}, requests{0};

long long countLines(const std::string& body) {
  long long n = std::count(body.begin(), body.end(), '\n');
  if (!body.empty() && body.back() != '\n') n++;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  const loadgen::ServerArgs args = loadgen::parseServerArgs(argc, argv, kUsage);
  sigset_t signals = loadgen::blockStopSignals();

  quelt::http::ServerOptions options;
  options.maxBodyBytes = size_t{1} << 30;
  quelt::http::Server server(
      [](quelt::http::ResponseWriter& w, const quelt::http::Request& r) {
        if (r.path == "/write" && r.method == "POST") {
          points.fetch_add(countLines(r.body));
          requests.fetch_add(1);
          w.WriteHeader(204);
        } else if (r.path == "/ping") {
          w.WriteHeader(204);
        } else if (r.path == "/count") {
          (void)w.WriteString(std::to_string(points.load()) + " " +
                              std::to_string(requests.load()) + "\n");
        } else {
          quelt::http::WriteError(w, "404 page not found", 404);
        }
      },
      options);

  auto [lis, err] = quelt::net::ListenTCP(args.listen);
  if (err) {
    std::cerr << err.Message() << "\n";
    quelt::Exit(1);
  }
  std::printf("listening on %s\n", lis->Addr()->String().c_str());
  std::fflush(stdout);
  quelt::Go([&server, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    (void)server.Close();
  });
  (void)server.Serve(lis);
  std::printf("%lld points in %lld requests\n", points.load(), requests.load());
  quelt::Exit(0);
}
