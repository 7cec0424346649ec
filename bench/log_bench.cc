// The cost of a log line that goes nowhere, the common case for every component.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "log/log.h"

namespace quelt::log {
namespace {

// Accepts every line and does nothing with it, without being Discard.
class nopLogger final : public Interface {
 public:
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    benchmark::DoNotOptimize(format.data());
    benchmark::DoNotOptimize(args.data());
  }
};

void printfLoop(benchmark::State& state, const std::shared_ptr<Interface>& lg) {
  const std::string text = "cpu";
  int n = 0;
  for (auto _ : state) {
    lg->Printf("point %d of %s", n++, text);
  }
}

void BM_PrintfPrefixDiscard(benchmark::State& state) {
  static const auto lg = PrefixWith(Discard(), "[buffer]");
  printfLoop(state, lg);
}
BENCHMARK(BM_PrintfPrefixDiscard)->ThreadRange(1, 4);

void BM_PrintfPrefixEmptySwapLogger(benchmark::State& state) {
  static const auto lg = PrefixWith(std::make_shared<SwapLogger>(), "[%s]", "Submit");
  printfLoop(state, lg);
}
BENCHMARK(BM_PrintfPrefixEmptySwapLogger)->ThreadRange(1, 4);

void BM_PrintfBasicLogableUnset(benchmark::State& state) {
  static const BasicLogable holder;
  printfLoop(state, holder.Log());
}
BENCHMARK(BM_PrintfBasicLogableUnset)->ThreadRange(1, 4);

void BM_PrintfSwapLoggerNop(benchmark::State& state) {
  static const auto lg = [] {
    auto s = std::make_shared<SwapLogger>();
    s->Swap(std::make_shared<nopLogger>());
    return s;
  }();
  printfLoop(state, lg);
}
BENCHMARK(BM_PrintfSwapLoggerNop)->ThreadRange(1, 4);

void BM_PrintfPrefixSwapLoggerNop(benchmark::State& state) {
  static const auto lg = [] {
    auto s = std::make_shared<SwapLogger>();
    s->Swap(std::make_shared<nopLogger>());
    return PrefixWith(s, "[%s]", "Submit");
  }();
  printfLoop(state, lg);
}
BENCHMARK(BM_PrintfPrefixSwapLoggerNop)->ThreadRange(1, 4);

// What a SwapLogger read would cost on std::atomic<std::shared_ptr> (libstdc++ guards it with a
// lock bit and counts a reference per load), against the raw record pointer that SwapLogger
// uses.
struct record {
  std::shared_ptr<Interface> l;
};

void BM_LoadAtomicSharedPtr(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const record>> slot{
      std::make_shared<const record>(record{Discard()})};
  for (auto _ : state) {
    auto r = slot.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(r->l.get());
  }
}
BENCHMARK(BM_LoadAtomicSharedPtr)->ThreadRange(1, 4);

void BM_LoadAtomicRawPtr(benchmark::State& state) {
  static const record kept{Discard()};
  static std::atomic<const record*> slot{&kept};
  for (auto _ : state) {
    const record* r = slot.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(r->l.get());
  }
}
BENCHMARK(BM_LoadAtomicRawPtr)->ThreadRange(1, 4);

}  // namespace
}  // namespace quelt::log
