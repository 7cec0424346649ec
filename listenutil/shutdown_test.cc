// The shutdown that WebsocketListenAndServe registers in the default clean-up group. It runs the
// process-wide group, so it has a program of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log/testing/recorder.h"
#include "cleanup/cleanup.h"
#include "listenutil/listenutil.h"
#include "netutil/netutil.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"

namespace quelt::listenutil {
namespace {

using testing::Contains;
using testing::IsSupersetOf;

using lineLog = logtest::Recorder;

// The options of a listener on a port the system picks, and where to learn its "host:port".
std::vector<Option> anyPort(std::string* at, std::vector<Option> more) {
  more.push_back(AnyPortForZero());
  more.push_back(OnListening([at](const std::string& hostPort) { *at = hostPort; }));
  return more;
}

TEST(WebsocketListenAndServe, ShutsDownWithTheDefaultGroupWithinThreeSeconds) {
  // One server with an open tunnel, one with a request that never finishes arriving.
  auto lg1 = std::make_shared<lineLog>();
  std::string host1, host2;
  auto [tunnelled, err1] =
      WebsocketListenAndServe("ws://127.0.0.1:0/t", anyPort(&host1, {Log(lg1)}));
  ASSERT_FALSE(err1) << err1;
  auto lg2 = std::make_shared<lineLog>();
  // Its request would outlast the shutdown limit but for the header time-out: set beyond it.
  auto [stuck, err2] = WebsocketListenAndServe(
      "ws://127.0.0.1:0/t", anyPort(&host2, {Log(lg2), HandshakeTimeout(60 * kSecond)}));
  ASSERT_FALSE(err2) << err2;

  auto [client, derr] =
      netutil::WebSocketDialWithContextFunc("ws://" + host1 + "/t", nullptr)(Background());
  ASSERT_FALSE(derr) << derr;
  auto [server, aerr] = tunnelled.Accept();
  ASSERT_FALSE(aerr) << aerr;

  auto [half, herr] = net::DialTCP(Background(), host2);
  ASSERT_FALSE(herr);
  ASSERT_FALSE(half->Write(std::string_view("GET /t HTTP/1.1\r\nHost: x\r\n")).err);
  // The server takes connections in the order they arrived, one at a time: once a later one is
  // answered, the half request's connection is the server's.
  {
    auto [probe, perr] = net::DialTCP(Background(), host2);
    ASSERT_FALSE(perr);
    (void)probe->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(90));
    ASSERT_FALSE(probe->Write(std::string_view("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")).err);
    std::string head;
    char b[64];
    while (head.size() < 12) {
      auto [n, rerr] = probe->Read(b);
      ASSERT_FALSE(rerr) << rerr;
      head.append(b, n);
    }
    EXPECT_EQ("HTTP/1.1 404", head.substr(0, 12));
    (void)probe->Close();
  }

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cleanup::Run());
  auto took = std::chrono::steady_clock::now() - start;
  // Bounded by the 3 s shutdown limit and a forced close; the bound is generous so that a slow
  // machine does not fail it, while a shutdown that waited for the stuck request would.
  EXPECT_LT(took, std::chrono::seconds(20));

  EXPECT_THAT(lg1->Lines(), IsSupersetOf({"HTTP server shutting down on " + host1 + "...",
                                          std::string("HTTP server shut down")}));
  EXPECT_THAT(lg2->Lines(),
              IsSupersetOf({"HTTP server shutting down on " + host2 + "...",
                            std::string("HTTP server shut down with error: context deadline "
                                        "exceeded")}));

  // The serving workers close their listeners without an error.
  for (WSListener* l : {&tunnelled, &stuck}) {
    auto [c, err] = l->Accept();
    EXPECT_EQ(ErrEOF(), err);
  }
  // The tunnel itself belongs to the acceptor and still works.
  ASSERT_FALSE(client->Write(std::string_view("ping")).err);
  std::string got;
  while (got.size() < 4) {
    char buf[4];
    auto [n, rerr] = server->Read(std::span(buf, sizeof buf));
    ASSERT_FALSE(rerr) << rerr;
    got.append(buf, n);
  }
  EXPECT_EQ("ping", got);
  (void)client->Close();
  (void)server->Close();

  auto [after, aferr] = net::DialTCP(Background(), host1);
  EXPECT_TRUE(aferr) << "still listening";
  (void)half->Close();
}

}  // namespace
}  // namespace quelt::listenutil
