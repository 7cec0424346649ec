// The cost per point of turning the wire bytes of a typical Submit message into a valid model
// point (decode + convert + validate), beside protobuf's own parse of the same bytes in the same
// run: the generated parse followed by FromPoint, and the direct decoder.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

namespace quelt::metricsdbrpc {
namespace {

// Five fields of mixed types, three tags and a timestamp: about 180 bytes on the wire.
std::string typicalWirePoint() {
  using V = ::metricsdb::Value;
  ::metricsdb::Point p;
  p.set_name("http.requests");
  p.mutable_timestamp()->set_seconds(1588327200);
  p.mutable_timestamp()->set_nanos(500000000);
  auto& f = *p.mutable_fields();
  f["count"].set_type(V::INT64);
  f["count"].set_int64_value(1234567);
  f["load"].set_type(V::FLOAT64);
  f["load"].set_double_value(0.75);
  f["up"].set_type(V::BOOL);
  f["up"].set_bool_value(true);
  f["state"].set_type(V::STRING);
  f["state"].set_string_value("running");
  f["bytes_total"].set_type(V::UINT64);
  f["bytes_total"].set_uint64_value(987654321012);
  auto& t = *p.mutable_tags();
  t["host"] = "web-17.example.org";
  t["dc"] = "eu-west-1";
  t["service"] = "api";
  return p.SerializeAsString();
}

void reportPerPoint(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

// Protobuf's parse alone into a fresh message, as a server receiving a message does.
void BM_ProtobufParseFromArray(benchmark::State& state) {
  const std::string bytes = typicalWirePoint();
  for (auto _ : state) {
    ::metricsdb::Point p;
    bool ok = p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
  reportPerPoint(state, bytes.size());
}
BENCHMARK(BM_ProtobufParseFromArray);

// The generated parse, then FromPoint: decode + convert + validate.
void BM_ParseAndFromPoint(benchmark::State& state) {
  const std::string bytes = typicalWirePoint();
  for (auto _ : state) {
    ::metricsdb::Point p;
    if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      state.SkipWithError("parse failed");
      break;
    }
    auto r = FromPoint(p);
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value);
  }
  reportPerPoint(state, bytes.size());
}
BENCHMARK(BM_ParseAndFromPoint);

// FromPoint alone, on a message parsed once.
void BM_FromPoint(benchmark::State& state) {
  const std::string bytes = typicalWirePoint();
  ::metricsdb::Point p;
  p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  for (auto _ : state) {
    auto r = FromPoint(p);
    benchmark::DoNotOptimize(r.value);
  }
  reportPerPoint(state, bytes.size());
}
BENCHMARK(BM_FromPoint);

// The direct decoder: wire bytes to a valid model point in one pass.
void BM_DecodePoint(benchmark::State& state) {
  const std::string bytes = typicalWirePoint();
  for (auto _ : state) {
    auto r = DecodePoint(bytes);
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value);
  }
  reportPerPoint(state, bytes.size());
}
BENCHMARK(BM_DecodePoint);

}  // namespace
}  // namespace quelt::metricsdbrpc
