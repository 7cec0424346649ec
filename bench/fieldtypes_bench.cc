// What the check that a call gives each field one type costs on the hot path: a typical Submit
// call of 512 points decoded from their wire bytes with and without the check, and the check
// alone on decoded points. Two shapes: one measurement of 10 fields (a single source), and 50
// measurements of 10 fields taking turns (a collector relaying many).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/fieldtypes.h"
#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

namespace quelt::metrics {
namespace {

constexpr int kPoints = 512;
constexpr int kFields = 10;

// The wire bytes of a call's points over the given number of measurements: fields of mixed
// types (floats, integers, a boolean, a text), two tags and a timestamp.
std::vector<std::string> wireCall(int measurements) {
  using V = ::metricsdb::Value;
  std::vector<std::string> out;
  for (int i = 0; i < kPoints; ++i) {
    ::metricsdb::Point p;
    p.set_name("system.metric" + std::to_string(i % measurements));
    p.mutable_timestamp()->set_seconds(1700000000 + i);
    auto& f = *p.mutable_fields();
    for (int k = 0; k < kFields; ++k) {
      V& v = f["field_" + std::to_string(k)];
      switch (k % 4) {
        case 0:
          v.set_type(V::INT64);
          v.set_int64_value(i * 10 + k);
          break;
        case 1:
        case 2:
          v.set_type(V::FLOAT64);
          v.set_double_value(i * 0.5 + k);
          break;
        default:
          if (k == 3) {
            v.set_type(V::BOOL);
            v.set_bool_value(i % 2 == 0);
          } else {
            v.set_type(V::STRING);
            v.set_string_value("running");
          }
          break;
      }
    }
    auto& t = *p.mutable_tags();
    t["host"] = "web-17.example.org";
    t["dc"] = "eu-west-1";
    out.push_back(p.SerializeAsString());
  }
  return out;
}

void perPoint(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPoints),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: measurements in the call, and whether the check runs (0 or 1).
void BM_DecodeCall(benchmark::State& state) {
  const std::vector<std::string> call = wireCall(static_cast<int>(state.range(0)));
  const bool checked = state.range(1) != 0;
  for (auto _ : state) {
    FieldTypes types;  // one per call, as the server makes it
    for (const std::string& bytes : call) {
      auto [p, err] = metricsdbrpc::DecodePoint(bytes);
      if (!err && checked) err = types.Check(p);
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(p);
    }
  }
  perPoint(state);
}
BENCHMARK(BM_DecodeCall)->ArgNames({"measurements", "checked"})->ArgsProduct({{1, 50}, {0, 1}});

// The check alone, on the call's points decoded once.
void BM_CheckCall(benchmark::State& state) {
  std::vector<Point> points;
  for (const std::string& bytes : wireCall(static_cast<int>(state.range(0)))) {
    points.push_back(metricsdbrpc::DecodePoint(bytes).value);
  }
  for (auto _ : state) {
    FieldTypes types;
    for (const Point& p : points) {
      Error err = types.Check(p);
      benchmark::DoNotOptimize(err);
    }
  }
  perPoint(state);
}
BENCHMARK(BM_CheckCall)->ArgName("measurements")->Arg(1)->Arg(50);

}  // namespace
}  // namespace quelt::metrics
