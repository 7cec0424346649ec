// The InfluxDB writer: line-protocol encoding per point, and whole batches written to a real
// InfluxDB through the Client side by side with a bare libcurl loop posting the same bodies.
//
// The write benchmarks start their own influxd (tools/influxdb-fixture.sh) unless
// QUELT_TEST_INFLUXDB names a running fixture's folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/typical_point.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"

namespace quelt::influxdb {
namespace {

using bench::TypicalPoint;

void BM_EncodeTypicalPoint(benchmark::State& state) {
  const metrics::Point p = TypicalPoint(7, 1700000000123456789);
  std::string body;
  body.reserve(4096);
  for (auto _ : state) {
    body.clear();
    if (appendPoint(body, p, false)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/point"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EncodeTypicalPoint);

// The writability check that stands in front of the buffer, per point.
void BM_IsWritable(benchmark::State& state) {
  const metrics::Point p = TypicalPoint(7, 1700000000123456789);
  for (auto _ : state) {
    auto [ok, err] = IsWritable(p);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_IsWritable);

// A whole batch of distinct points into one body, as a submission encodes it.
void BM_EncodeBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<metrics::Point> batch;
  for (int i = 0; i < n; ++i) batch.push_back(TypicalPoint(i, 1700000000000000000 + i * 1000));
  std::string body;
  for (auto _ : state) {
    body.clear();
    body.reserve(batch.size() * 128);
    for (const auto& p : batch) {
      if (appendPoint(body, p, false)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EncodeBatch)->Arg(5000);

// A bare libcurl loop: one keep-alive handle posting prepared bodies.
class bareCurl {
 public:
  explicit bareCurl(const std::string& url) {
    e_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type;");
    curl_easy_setopt(e_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e_, CURLOPT_POST, 1L);
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e_, CURLOPT_PROXY, "");
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~bareCurl() {
    curl_easy_cleanup(e_);
    curl_slist_free_all(headers_);
  }
  bool post(const std::string& body) {
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    return curl_easy_perform(e_) == CURLE_OK &&
           curl_easy_getinfo(e_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 204;
  }

 private:
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
  CURL* e_;
  curl_slist* headers_ = nullptr;
};

// Each iteration writes a fresh batch (new timestamps) through a Client into one database and
// posts the same points, encoded beforehand, with bare libcurl into another, so that both store
// new points. The two are timed separately and interleaved, so that they meet the same server;
// which goes first and which database each one gets change from one iteration to the next, as
// neither is quite the same for the server.
void BM_WriteBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto [server, err] = influxdbtest::Server(false);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::vector<std::shared_ptr<Endpoint>> clients;
  std::vector<std::unique_ptr<bareCurl>> curls;
  for (int d = 0; d < 2; ++d) {
    const std::string db = "bench_" + std::to_string(n) + "_" + std::to_string(d);
    (void)influxdbtest::Query(server, "", "DROP DATABASE " + db);
    if (Error e = influxdbtest::CreateDatabase(server, db)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    auto [client, cerr] = NewEndpoint(db, {Host(server.host), Port(server.port)});
    if (cerr) {
      state.SkipWithError(cerr.Message().c_str());
      return;
    }
    clients.push_back(client);
    curls.push_back(std::make_unique<bareCurl>(client->client().writeURL()));
  }

  using clock = std::chrono::steady_clock;
  std::vector<double> clientTimes, curlTimes;  // seconds per batch
  int64_t t = 1700000000000000000;
  int round = 0;
  for (auto _ : state) {
    std::vector<metrics::Point> batch;
    batch.reserve(n);
    for (int i = 0; i < n; ++i) batch.push_back(TypicalPoint(i, t += 1000));
    std::string body;
    for (const auto& p : batch) (void)appendPoint(body, p, false);
    // The points outlive the write, as the caller's do: the client is not charged for freeing
    // them.
    std::vector<metrics::Point> handed = batch;

    const int db = round % 2;
    const bool clientFirst = round / 2 % 2 == 0;
    ++round;
    clock::duration took[2];
    for (int k = 0; k < 2; ++k) {
      const bool viaClient = (k == 0) == clientFirst;
      auto start = clock::now();
      if (viaClient) {
        // NOLINTNEXTLINE(bugprone-use-after-move): one of the two turns is the client's
        if (Error e = clients[db]->SubmitSlice(Background(), std::move(handed))) {
          state.SkipWithError(e.Message().c_str());
          return;
        }
      } else if (!curls[1 - db]->post(body)) {
        state.SkipWithError("bare libcurl post failed");
        return;
      }
      took[viaClient ? 0 : 1] = clock::now() - start;
    }
    clientTimes.push_back(std::chrono::duration<double>(took[0]).count());
    curlTimes.push_back(std::chrono::duration<double>(took[1]).count());
    state.SetIterationTime(clientTimes.back());
  }
  // Medians: a shared machine and the server's own background work (WAL, compactions) give
  // outliers that would decide a mean.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // The ratio of each iteration compares two writes made one right after the other; their
  // median is steadier than the ratio of the two medians.
  std::vector<double> ratios;
  for (size_t i = 0; i < clientTimes.size(); ++i) ratios.push_back(curlTimes[i] / clientTimes[i]);
  state.counters["client_points/s"] = n / median(clientTimes);
  state.counters["curl_points/s"] = n / median(curlTimes);
  state.counters["ratio"] = median(ratios);
  for (auto& c : clients) (void)c->Close();
}
BENCHMARK(BM_WriteBatch)
    ->Arg(2048)
    ->Arg(5000)
    ->UseManualTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// Encoded batches posted with WriteBody to a real InfluxDB, plain (0) or gzipped (1): points/s
// and the bytes on the wire per point. On loopback gzip costs the writer's CPU and saves nothing
// that matters; across a network it is the bytes that count.
void BM_WriteBodyGzip(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  constexpr int kN = 2048;
  auto [server, err] = influxdbtest::Server(false);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string db = std::string("bench_gzip_") + (gzip ? "on" : "off");
  (void)influxdbtest::Query(server, "", "DROP DATABASE " + db);
  if (Error e = influxdbtest::CreateDatabase(server, db)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  auto [client, cerr] = New(db, {Host(server.host), Port(server.port), Gzip(gzip)});
  if (cerr) {
    state.SkipWithError(cerr.Message().c_str());
    return;
  }
  int64_t t = 1700000000000000000;
  size_t plainBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body;
    for (int i = 0; i < kN; ++i) (void)appendPoint(body, TypicalPoint(i, t += 1000), false);
    plainBytes = body.size();
    state.ResumeTiming();
    if (Error e = client->WriteBody(Background(), body)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kN);
  state.counters["plain_bytes/point"] = static_cast<double>(plainBytes) / kN;
  (void)client->Close();
}
BENCHMARK(BM_WriteBodyGzip)
    ->Arg(0)
    ->Arg(1)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Encoded batches posted with WriteBody over plain HTTP (0) or HTTPS (1) to a real InfluxDB
// (the plain and the HTTPS instance of the fixtures): what TLS costs a write, its handshake
// made once on the connection kept open.
void BM_WriteBodyHTTPS(benchmark::State& state) {
  const bool https = state.range(0) != 0;
  constexpr int kN = 2048;
  auto [server, err] = https ? influxdbtest::HTTPSServer() : influxdbtest::Server(false);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string db = std::string("bench_tls_") + (https ? "on" : "off");
  (void)influxdbtest::Query(server, "", "DROP DATABASE " + db);
  if (Error e = influxdbtest::CreateDatabase(server, db)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  Options options{Host(server.host), Port(server.port)};
  if (https) {
    std::ifstream in(server.caFile);
    std::stringstream ca;
    ca << in.rdbuf();
    auto [tls, terr] = TLSHolder::New({.ca = ca.str()});
    if (terr) {
      state.SkipWithError(terr.Message().c_str());
      return;
    }
    options.push_back(HTTPS(tls));
  }
  auto [client, cerr] = New(db, options);
  if (cerr) {
    state.SkipWithError(cerr.Message().c_str());
    return;
  }
  int64_t t = 1700000000000000000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body;
    for (int i = 0; i < kN; ++i) (void)appendPoint(body, TypicalPoint(i, t += 1000), false);
    state.ResumeTiming();
    if (Error e = client->WriteBody(Background(), body)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kN);
  (void)client->Close();
}
BENCHMARK(BM_WriteBodyHTTPS)
    ->Arg(0)
    ->Arg(1)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::influxdb
