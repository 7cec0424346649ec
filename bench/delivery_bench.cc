// The delivery endpoint: what a held point costs (its encoded lines against the point objects the
// buffer holds), submission with the encoding on the submitting threads, with a spool (the
// group commit's cost per call), and gzip of a batch.
// Submissions go to a local stand-in for InfluxDB that answers 204 at once, so the cost measured
// is the endpoint's own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/typical_point.h"
#include "metrics/delivery/delivery.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/influxdb/testing/fake_server.h"

namespace quelt::delivery {
namespace {

using metrics::Point;

using bench::TypicalPoint;

// The heap in use, blocks of their own (mmap) included.
int64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Memory per held point: the heap that N points take as objects (what the buffer holds) against
// the bytes their lines take in the delivery queue.
void BM_HeldPointMemory(benchmark::State& state) {
  constexpr int kN = 100000;
  double objectBytes = 0, encodedBytes = 0;
  for (auto _ : state) {
    const int64_t before = heapInUse();
    std::vector<Point> held;
    held.reserve(kN);
    for (int i = 0; i < kN; ++i) held.push_back(TypicalPoint(i, 1700000000000000000 + i));
    objectBytes = static_cast<double>(heapInUse() - before) / kN;

    influxdbtest::FakeServer server;
    auto [client, cerr] =
        influxdb::New("metrics", {influxdb::Host("127.0.0.1"), influxdb::Port(server.port())});
    server.Refuse();  // nothing is written: every batch stays in the queue
    Config c;
    c.flushInterval = kHour;
    c.bufferMemory = int64_t{1} << 30;
    auto [e, err] = Endpoint::New(client, c);
    if (cerr || err) {
      state.SkipWithError("no endpoint");
      return;
    }
    const int64_t beforeQueue = heapInUse();
    for (size_t i = 0; i < held.size(); i += 512) {
      std::vector<Point> part(held.begin() + i, held.begin() + std::min(held.size(), i + 512));
      (void)e->SubmitSlice(Background(), std::move(part));
    }
    encodedBytes = static_cast<double>(Stats::load(e->stats().queuedBytes)) / kN;
    state.counters["queue_heap_bytes/point"] = static_cast<double>(heapInUse() - beforeQueue) / kN;
    auto [ctx, cancel] = WithTimeout(Background(), kMillisecond);
    (void)e->Close(ctx);
    cancel();
  }
  state.counters["object_bytes/point"] = objectBytes;
  state.counters["encoded_bytes/point"] = encodedBytes;
}
BENCHMARK(BM_HeldPointMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Points submitted in lists of 512 by each thread, encoded on the thread and appended to the
// endpoint's lists: the work the submitting threads now do for the writer. Arg 0: a full queue
// drops whole lists at their hand-over (-queue-full discard); arg 1: it refuses the call (the
// default), counted as refused_calls, and the thread goes on.
void BM_SubmitSlice(benchmark::State& state) {
  static std::shared_ptr<Endpoint> endpoint;
  static std::unique_ptr<influxdbtest::FakeServer> server;
  if (state.thread_index() == 0) {
    server = std::make_unique<influxdbtest::FakeServer>();
    auto [client, cerr] =
        influxdb::New("metrics", {influxdb::Host("127.0.0.1"), influxdb::Port(server->port())});
    Config c;
    c.flushInterval = kSecond;
    c.queueFull = state.range(0) == 0 ? QueueFull::kDiscard : QueueFull::kRefuse;
    endpoint = Endpoint::New(client, c).value;
  }
  int64_t refused = 0;
  std::vector<Point> batch;
  for (int i = 0; i < 512; ++i) {
    batch.push_back(TypicalPoint(i + 1000 * state.thread_index(), 1700000000000000000 + i));
  }
  for (auto _ : state) {
    if (Error err = endpoint->SubmitSlice(Background(), batch)) {
      if (IsRoomRefusal(err)) {
        ++refused;
        continue;
      }
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 512);
  state.counters["refused_calls"] =
      benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["discarded_points"] =
        static_cast<double>(Stats::load(endpoint->stats().discardedPoints));
    auto [ctx, cancel] = WithTimeout(Background(), kMillisecond);
    (void)endpoint->Close(ctx);
    cancel();
    endpoint.reset();
    server.reset();
  }
}
BENCHMARK(BM_SubmitSlice)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// With a spool in a folder of /tmp (SPOOL_BENCH_DIR to choose another disk): calls of
// state.range(0) points from each thread, each call returning once its points are synced, as
// the daemon's calls do. Time per call is the call's latency; the counters show the group
// commit: syncs per second and calls per sync. Arg 0 is the memory queue, for comparison.
void BM_SubmitSliceSpool(benchmark::State& state) {
  static std::shared_ptr<Endpoint> endpoint;
  static std::unique_ptr<influxdbtest::FakeServer> server;
  static std::string dir;
  const auto perCall = static_cast<size_t>(std::max<int64_t>(state.range(0), 1));
  if (state.thread_index() == 0) {
    server = std::make_unique<influxdbtest::FakeServer>();
    auto [client, cerr] =
        influxdb::New("metrics", {influxdb::Host("127.0.0.1"), influxdb::Port(server->port())});
    Config c;
    c.flushInterval = kSecond;
    if (state.range(0) > 0) {
      const char* base = std::getenv("SPOOL_BENCH_DIR");
      std::string tmpl = std::string(base ? base : "/tmp") + "/spool-bench-XXXXXX";
      dir = ::mkdtemp(tmpl.data());
      c.spoolDir = dir;
    }
    auto [e, err] = Endpoint::New(client, c);
    if (err) state.SkipWithError(err.Message().c_str());
    endpoint = e;
  }
  std::vector<Point> batch;
  for (size_t i = 0; i < perCall; ++i) {
    batch.push_back(TypicalPoint(static_cast<int>(i) + 1000 * state.thread_index(),
                                 1700000000000000000 + static_cast<int64_t>(i)));
  }
  for (auto _ : state) {
    if (!endpoint) break;
    if (Error err = endpoint->SubmitSlice(Background(), batch)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(perCall));
  if (state.thread_index() == 0 && endpoint) {
    const double syncs = static_cast<double>(Stats::load(endpoint->stats().spoolSyncs));
    state.counters["syncs_per_s"] = benchmark::Counter(syncs, benchmark::Counter::kIsRate);
    state.counters["calls_per_sync"] =
        syncs > 0 ? static_cast<double>(state.iterations()) * state.threads() / syncs : 0;
    auto [ctx, cancel] = WithTimeout(Background(), kMillisecond);
    (void)endpoint->Close(ctx);
    cancel();
    endpoint.reset();
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
}
BENCHMARK(BM_SubmitSliceSpool)
    ->ArgsProduct({{0, 1, 64, 512}})
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Gzip of a batch of 2048 typical lines at the writer's level (1) and zlib's default (6).
void BM_GzipBatch(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  std::string body;
  for (int i = 0; i < 2048; ++i) {
    (void)influxdb::appendPoint(body, TypicalPoint(i, 1700000000000000000 + i * 1000), false);
  }
  std::string out(compressBound(body.size()) + 64, '\0');
  size_t outSize = 0;
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    outSize = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(outSize);
}
BENCHMARK(BM_GzipBatch)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::delivery
