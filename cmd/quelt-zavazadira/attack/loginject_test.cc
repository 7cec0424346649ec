// Log injection: a point whose tag value holds a line feed, a terminal escape sequence and bytes
// that are no UTF-8, sent over gRPC and over the HTTPS write API. Each refusal is one line of
// the daemon's log with the client's text escaped: no forged line, no raw control byte, no
// invalid UTF-8. The client still gets its own text back in the status. (Over gRPC a message
// with invalid UTF-8 in a string is refused as a whole before any point is read, so its tag
// value with the line feed and the escape sequence is sent once more without the bad bytes.)
// A well-behaved client is served meanwhile.

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// One Submit call of gRPC C++ with one point of measurement m whose tag host is value.
::grpc::Status submitTagged(const Daemon& d, const std::string& m, const std::string& value) {
  auto stub = ::metricsdb::Metricsdb::NewStub(
      grpctest::NewGrpcppChannel(d.Address(), grpctest::LocalhostCerts().caPem));
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  google::protobuf::Empty reply;
  auto w = stub->Submit(&ctx, &reply);
  ::metricsdb::Point p;
  p.set_name(m);
  (*p.mutable_tags())["host"] = value;
  auto& v = (*p.mutable_fields())["value"];
  v.set_type(::metricsdb::Value::INT64);
  v.set_int64_value(9);
  p.mutable_timestamp()->set_seconds(1700000000);
  (void)w->Write(p);
  w->WritesDone();
  return w->Finish();
}

// One POST of body to the HTTPS write API on port: the answer as received.
std::string postWrite(int port, const std::string& body) {
  grpctest::RawConn c(port);
  const std::string tls = c.StartTLS({});
  if (!tls.empty()) return "TLS: " + tls;
  const std::string req = Sprintf(
      "POST /write?db=metrics HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n",
      static_cast<int64_t>(body.size()));
  if (!c.Write(req + body)) return "write failed";
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end &&
         c.Read(&answer, milliseconds(200)) != grpctest::RawConn::ReadStatus::kClosed) {
  }
  return answer;
}

std::vector<std::string> linesWith(const std::string& log, const std::string& mark) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(mark) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(LogInjection, EachRefusalIsOneEscapedLine) {
  const int api = daemontest::FreePort();
  Daemon d({"-influxdb-listen-address", Sprintf("127.0.0.1:%d", api)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  ASSERT_TRUE(d.Process().WaitListening(api)) << d.Stderr();
  const std::string m = Measurement("loginject");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1)) << d.Stderr();

  // Over gRPC: the tag value as an attacker writes it, with colour and invalid bytes ...
  ::grpc::Status st = submitTagged(d, Measurement("loginject_bad"),
                                   "bytes-mark\x1b[31m\xff\xfe value=9\nevil,host=b");
  EXPECT_EQ(::grpc::StatusCode::INTERNAL, st.error_code()) << st.error_message();
  // ... and without the invalid bytes, which the point's check refuses, quoting the value.
  st = submitTagged(d, Measurement("loginject_bad"), "grpc-mark\x1b[31m value=9\nevil,host=b");
  EXPECT_FALSE(st.ok());
  // The client's status text is its own text, unchanged.
  EXPECT_THAT(st.error_message(), HasSubstr("grpc-mark\x1b[31m value=9\nevil,host=b"));

  // A long value makes no long line: the text is cut at -log-max-client-text (4 KiB).
  st = submitTagged(d, Measurement("loginject_bad"), "long-mark" + std::string(5000, 'x') + "\n");
  EXPECT_FALSE(st.ok());

  // Over the write API: a refused line whose tag value runs on past an escaped line feed.
  const std::string answer = postWrite(api, "inject,host=api-mark\x1b[31m\xff\\\nevil,h=b v=\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400")) << answer;
  EXPECT_THAT(answer, HasSubstr("missing field value")) << answer;

  ASSERT_TRUE(daemontest::WaitUntil([&] {
    const std::string log = d.Stderr();
    return linesWith(log, "[/metricsdb.Metricsdb/Submit]").size() == 3 &&
           log.find("api-mark") != std::string::npos;
  })) << d.Stderr();
  const std::string log = d.Stderr();
  // One line for each of the four refusals, and none for the calls served.
  EXPECT_EQ(3u, linesWith(log, "[/metricsdb.Metricsdb/Submit]").size()) << log;
  EXPECT_EQ(1u, linesWith(log, "Refused 1 line(s) of a write").size()) << log;
  EXPECT_TRUE(linesWith(log, "bytes-mark").empty()) << "a message refused whole is not quoted";
  const std::vector<std::string> grpcLine = linesWith(log, "grpc-mark");
  ASSERT_EQ(1u, grpcLine.size()) << log;
  EXPECT_THAT(grpcLine[0], HasSubstr("grpc-mark\\x1b[31m value=9\\nevil,host=b"));
  const std::vector<std::string> longLine = linesWith(log, "long-mark");
  ASSERT_EQ(1u, longLine.size());
  EXPECT_LT(longLine[0].size(), 4096u + 200);
  EXPECT_THAT(longLine[0], ::testing::MatchesRegex(".*xxx\\.\\.\\. \\([0-9]+ more bytes\\)"));
  const std::vector<std::string> apiLine = linesWith(log, "api-mark");
  ASSERT_EQ(1u, apiLine.size()) << log;
  EXPECT_THAT(apiLine[0], HasSubstr("api-mark\\x1b[31m\\xff\\\\\\nevil,h=b"));
  EXPECT_EQ(2u, linesWith(log, "evil,h").size()) << "a forged line: " << log;
  EXPECT_EQ(std::string::npos, log.find('\x1b')) << "a raw escape sequence";
  EXPECT_EQ(std::string::npos, log.find('\xff')) << "raw invalid UTF-8";
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
