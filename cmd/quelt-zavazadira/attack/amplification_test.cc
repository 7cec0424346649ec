// Small gzip messages that inflate to nearly the message size limit, one on each of many open
// streams: the memory a connection makes the daemon hold stays within its budget, the streams
// beyond it are refused RESOURCE_EXHAUSTED, and the memory is given back once they close.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.pb.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using grpctest::GrpcFrame;
using grpctest::GrpcRequestHeaders;
using grpctest::GrpcTrailer;
using grpctest::H2Conn;
using std::chrono::milliseconds;

constexpr uint32_t kRefusedStream = 0x7;
constexpr int64_t kMiB = 1 << 20;

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) Panic("deflate");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Panic("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void varint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

// A valid point of measurement m, padded with an unknown field to size bytes, gzipped (about
// 4 KiB for 4 MiB).
std::string bomb(const std::string& m, int64_t seq, size_t size) {
  ::metricsdb::Point p;
  p.set_name(m);
  auto& v = (*p.mutable_fields())["seq"];
  v.set_type(::metricsdb::Value::INT64);
  v.set_int64_value(seq);
  p.mutable_timestamp()->set_seconds(1700000000 + seq);
  std::string msg = p.SerializeAsString();
  const size_t pad = size - msg.size() - 8;
  varint(msg, (1000u << 3) | 2);
  varint(msg, pad);
  msg.append(pad, '\0');
  return gzip(msg);
}

TEST(Amplification, InflatedMessagesStayWithinTheConnectionBudgetAndAreGivenBack) {
  constexpr int kConns = 2, kStreams = 60;
  constexpr int64_t kBudget = 32 * kMiB;
  // A small quarantine, so that what the daemon frees is seen as freed under the sanitizer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv(
      "ASAN_OPTIONS",
      Sprintf("%s:quarantine_size_mb=8:allocator_release_to_os_interval_ms=100", asan ? asan : "")
          .c_str(),
      1);
  Daemon d({"-max-connection-memory", Sprintf("%d", kBudget)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("amplification"), am = Measurement("amplification_attack");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  auto headers = GrpcRequestHeaders("/metricsdb.Metricsdb/Submit");
  headers.emplace_back("grpc-encoding", "gzip");
  std::vector<std::unique_ptr<H2Conn>> conns;
  std::vector<std::vector<int32_t>> ids(kConns);
  size_t sent = 0;
  for (int c = 0; c < kConns; ++c) {
    conns.push_back(std::make_unique<H2Conn>(d.Port()));
    ASSERT_EQ("", conns[c]->tlsError);
    for (int i = 0; i < kStreams; ++i) {
      // The streams stay open: each holds whatever its one message made the daemon keep.
      const std::string z = bomb(am, c * kStreams + i, 4 * kMiB - 1024);
      sent += z.size();
      ids[c].push_back(conns[c]->client->Submit(headers, GrpcFrame(z, true), false));
    }
    ASSERT_TRUE(conns[c]->client->Flush());
  }
  // Each stream's point is stored or the stream is refused.
  int refused = 0, other = 0;
  std::string refusal, otherStatus;
  const bool settled = daemontest::WaitUntil([&] {
    refused = other = 0;
    for (int c = 0; c < kConns; ++c) {
      auto& h2 = *conns[c]->client;
      h2.RunUntil([] { return false; }, milliseconds(20));
      for (int32_t id : ids[c]) {
        const auto& st = h2.Get(id);
        if (!st.closed) continue;
        if (st.errorCode == kRefusedStream || GrpcTrailer(st, "grpc-status") == "8") {
          ++refused;
          if (refusal.empty()) refusal = GrpcTrailer(st, "grpc-message");
        } else {
          ++other;
          otherStatus = Sprintf("rst %d status %s %s", static_cast<int>(st.errorCode),
                                GrpcTrailer(st, "grpc-status"), GrpcTrailer(st, "grpc-message"));
        }
      }
    }
    return Stored(am) + refused + other >= kConns * kStreams;
  });
  const Usage peak = sampler.Peak();
  std::cout << Sprintf("%d KiB sent; %d stored, %d refused (\"%s\"), %d other (%s)\n",
                       static_cast<long long>(sent / 1024), static_cast<long long>(Stored(am)),
                       refused, refusal, other, otherStatus)
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
  EXPECT_TRUE(settled);
  EXPECT_EQ(0, other);
  // The budget of each attacking connection, the well-behaved one's, and the daemon's own.
  EXPECT_LE(peak.rssKiB, before.rssKiB + ((kConns + 1) * kBudget + 150 * kMiB) / 1024);
  EXPECT_TRUE(d.Alive());

  conns.clear();
  EXPECT_TRUE(daemontest::WaitUntil([&] {
    return Measure(d.Pid()).rssKiB <= before.rssKiB + 100 * kMiB / 1024;
  })) << "memory kept after the streams closed: "
      << Describe(Measure(d.Pid()));
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
