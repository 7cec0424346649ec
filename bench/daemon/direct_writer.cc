// The reference for the daemon's throughput into InfluxDB: the points the load generator sends,
// written as the same batches straight to InfluxDB through the daemon's InfluxDB writer. As in
// the daemon, one thread makes the points from their wire form (with the timestamps that
// loadgen --unique-timestamps gives them) and hands full batches over a queue of two, and one
// worker writes one batch at a time.
//
//   direct_writer --influxdb HOST:PORT --message-file FILE [--database metrics]
//                 [--points 1000000] [--batch 5000] [--label direct]
//
// The output is one line: "<label>: <N> points in <s> s: <rate> points/s, <F> failed batches".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/server_args.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/process.h"

namespace {

constexpr std::string_view kUsage =
    "direct_writer --influxdb HOST:PORT --message-file FILE [--database metrics] "
    "[--points 1000000] [--batch 5000] [--label direct]";

long long number(const loadgen::ServerArgs& a, const std::string& name, long long fallback) {
  auto it = a.extra.find(name);
  if (it == a.extra.end()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(it->second.c_str(), &end, 10);
  if (end == it->second.c_str() || *end != '\0' || n < 1) loadgen::exitWithUsage(kUsage);
  return n;
}

std::string text(const loadgen::ServerArgs& a, const std::string& name, std::string fallback) {
  auto it = a.extra.find(name);
  return it == a.extra.end() ? fallback : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  namespace influxdb = quelt::influxdb;
  const loadgen::ServerArgs args = loadgen::parseServerArgs(
      argc, argv, kUsage, {"influxdb", "message-file", "database", "points", "batch", "label"});
  const std::string hostPort = text(args, "influxdb", "");
  const std::string messageFile = text(args, "message-file", "");
  if (hostPort.empty() || messageFile.empty() || hostPort.find(':') == std::string::npos) {
    loadgen::exitWithUsage(kUsage);
  }
  const long long total = number(args, "points", 1000000);
  const long long batchSize = number(args, "batch", 5000);
  const std::string label = text(args, "label", "direct");

  ::metricsdb::Point wire;
  if (!wire.ParseFromString(loadgen::readFileOrExit(messageFile))) {
    std::cerr << "the message file is not a metricsdb.Point\n";
    quelt::Exit(2);
  }
  auto [client, err] = influxdb::NewEndpoint(
      text(args, "database", "metrics"),
      {influxdb::Host(hostPort.substr(0, hostPort.rfind(':'))),
       influxdb::Port(std::atoll(hostPort.substr(hostPort.rfind(':') + 1).c_str()))});
  if (err) {
    std::cerr << err.Message() << "\n";
    quelt::Exit(1);
  }

  using Batch = std::vector<quelt::metrics::Point>;
  quelt::Chan<Batch> queue(2);
  const long long startNs = quelt::Time::Now().UnixNano();
  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    Batch batch;
    batch.reserve(static_cast<size_t>(batchSize));
    for (long long i = 0; i < total; i++) {
      const long long ns = startNs + i;
      wire.mutable_timestamp()->set_seconds(ns / 1000000000);
      wire.mutable_timestamp()->set_nanos(static_cast<int32_t>(ns % 1000000000));
      auto [p, perr] = quelt::metricsdbrpc::FromPoint(wire);
      if (perr) {
        std::cerr << perr.Message() << "\n";
        quelt::Exit(1);
      }
      batch.push_back(std::move(p));
      if (static_cast<long long>(batch.size()) == batchSize || i + 1 == total) {
        (void)queue.Send(quelt::Background(), std::move(batch));
        batch = Batch();
        batch.reserve(static_cast<size_t>(batchSize));
      }
    }
    queue.Close();
  });

  long long failed = 0;
  for (;;) {
    auto r = queue.Recv(quelt::Background());
    if (!r.value) break;
    if (quelt::Error werr = client->SubmitSlice(quelt::Background(), std::move(*r.value))) {
      if (failed++ == 0) std::cerr << werr.Message() << "\n";
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  producer.join();
  (void)client->Close();
  std::printf("%s: %lld points in %.3f s: %.0f points/s, %lld failed batches\n", label.c_str(),
              total, elapsed, static_cast<double>(total) / elapsed, failed);
  std::fflush(stdout);
  quelt::Exit(failed ? 1 : 0);
}
