// The cost of counting a point: the per-thread-cell counter against one shared atomic, from 1
// and 16 threads, and a histogram observation.

#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/prometheus/prometheus.h"

namespace {

quelt::prometheus::Counter counter;
std::atomic<uint64_t> shared{0};
quelt::prometheus::Histogram histogram(quelt::prometheus::RequestSecondsBuckets());

void BM_CounterInc(benchmark::State& state) {
  for (auto _ : state) counter.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_SharedAtomicInc(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedAtomicInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  double v = 0.0001;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v < 30 ? v * 1.7 : 0.0001;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve);

}  // namespace
