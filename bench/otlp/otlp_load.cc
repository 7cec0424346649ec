// A load tool on the gRPC C++ client for OpenTelemetry metrics: T threads, each on a TLS
// connection of its own, call MetricsService/Export one request after the other until N data
// points have been sent, and it reports points/s and, given the server's pid, the server's CPU
// time per point.
//
//   otlp_load --target HOST:PORT --ca ca.pem [--server-name localhost] [--points N]
//             [--per-request P] [--threads T] [--series S] [--token TOKEN] [--pid PID]
//             [--label TEXT]
//
// Each request is one resource (service.name, host.name, service.instance.id) and one scope,
// with P gauge data points of S series (attributes route and code), each point of a request at
// a time of its own: a typical SDK export, larger. The output is one line: "<label>: <N> points
// in <s> s: <rate> points/s, server CPU <ns> ns/point, client CPU <ns> ns/point, <F> failed
// calls (<first error>)".

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace {

namespace pb = ::opentelemetry::proto;

struct Options {
  std::string target, caFile, serverName = "localhost", token, label = "otlp";
  long long points = 2000000;
  int perRequest = 1000, threads = 8, series = 100;
  long pid = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "otlp_load: " << why
            << "\nusage: otlp_load --target HOST:PORT --ca ca.pem [--server-name NAME] "
               "[--points N] [--per-request P] [--threads T] [--series S] [--token TOKEN] "
               "[--pid PID] [--label TEXT]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::string arg, v;
  auto text = [&](std::string& field) { return [&] { field = v; }; };
  auto num = [&](auto& field) {
    return [&] {
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n <= 0) usage("bad number for " + arg + ": " + v);
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    };
  };
  const std::map<std::string, std::function<void()>> setters = {
      {"--target", text(o.target)},
      {"--ca", text(o.caFile)},
      {"--server-name", text(o.serverName)},
      {"--token", text(o.token)},
      {"--label", text(o.label)},
      {"--points", num(o.points)},
      {"--per-request", num(o.perRequest)},
      {"--threads", num(o.threads)},
      {"--series", num(o.series)},
      {"--pid", num(o.pid)},
  };
  for (int i = 1; i < argc; i += 2) {
    arg = argv[i];
    auto it = setters.find(arg);
    if (it == setters.end() || i + 1 >= argc) usage("unknown or incomplete option " + arg);
    v = argv[i + 1];
    it->second();
  }
  if (o.target.empty() || o.caFile.empty()) usage("--target and --ca are required");
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double processCPUSeconds(long pid) { return quelt::bench::ProcessCPUSeconds(pid).value_or(0); }

double ownCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void attr(google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs,
          const std::string& key, const std::string& value) {
  auto* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

pb::collector::metrics::v1::ExportMetricsServiceRequest request(const Options& o, int thread) {
  pb::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  attr(rm->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  attr(rm->mutable_resource()->mutable_attributes(), "host.name", "web-17.example.org");
  attr(rm->mutable_resource()->mutable_attributes(), "service.instance.id",
       "instance-" + std::to_string(thread));
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("bench");
  auto* m = sm->add_metrics();
  m->set_name("http.server.active_requests");
  const uint64_t start =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  for (int i = 0; i < o.perRequest; ++i) {
    auto* dp = m->mutable_gauge()->add_data_points();
    dp->set_as_double(i * 0.5);
    dp->set_time_unix_nano(start + static_cast<uint64_t>(i));
    attr(dp->mutable_attributes(), "route", "/api/v1/items/" + std::to_string(i % o.series));
    attr(dp->mutable_attributes(), "code", i % 7 == 0 ? "500" : "200");
  }
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = readFile(o.caFile);
  const auto creds = grpc::SslCredentials(ssl);
  const long long calls = (o.points + o.perRequest - 1) / o.perRequest;
  std::atomic<long long> next{0}, failed{0};
  std::mutex mu;
  std::string firstError;

  std::vector<std::unique_ptr<pb::collector::metrics::v1::MetricsService::Stub>> stubs;
  for (int t = 0; t < o.threads; ++t) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(o.serverName);
    args.SetInt("quelt.channel", t);  // a connection of its own
    stubs.push_back(pb::collector::metrics::v1::MetricsService::NewStub(
        grpc::CreateCustomChannel(o.target, creds, args)));
  }
  std::vector<pb::collector::metrics::v1::ExportMetricsServiceRequest> reqs;
  for (int t = 0; t < o.threads; ++t) reqs.push_back(request(o, t));

  const double serverBefore = o.pid ? processCPUSeconds(o.pid) : 0;
  const double clientBefore = ownCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      while (next.fetch_add(1) < calls) {
        grpc::ClientContext ctx;
        if (!o.token.empty()) ctx.AddMetadata("authorization", "Bearer " + o.token);
        pb::collector::metrics::v1::ExportMetricsServiceResponse resp;
        const grpc::Status st =
            stubs[static_cast<size_t>(t)]->Export(&ctx, reqs[static_cast<size_t>(t)], &resp);
        if (!st.ok() || resp.partial_success().rejected_data_points() > 0) {
          failed.fetch_add(1);
          std::lock_guard lock(mu);
          if (firstError.empty()) {
            firstError = st.ok() ? resp.partial_success().error_message() : st.error_message();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double points = static_cast<double>(calls) * o.perRequest;
  const double server = o.pid ? processCPUSeconds(o.pid) - serverBefore : 0;
  const double client = ownCPUSeconds() - clientBefore;
  std::printf(
      "%s: %.0f points in %.3f s: %.0f points/s, server CPU %.0f ns/point, client CPU "
      "%.0f ns/point, %lld failed calls%s%s%s\n",
      o.label.c_str(), points, secs, points / secs, server / points * 1e9, client / points * 1e9,
      failed.load(), firstError.empty() ? "" : " (", firstError.c_str(),
      firstError.empty() ? "" : ")");
  return failed.load() == 0 ? 0 : 1;
}
