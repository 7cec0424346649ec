// The cost of building a typical point with RawPoint: validation plus the one copy of each map.
// Besides the time, the benchmarks report the heap allocations per point.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "metrics/metrics.h"
#include "platform/base/time.h"

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

// Not inlined, so that the compiler does not pair a replaced new with free in its callers.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quelt::metrics {
namespace {

struct typicalPoint {
  Fields fields{{"count", int64_t{1234567}},
                {"load", 0.75},
                {"up", true},
                {"state", "running"},
                {"bytes_total", uint64_t{987654321012}}};
  Tags tags{{"host", "web-17.example.org"}, {"dc", "eu-west-1"}, {"service", "api"}};
  Time when = Time::Unix(1588327200, 500000000);
};

void reportPerPoint(benchmark::State& state, uint64_t allocationsBefore) {
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads; the first thread's figure stands for all.
  if (state.thread_index() == 0) {
    state.counters["allocs/point"] = static_cast<double>(allocations - allocationsBefore) /
                                     static_cast<double>(state.iterations());
  }
}

void BM_RawPointTypical(benchmark::State& state) {
  const typicalPoint in;
  const uint64_t before = allocations;
  for (auto _ : state) {
    auto [p, err] = RawPoint("cpu.usage", in.fields, in.tags, in.when);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(err);
  }
  reportPerPoint(state, before);
}
BENCHMARK(BM_RawPointTypical)->ThreadRange(1, 4);

void BM_ValidateTypical(benchmark::State& state) {
  const typicalPoint in;
  const uint64_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(validatePointData("cpu.usage", in.fields, in.tags, in.when));
  }
  reportPerPoint(state, before);
}
BENCHMARK(BM_ValidateTypical);

}  // namespace
}  // namespace quelt::metrics
