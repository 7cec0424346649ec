// Bodies of InfluxDB's write API built to cost the line parser the most: one line of 100,000
// fields in descending key order (each key sorts before all the others), a 25 MiB body of one
// line of about 2 M keys, and a large body whose client hangs up as soon as it is sent. Each is
// answered (or its work stopped) while a well-behaved gRPC client and a well-behaved client of
// the write API are served. At full size (bench/attack/run.sh) each answer comes within a second.

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"

namespace quelt::attack {
namespace {

using ::testing::HasSubstr;

constexpr int kFields = 100000;
// Above kFields, so that the line of descending fields is parsed to its end.
constexpr int kMaxKeys = 131072;
constexpr size_t kMaxBody = size_t{25} << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One request on a connection of its own; status 0 when it could not be sent or answered.
influxdbtest::Reply request(int port, const std::string& method, const std::string& target,
                            const std::string& body = {}) {
  influxdbtest::Instance at;
  at.port = port;
  return influxdbtest::Request(at, method, target, body).value;
}

// One Submit call of one point of n fields in descending key order, from the gRPC C++ library.
::grpc::Status submitWide(const std::string& address, const std::string& m, int n) {
  grpctest::PrepareGrpcpp();
  auto stub = ::metricsdb::Metricsdb::NewStub(
      grpctest::NewGrpcppChannel(address, grpctest::LocalhostCerts().caPem));
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + daemontest::kLimit);
  ::metricsdb::Point p;
  p.set_name(m);
  for (int i = n; i > 0; --i) {
    auto& v = (*p.mutable_fields())[Sprintf("f%07d", i)];
    v.set_type(::metricsdb::Value::INT64);
    v.set_int64_value(i);
  }
  p.mutable_timestamp()->set_seconds(1700000000);
  google::protobuf::Empty reply;
  auto w = stub->Submit(&ctx, &reply);
  (void)w->Write(p);
  w->WritesDone();
  return w->Finish();
}

double sample(int metricsPort, const std::string& name) {
  const auto samples = daemontest::MetricSamples(request(metricsPort, "GET", "/metrics").body);
  auto it = samples.find(name);
  return it == samples.end() ? -1 : it->second;
}

// A client of the write API posting one small point after another until stopped; counts the
// writes answered 204 and those answered otherwise.
class steadyWriter {
 public:
  steadyWriter(int port, std::string measurement)
      : thread_([this, port, m = std::move(measurement)] {
          for (int64_t i = 0; !stop_; ++i) {
            const influxdbtest::Reply r =
                request(port, "POST", "/write?db=metrics", Sprintf("%s seq=%di %d\n", m, i, i + 1));
            (r.status == 204 ? served_ : failed_).fetch_add(1);
          }
        }) {}
  ~steadyWriter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Served() const { return served_; }
  int64_t Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> served_{0}, failed_{0};
  std::thread thread_;
};

TEST(Quadratic, CostlyLinesAreAnsweredAndAbandonedWorkStops) {
  const int writePort = daemontest::FreePort();
  Daemon d({"-influxdb-listen-address", Sprintf("127.0.0.1:%d", writePort),
            "-influxdb-listen-plaintext", "-metrics-address", "127.0.0.1:0", "-max-keys-per-line",
            Sprintf("%d", kMaxKeys)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  ASSERT_TRUE(d.Process().WaitListening(writePort)) << d.Stderr();
  int metricsPort = 0;
  ASSERT_TRUE(daemontest::WaitUntil([&] {
    return (metricsPort = daemontest::MetricsPort(d.Stderr())) != 0;
  })) << d.Stderr();

  const std::string m = Measurement("quadratic");
  const std::string mw = Measurement("quadratic_write");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));
  steadyWriter writer(writePort, mw);
  const Usage before = Measure(d.Pid());
  Sampler sampler(d.Pid());

  // 100,000 fields in descending order, parsed and sorted to the end; the last field is one
  // InfluxDB drops (a field named "time"), so the line is refused after parsing and nothing of
  // it is stored.
  const std::string mwide = Measurement("quadratic_wide");
  std::string line = mwide + " ";
  for (int i = kFields; i > 0; --i) line += Sprintf("f%07d=1i,", i);
  line += "seq=1i,";
  line += "time=1i 1\n";
  auto start = std::chrono::steady_clock::now();
  const influxdbtest::Reply wide = request(writePort, "POST", "/write?db=metrics", line);
  const double wideTook = secondsSince(start);
  EXPECT_EQ(400, wide.status);
  EXPECT_THAT(wide.body, HasSubstr("invalid field name: input field \\\"time\\\""));

  // One line of about 2 M keys in a body of just under 25 MiB: refused at the key past the
  // bound.
  std::string huge = "quadratic_huge ";
  for (int i = 9999999; huge.size() + 32 < kMaxBody; --i) huge += Sprintf("k%07d=1i,", i);
  huge += "k=1i 1\n";
  const size_t hugeKeys = (huge.size() - 15) / 11;
  start = std::chrono::steady_clock::now();
  const influxdbtest::Reply refused = request(writePort, "POST", "/write?db=metrics", huge);
  const double hugeTook = secondsSince(start);
  EXPECT_EQ(400, refused.status);
  EXPECT_THAT(refused.body, HasSubstr(Sprintf("too many keys: over %d", kMaxKeys)));

  // The same bound holds for a gRPC point.
  start = std::chrono::steady_clock::now();
  const ::grpc::Status grpcWide = submitWide(d.Address(), mwide, kMaxKeys + 1);
  const double grpcTook = secondsSince(start);
  EXPECT_FALSE(grpcWide.ok());
  EXPECT_THAT(grpcWide.error_message(), HasSubstr(Sprintf("too many keys: over %d", kMaxKeys)));

  // Just under 25 MiB of small lines, from a client that hangs up once they are sent: parsing
  // stops, and only what was handed over before is taken.
  const std::string ma = Measurement("quadratic_abandoned");
  std::string many;
  int64_t lines = 0;
  for (; many.size() + 64 < kMaxBody; ++lines)
    many += Sprintf("%s seq=%di %d\n", ma, lines, lines + 1);
  start = std::chrono::steady_clock::now();
  {
    auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", writePort));
    ASSERT_EQ(Error(), err);
    (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
    const std::string sent =
        Sprintf("POST /write?db=metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n",
                static_cast<uint64_t>(many.size())) +
        many;
    ASSERT_EQ(Error(), c->Write(std::span(sent.data(), sent.size())).err);
    ASSERT_EQ(Error(), c->Close());
  }
  EXPECT_TRUE(daemontest::WaitUntil([&] {
    return sample(metricsPort, "quelt_write_api_abandoned_total") == 1;
  })) << d.Stderr();
  const double abandonTook = secondsSince(start);

  const Usage peak = sampler.Peak();
  writer.Stop();
  std::cout << "quadratic: " << kFields << " descending fields answered in " << wideTook << " s; "
            << hugeKeys << " keys in a " << huge.size() << "-byte line refused in " << hugeTook
            << " s; a gRPC point of " << kMaxKeys + 1 << " fields refused in " << grpcTook
            << " s; a client gone with " << lines << " lines sent: work stopped in " << abandonTook
            << " s; the write API served " << writer.Served() << " writes beside ("
            << writer.Failed() << " failed); before: " << Describe(before)
            << "; peak: " << Describe(peak) << "\n";
  if (FullSize()) {
    EXPECT_LT(wideTook, 1.0);
    EXPECT_LT(hugeTook, 1.0);
    EXPECT_LT(abandonTook, 1.0);
  }
  EXPECT_GT(writer.Served(), 0);
  EXPECT_EQ(0, writer.Failed());
  EXPECT_TRUE(d.Alive()) << d.End();

  ExpectStoredAfterInterrupt(d, good, m);
  EXPECT_EQ(writer.Served(), Stored(mw));
  EXPECT_EQ(0, Stored(mwide));
  // The lists handed on before the client left are delivered, and little more than them.
  const int64_t delivered = Stored(ma);
  std::cout << "quadratic: " << delivered << " points of the abandoned body delivered\n";
  EXPECT_GE(delivered, 1000);
  EXPECT_LT(delivered, lines / 2);
}

}  // namespace
}  // namespace quelt::attack
