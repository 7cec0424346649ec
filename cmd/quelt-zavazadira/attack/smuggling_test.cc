// Request smuggling against InfluxDB's write API: heads whose Transfer-Encoding and
// Content-Length leave the body's length uncertain, each with a second write hidden in its
// body. Each is answered as RFC 9112 asks and its connection closed; the hidden write is never
// stored, while a well-behaved HTTP writer and a gRPC client are served throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace quelt::attack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<net::Conn> dial(int port) {
  auto [c, err] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", port));
  if (err) return nullptr;
  (void)c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  return c;
}

// Everything the daemon sends until it closes; closed says whether it did (not a time-out).
struct Exchange {
  std::string got;
  bool closed = false;
};
Exchange converse(int port, const std::string& raw) {
  Exchange e;
  auto c = dial(port);
  if (!c || c->Write(std::span(raw.data(), raw.size())).err) return e;
  char buf[4096];
  while (true) {
    auto [n, err] = c->Read(buf);
    e.got.append(buf, n);
    if (err) {
      e.closed = errors::Is(err, ErrEOF());
      return e;
    }
  }
}

TEST(Smuggling, NoBodyOfAnUncertainLengthRunsAsARequest) {
  const int api = daemontest::FreePort();
  const int ops = daemontest::FreePort();
  Daemon d({"-influxdb-listen-address", Sprintf("127.0.0.1:%d", api), "-influxdb-listen-plaintext",
            "-metrics-address", Sprintf("127.0.0.1:%d", ops)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  ASSERT_TRUE(d.Process().WaitListening(api)) << d.Stderr();
  const std::string m = Measurement("smuggling");
  const std::string hiddenM = Measurement("smuggled");
  const std::string goodM = Measurement("smuggling_http");
  Steady good(d.Address(), m);
  ASSERT_TRUE(good.WaitCalls(1));

  const std::string line = hiddenM + " seq=1i 1700000000000000000\n";
  const std::string hidden =
      Sprintf("POST /write?db=metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s",
              line.size(), line);
  const std::string chunkedHidden = "0\r\n\r\n" + hidden;
  struct Case {
    std::string name, fields, body;
    int code;
  };
  const std::vector<Case> cases = {
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", chunkedHidden, 400},
      {"chunked, identity with a zero length",
       "Transfer-Encoding: chunked, identity\r\nContent-Length: 0\r\n", chunkedHidden, 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", chunkedHidden, 400},
      {"identity, chunked, x", "Transfer-Encoding: identity, chunked, x\r\n", chunkedHidden, 400},
      {"identity, chunked, x with a zero length",
       "Transfer-Encoding: identity, chunked, x\r\nContent-Length: 0\r\n", chunkedHidden, 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedHidden, 501},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden, 400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 48\r\n",
       chunkedHidden, 400},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 5\r\n", hidden, 400},
      {"a signed length", "Content-Length: +0\r\n", hidden, 400},
      {"a hexadecimal length", "Content-Length: 0x0\r\n", hidden, 400},
  };
  const int rounds = FullSize() ? 20 : 1;
  int goodWrites = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Exchange e = converse(api, "POST /write?db=metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                           c.fields + "\r\n" + c.body);
      EXPECT_TRUE(e.closed);
      EXPECT_EQ(Sprintf("HTTP/1.1 %d %s", c.code, http::StatusText(c.code)),
                e.got.substr(0, e.got.find("\r\n")));
      // One answer only: nothing of the body was read as a request.
      EXPECT_EQ(std::string::npos, e.got.find("HTTP/1.1", 1)) << e.got;
      EXPECT_THAT(e.got, Not(HasSubstr("204 No Content")));
      // A well-behaved write beside it is stored.
      const std::string goodLine =
          Sprintf("%s seq=%di %d\n", goodM, goodWrites, int64_t{1700000000} + goodWrites);
      const Exchange ok =
          converse(api, Sprintf("POST /write?db=metrics&precision=s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nContent-Length: %d\r\n\r\n%s",
                                goodLine.size(), goodLine));
      EXPECT_EQ("HTTP/1.1 204 No Content", ok.got.substr(0, ok.got.find("\r\n")));
      ++goodWrites;
    }
  }
  const double framing =
      Scrape(ops, "quelt_write_api_refused_total{api=\"other\",reason=\"framing\"}");
  std::cout << "framing cases: " << cases.size() * rounds << " refused, " << framing << " counted; "
            << goodWrites << " well-behaved writes\n";
  EXPECT_EQ(static_cast<double>(cases.size() * rounds), framing);
  EXPECT_TRUE(d.Alive()) << d.End();
  ExpectStoredAfterInterrupt(d, good, m);
  EXPECT_EQ(0, Stored(hiddenM));
  EXPECT_EQ(goodWrites, Stored(goodM));
}

}  // namespace
}  // namespace quelt::attack
