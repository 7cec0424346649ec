// Snappy framing of one gRPC message: a small one (about a metric point) and a full block, through
// the bare codec and through the pooled "snappy" compressor that the gRPC layer calls per message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/base/fmt.h"
#include "platform/snappy/framing.h"

namespace quelt::snappy {
namespace {

// Whole lines are appended until there are at least n bytes, then the text is cut to exactly n, so
// the last line is usually partial. For n = 100 the first line takes 78 bytes and the second is
// cut after 22.
std::string message(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; i++) {
    out += Sprintf("cpu,host=server%02d,region=eu usage_user=%d.%02d,usage_idle=%di %d\n", i % 23,
                   i * 7 % 100, i % 100, i * 13 % 1000, 1700000000000000000 + int64_t{i} * 1000);
  }
  out.resize(n);
  return out;
}

class bufferWriter final : public quelt::Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    data.append(buf.data(), buf.size());
    return {buf.size(), Error()};
  }
  std::string data;
};

// Holds a view, not a copy: the string given to Reset must stay alive and unchanged until the
// reading ends.
class bufferReader final : public quelt::Reader {
 public:
  void Reset(const std::string& s) {
    data_ = s;
    pos_ = 0;
  }
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // End of input is reported by a read that copies nothing. With 250 bytes left and a span of
    // 100, the reads give 100, 100 and 50 without error, then 0 with ErrEOF.
    return {n, n == 0 ? ErrEOF() : Error()};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string encode(const std::string& in) {
  bufferWriter out;
  Writer w(out);
  (void)w.Write(in);
  (void)w.Close();
  return out.data;
}

void BM_FramingEncode(benchmark::State& state) {
  const std::string in = message(static_cast<size_t>(state.range(0)));
  bufferWriter out;
  // One writer serves the whole loop, so its construction is not measured; Reset starts a new
  // stream after the Close of the previous iteration.
  Writer w(out);
  for (auto _ : state) {
    out.data.clear();
    w.Reset(out);
    (void)w.Write(in);
    (void)w.Close();
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // Each thread reports framed size over input size from its last iteration. kAvgThreads averages
  // these, so four threads at 0.5 show 0.5 and not 2.
  state.counters["ratio"] =
      benchmark::Counter(static_cast<double>(out.data.size()) / static_cast<double>(in.size()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FramingEncode)->Arg(100)->Arg(65536)->ThreadRange(1, 4);

void BM_FramingDecode(benchmark::State& state) {
  const std::string framed = encode(message(static_cast<size_t>(state.range(0))));
  std::string out(65536, '\0');
  bufferReader src;
  Reader r(src);
  size_t total = 0;
  for (auto _ : state) {
    src.Reset(framed);
    r.Reset(src);
    for (;;) {
      auto [n, err] = r.Read(out);
      // n is added before err is tested, so bytes delivered together with an error still count.
      // The rate is in decoded bytes, not framed ones.
      total += n;
      if (err) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_FramingDecode)->Arg(100)->Arg(65536);

void BM_PooledCompress(benchmark::State& state) {
  // Static, so that the benchmark's threads share one compressor and contention on its pool is
  // part of the result.
  static grpcsnappy::compressor c;
  const std::string in = message(static_cast<size_t>(state.range(0)));
  bufferWriter out;
  for (auto _ : state) {
    out.data.clear();
    auto [w, err] = c.Compress(out);
    (void)w->Write(in);
    (void)w->Close();
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PooledCompress)->Arg(100)->Arg(65536)->ThreadRange(1, 4);

void BM_PooledDecompress(benchmark::State& state) {
  static grpcsnappy::compressor c;
  const std::string framed = encode(message(static_cast<size_t>(state.range(0))));
  std::string out(65536, '\0');
  bufferReader src;
  size_t total = 0;
  for (auto _ : state) {
    src.Reset(framed);
    auto [r, rerr] = c.Decompress(src);
    for (;;) {
      auto [n, err] = r->Read(out);
      total += n;
      if (err) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PooledDecompress)->Arg(100)->Arg(65536)->ThreadRange(1, 4);

}  // namespace
}  // namespace quelt::snappy
