// The shutdown that WebsocketListenAndServe registers in the default clean-up group. It runs the
// process-wide group, so it has a program of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cleanup/cleanup.h"
#include "listenutil/listenutil.h"
#include "log/testing/recorder.h"
#include "netutil/netutil.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"

namespace quelt::listenutil {
namespace {

using testing::Contains;
using testing::IsSupersetOf;

using lineLog = logtest::Recorder;

int freePort() {
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  if (err) Panic(err.Message());
  int port = static_cast<const net::TCPAddr&>(*l->Addr()).Port();
  (void)l->Close();
  return port;
}

TEST(WebsocketListenAndServe, ShutsDownWithTheDefaultGroupWithinThreeSeconds) {
  // One server with an open tunnel, one with a request that never finishes arriving.
  auto lg1 = std::make_shared<lineLog>();
  const std::string host1 = Sprintf("127.0.0.1:%d", freePort());
  auto [tunnelled, err1] = WebsocketListenAndServe("ws://" + host1 + "/t", {Log(lg1)});
  ASSERT_FALSE(err1) << err1;
  auto lg2 = std::make_shared<lineLog>();
  const std::string host2 = Sprintf("127.0.0.1:%d", freePort());
  // Its request would outlast the shutdown limit but for the header time-out: set beyond it.
  auto [stuck, err2] =
      WebsocketListenAndServe("ws://" + host2 + "/t", {Log(lg2), HandshakeTimeout(60 * kSecond)});
  ASSERT_FALSE(err2) << err2;

  auto [client, derr] =
      netutil::WebSocketDialWithContextFunc("ws://" + host1 + "/t", nullptr)(Background());
  ASSERT_FALSE(derr) << derr;
  auto [server, aerr] = tunnelled.Accept();
  ASSERT_FALSE(aerr) << aerr;

  auto [half, herr] = net::DialTCP(Background(), host2);
  ASSERT_FALSE(herr);
  ASSERT_FALSE(half->Write(std::string_view("GET /t HTTP/1.1\r\nHost: x\r\n")).err);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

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
