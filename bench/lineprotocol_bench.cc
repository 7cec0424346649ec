// The cost of parsing one line of line protocol: a typical line, and lines of many fields or tags
// in descending key order (the order that cost O(n^2) when each key was inserted into the sorted
// map). Items are keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "metrics/lineprotocol/lineprotocol.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"

namespace quelt::lineprotocol {
namespace {

const Time kNow = Time::Unix(1700000000, 0);

void parse(benchmark::State& state, const std::string& line, int64_t keys) {
  for (auto _ : state) {
    Parsed p = ParseRecord(line, Precision::kNanosecond, kNow);
    if (p.err) Panic(p.err.Message());
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * keys);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_TypicalLine(benchmark::State& state) {
  parse(state,
        "cpu,dc=eu-west-1,host=web-17.example.org,service=api bytes_total=987654321012u,"
        "count=1234567i,load=0.75,state=\"running\",up=t 1588327200500000000",
        8);
}
BENCHMARK(BM_TypicalLine);

// The same line by InfluxDB's rules (the write API's parser), unsigned values taken.
void BM_TypicalInfluxDBLine(benchmark::State& state) {
  const std::string line =
      "cpu,dc=eu-west-1,host=web-17.example.org,service=api bytes_total=987654321012u,"
      "count=1234567i,load=0.75,state=\"running\",up=t 1588327200500000000";
  const InfluxDBRules rules{65536, true};
  for (auto _ : state) {
    Parsed p = ParseInfluxDBRecord(line, Precision::kNanosecond, kNow, rules);
    if (p.err) Panic(p.err.Message());
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_TypicalInfluxDBLine);

void BM_DescendingFields(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string line = "m ";
  for (int64_t i = n; i > 0; --i) line += Sprintf("f%07d=1i,", i);
  line.back() = ' ';
  line += "1";
  parse(state, line, n);
}
BENCHMARK(BM_DescendingFields)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DescendingTags(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string line = "m";
  for (int64_t i = n; i > 0; --i) line += Sprintf(",t%07d=v", i);
  line += " f=1i 1";
  parse(state, line, n + 1);
}
BENCHMARK(BM_DescendingTags)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::lineprotocol
