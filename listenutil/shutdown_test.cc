// The shutdown that WebsocketListenAndServe registers in the default clean-up group. It runs the
// process-wide group, so it has a program of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

// The options of a listener on a port the system picks, and where to learn its "host:port".
std::vector<Option> anyPort(std::string* at, std::vector<Option> more) {
  more.push_back(AnyPortForZero());
  more.push_back(OnListening([at](const std::string& hostPort) { *at = hostPort; }));
  return more;
}

int portOf(const std::string& hostPort) {
  return std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str());
}

// Whether the server's end of the loopback connection from clientPort to serverPort has read all
// that reached it: the socket of /proc/net/tcp with those ports has an empty receive queue.
bool readByServer(int serverPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  const std::string local = Sprintf("0100007F:%04X", serverPort);
  const std::string remote = Sprintf("0100007F:%04X", clientPort);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from == local && to == remote) {
      return queues.substr(queues.find(':') + 1) == "00000000";
    }
  }
  return false;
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
  // Its server has the request under way once it has read what was sent.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!readByServer(portOf(host2), portOf(half->LocalAddr()->String())) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(readByServer(portOf(host2), portOf(half->LocalAddr()->String())));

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
