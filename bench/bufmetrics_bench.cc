// Submission throughput of the metric buffer under contention: many submitters, one lock, an
// endpoint that accepts every batch at once (so the cost is the buffer's own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/bufmetrics/bufmetrics.h"

namespace quelt::bufmetrics {
namespace {

using metrics::Point;

// Takes every batch and drops it, without being the discard endpoint.
class nopEndpoint final : public metrics::Interface, public metrics::submitSlicer {
 public:
  Error Submit(const Context&, const Point& p) override {
    benchmark::DoNotOptimize(p);
    return {};
  }
  Error SubmitSlice(const Context&, std::vector<Point> ps) override {
    benchmark::DoNotOptimize(ps.data());
    return {};
  }
};

// Counts the batches the buffer had to drop.
class countingLogger final : public log::Interface {
 public:
  void PrintfV(std::string_view, std::span<const Any>) override {
    lines.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> lines{0};
};

constexpr int64_t kSize = 2048;  // the daemon's default

std::shared_ptr<Buffer> buffer;
std::shared_ptr<countingLogger> discards;

void setUp(const benchmark::State&) {
  auto [b, err] = New(std::make_shared<nopEndpoint>(), kSize, 5 * kSecond, 10 * kMinute);
  if (err) Panic(err.Message());
  discards = std::make_shared<countingLogger>();
  b->SetLogger(discards);
  buffer = b;
}

void tearDown(const benchmark::State&) {
  (void)buffer->Close();
  buffer = nullptr;
}

// Each thread submits points of its own, so that the points' reference counts are not shared.
std::vector<Point> makePoints(int n) {
  std::vector<Point> ps;
  for (int i = 0; i < n; ++i) {
    auto [p, err] =
        metrics::RawPoint("cpu", metrics::Fields{{"load", Any(0.5 * i)}, {"n", Any(int64_t{i})}},
                          metrics::Tags{{"host", "web1"}}, Time::Unix(1600000000, i));
    if (err) Panic(err.Message());
    ps.push_back(p);
  }
  return ps;
}

void report(benchmark::State& state, int64_t pointsPerIteration) {
  state.SetItemsProcessed(state.iterations() * pointsPerIteration);
  if (state.thread_index() == 0) {
    state.counters["discarded_batches"] =
        benchmark::Counter(static_cast<double>(discards->lines.load()));
  }
}

void BM_BufferSubmit(benchmark::State& state) {
  const std::vector<Point> ps = makePoints(1024);
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    Error err = buffer->Submit(ctx, ps[i++ & 1023]);
    benchmark::DoNotOptimize(err);
  }
  report(state, 1);
}
BENCHMARK(BM_BufferSubmit)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// Yields the points of a list it does not own, as a client stream yields decoded points.
class viewIterator final : public metrics::PointIterator {
 public:
  explicit viewIterator(const std::vector<Point>& ps) : ps_(ps) {}
  bool Next() override { return ++next_ <= ps_.size(); }
  Point Value() override { return ps_[next_ - 1]; }
  Error Err() override { return {}; }
  Error Close() override { return {}; }

 private:
  const std::vector<Point>& ps_;
  size_t next_ = 0;
};

// The daemon's path: each call's points come through an iterator, one lock per point.
void BM_BufferSubmitPoints(benchmark::State& state) {
  const std::vector<Point> ps = makePoints(64);
  auto& pointer = dynamic_cast<metrics::submitPointer&>(*buffer);
  const Context ctx;
  for (auto _ : state) {
    viewIterator it(ps);
    Error err = pointer.SubmitPoints(ctx, it);
    benchmark::DoNotOptimize(err);
  }
  report(state, static_cast<int64_t>(ps.size()));
}
BENCHMARK(BM_BufferSubmitPoints)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// The floor to compare with: one shared mutex and an append, the full list dropped on the spot
// (no hand-over to another thread).
void BM_BaselineMutexAppend(benchmark::State& state) {
  static std::mutex mu;
  static std::vector<Point> list;
  const std::vector<Point> ps = makePoints(1024);
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(mu);
    if (list.size() >= static_cast<size_t>(kSize)) {
      list = std::vector<Point>();
      list.reserve(kSize);
    }
    list.push_back(ps[i++ & 1023]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMutexAppend)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace quelt::bufmetrics
