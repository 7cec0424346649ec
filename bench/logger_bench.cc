// The cost of a structured log message: queueing it into a Buffer whose sink keeps up, and
// building its text and JSON forms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "logger/logger.h"

namespace quelt::logger {
namespace {

// Takes every message at once.
class fastSink final : public LogMessager {
 public:
  Error LogMessage(const Context&, const Message& m) override {
    benchmark::DoNotOptimize(m.Message.data());
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<long> count{0};
};

const Message& sample() {
  static const Message* const m =
      new Message{"01HV7Z4K3M2N8P9Q0R1S2T3V4W", "quelt-zavazadira",
                  "[metricsdbserver] [Submit] accepted 128 points from 127.0.0.1:50432 <ok> & done",
                  std::nullopt};
  return *m;
}

// One shared buffer for all threads of a run, closed by the first thread at the end. The
// counters show how many messages the worker delivered and how many were dropped.
void BM_BufferLogMessage(benchmark::State& state) {
  static Buffer b;
  static std::shared_ptr<fastSink> sink;
  static std::atomic<long> dropped{0};
  if (state.thread_index() == 0) {
    sink = std::make_shared<fastSink>();
    b = Buffer::NewBuffer(sink);
    dropped = 0;
  }
  const Message& m = sample();
  long myDropped = 0;
  for (auto _ : state) {
    if (b.LogMessage(Background(), m)) ++myDropped;
  }
  dropped += myDropped;
  if (state.thread_index() == 0) {
    // Other threads may still log; they then see "connection closed", which this run ignores.
    (void)b.Close();
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(sink->count.load()), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(dropped.load());
  }
}
BENCHMARK(BM_BufferLogMessage)->ThreadRange(1, 4)->UseRealTime();

// Through a Logger: the formatting of the line included.
void BM_LoggerPrintfToBuffer(benchmark::State& state) {
  auto sink = std::make_shared<fastSink>();
  Buffer b = Buffer::NewBuffer(sink);
  auto l = b.NewLogger("01HV7Z4K3M2N8P9Q0R1S2T3V4W", "quelt-zavazadira");
  int n = 0;
  for (auto _ : state) {
    l->Printf("[buffer] wrote %d points to %s", n++, "influxdb");
  }
  (void)b.Close();
}
BENCHMARK(BM_LoggerPrintfToBuffer);

void BM_MessageString(benchmark::State& state) {
  const Message& m = sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.String());
  }
}
BENCHMARK(BM_MessageString)->ThreadRange(1, 4);

void BM_MessageMarshalJSON(benchmark::State& state) {
  const Message& m = sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.MarshalJSON());
  }
}
BENCHMARK(BM_MessageMarshalJSON)->ThreadRange(1, 4);

void BM_MessageMarshalJSONWithData(benchmark::State& state) {
  Message m = sample();
  m.Data = Any(RawJSON::New(R"({"points": 128, "peer": "127.0.0.1:50432", "ok": true})"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.MarshalJSON());
  }
}
BENCHMARK(BM_MessageMarshalJSONWithData);

}  // namespace
}  // namespace quelt::logger
