// The binary point form: encoding and decoding one typical point (five fields of mixed kinds,
// three tags), and the pool round trip that every encoding pays.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/encoder/encoder.h"
#include "metrics/encoding.h"

namespace quelt::metrics {
namespace {

Point typicalPoint() {
  auto [p, err] = RawPoint("cpu.load",
                           Fields{{"user", 12.5},
                                  {"system", 3.25},
                                  {"procs", Int(231)},
                                  {"throttled", false},
                                  {"state", std::string("running")}},
                           Tags{{"host", "web-01"}, {"dc", "eu-west-1"}, {"role", "frontend"}},
                           Date(2024, 2, 29, 12, 0, 0, 123456789));
  if (err) Panic(err.Message());
  return p;
}

void BM_EncodePoint(benchmark::State& state) {
  const Point p = typicalPoint();
  for (auto _ : state) {
    auto [bytes, err] = EncodeBinary(p);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(EncodeBinary(p).value.size());
}
BENCHMARK(BM_EncodePoint)->ThreadRange(1, 4);

void BM_DecodePoint(benchmark::State& state) {
  const std::string bytes = EncodeBinary(typicalPoint()).value;
  for (auto _ : state) {
    Point p;
    Error err = DecodeBinary(p, bytes);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodePoint)->ThreadRange(1, 4);

// Decoding without the validation and point construction, to show what they cost.
void BM_DecodeFields(benchmark::State& state) {
  const std::string bytes = EncodeBinary(typicalPoint().FieldsView()).value;
  for (auto _ : state) {
    Fields f;
    Error err = DecodeBinary(f, bytes);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_DecodeFields);

void BM_EncoderPoolRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto e = encoder::NewEncoder();
    benchmark::DoNotOptimize(e.get());
    encoder::ReuseEncoder(std::move(e));
  }
}
BENCHMARK(BM_EncoderPoolRoundTrip)->ThreadRange(1, 4);

}  // namespace
}  // namespace quelt::metrics
