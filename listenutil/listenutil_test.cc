#include "listenutil/listenutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/recorder.h"
#include "netutil/netutil.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"

namespace quelt::listenutil {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using lineLog = logtest::Recorder;

// Whether thread tid of this process is blocked in a wait (state S in /proc).
bool asleep(pid_t tid) {
  std::ifstream in(Sprintf("/proc/self/task/%d/stat", static_cast<int>(tid)));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

TEST(TCPListener, RefusesBadPortsNamesAndPortsInUse) {
  for (int port : {0, -1, 65536}) {
    auto [l, err] = TCPListener("127.0.0.1", port);
    EXPECT_EQ(Sprintf("invalid port number (%d)", port), err.Message());
  }
  // Port 0 is let through only when asked for; the range stays shut on both sides.
  for (int port : {-1, 65536}) {
    auto [l, err] = TCPListener("127.0.0.1", port, {AnyPortForZero()});
    EXPECT_EQ(Sprintf("invalid port number (%d)", port), err.Message());
  }
  auto [l1, err1] = TCPListener("no-such-host.invalid", 8080);
  EXPECT_THAT(err1.Message(), StartsWith("unable to resolve address: ")) << err1;

  auto [busy, berr] = TCPListener("127.0.0.1", 0, {AnyPortForZero()});
  ASSERT_FALSE(berr) << berr;
  const int port = static_cast<const net::TCPAddr&>(*busy->Addr()).Port();
  auto [l2, err2] = TCPListener("127.0.0.1", port);
  EXPECT_THAT(err2.Message(), StartsWith("error starting listener: ")) << err2;
  EXPECT_THAT(err2.Message(), HasSubstr("address already in use")) << err2;
}

TEST(TCPListener, CapsConnectionsOnlyForAPositiveMaximum) {
  // A negative cap is none; a later option overrides an earlier one.
  // On ports the system picks: the log line and OnListening name the port bound.
  auto lg = std::make_shared<lineLog>();
  std::string at;
  const std::vector<Option> anyPort = {AnyPortForZero(),
                                       OnListening([&](const std::string& a) { at = a; })};
  std::vector<Option> opts = {MaxNumConnections(3), Log(lg), MaxNumConnections(-5)};
  opts.insert(opts.end(), anyPort.begin(), anyPort.end());
  auto [plain, err] = TCPListener("localhost", 0, opts);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(nullptr, std::dynamic_pointer_cast<netutil::limitListener>(plain));
  const int port = static_cast<const net::TCPAddr&>(*plain->Addr()).Port();
  EXPECT_NE(0, port);
  EXPECT_EQ(Sprintf("127.0.0.1:%d", port), at);
  EXPECT_THAT(lg->Lines(), ElementsAre(Sprintf("Listening on 127.0.0.1:%d", port)));
  (void)plain->Close();

  opts = {Log(lg), MaxNumConnections(1)};
  opts.insert(opts.end(), anyPort.begin(), anyPort.end());
  auto [capped, cerr] = TCPListener("127.0.0.1", 0, opts);
  ASSERT_FALSE(cerr) << cerr;
  EXPECT_EQ(Sprintf("Listening on %s (max-num-connections=1)", at), lg->Lines()[1]);
  EXPECT_EQ(capped->Addr()->String(), at);

  // The cap logs to the option logger.
  auto [c1, e1] = net::DialTCP(Background(), capped->Addr()->String());
  auto [c2, e2] = net::DialTCP(Background(), capped->Addr()->String());
  ASSERT_FALSE(e1 || e2);
  auto [a1, ae1] = capped->Accept();
  auto [a2, ae2] = capped->Accept();
  ASSERT_FALSE(ae1 || ae2);
  ASSERT_EQ(3u, lg->Lines().size());
  // The first sent nothing: it gives way.
  EXPECT_THAT(lg->Lines()[2],
              StartsWith("Maximum number of connection reached: Closing connection 127.0.0.1:"));
  EXPECT_EQ(capped, CapOf(capped));
  EXPECT_EQ(nullptr, CapOf(plain));
  (void)a1->Close();
  (void)a2->Close();
  (void)capped->Close();

  // A cap per address alone makes a limitListener too, which knows the handshake time.
  opts = {Log(lg), MaxConnectionsPerIP(2), HandshakeTimeout(7 * kSecond)};
  opts.insert(opts.end(), anyPort.begin(), anyPort.end());
  auto [perIP, perr] = TCPListener("127.0.0.1", 0, opts);
  ASSERT_FALSE(perr) << perr;
  EXPECT_EQ(Sprintf("Listening on %s (max-num-connections=0, max-connections-per-ip=2)", at),
            lg->Lines().back());
  auto lim = CapOf(perIP);
  ASSERT_NE(nullptr, lim);
  EXPECT_EQ(2, lim->Options().maxPerIP);
  EXPECT_EQ(0, lim->Options().max);
  EXPECT_EQ(7 * kSecond, lim->Options().handshake);
  (void)perIP->Close();
}

TEST(WSListener, CloseRecordsTheFirstErrorAndEndsAccept) {
  WSListener absent;
  auto [c, err] = absent.Accept();
  EXPECT_EQ("uninitialised WSListener", err.Message());
  EXPECT_FALSE(absent.CloseWithErr(errors::New("x")));

  auto [plain, h1] = WebsocketListener(nullptr);
  EXPECT_EQ("ws", plain.Addr()->String());
  EXPECT_EQ("ws", plain.Addr()->Network());
  EXPECT_FALSE(plain.Close());
  auto [c1, err1] = plain.Accept();
  EXPECT_EQ(ErrEOF(), err1);

  // The first close's error stays: for Accept and for every later close.
  auto [withErr, h2] = WebsocketListener(nullptr);
  const Error e = errors::New("serving failed");
  WSListener copy = withErr;
  EXPECT_EQ(e, withErr.CloseWithErr(e));
  EXPECT_EQ(e, copy.Close());
  EXPECT_EQ(e, withErr.CloseWithErr(errors::New("later")));
  auto [c2, err2] = copy.Accept();
  EXPECT_EQ(e, err2);

  // A blocked Accept is ended by the close: closed once the accepting thread sleeps.
  auto [l, h3] = WebsocketListener(nullptr);
  Error accepted;
  std::atomic<pid_t> tid{0};
  Thread t([&, l = l]() mutable {
    tid = ::gettid();
    accepted = l.Accept().err;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((tid == 0 || !asleep(tid)) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)l.Close();
  t.Join();
  EXPECT_EQ(ErrEOF(), accepted);
}

TEST(WebsocketListenAndServe, RefusesBadURIs) {
  struct Case {
    std::string uri;
    std::string want;  // the start of the error
  } cases[] = {
      {"wss://127.0.0.1:1234/p", "unsupported scheme: wss"},
      {"http://127.0.0.1:1234/p", "unsupported scheme: http"},
      {"ws://127.0.0.1:99999999999999999999/p", "unable to parse port number: "},
      {"ws://127.0.0.1:65536/p", "invalid port number (65536)"},
      {"ws://h:x/p", "parse "},
      {"ws://no-such-host.invalid:1234/p", "unable to resolve address: "},
  };
  // The two numeric port cases fail at different stages: the 20-digit one does not fit an integer
  // and fails to parse, while 65536 parses and is then refused by TCPListener's range check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto [l, err] = WebsocketListenAndServe(c.uri);
    EXPECT_THAT(err.Message(), StartsWith(c.want));
    EXPECT_FALSE(l);
  }
}

TEST(WebsocketListenAndServe, ListensOnPort80WithoutAPort) {
  auto lg = std::make_shared<lineLog>();
  auto [l, err] = WebsocketListenAndServe("ws://localhost/metrics", {Log(lg)});
  if (err) {
    // Taken, or not ours to bind: the failure is still the one of port 80.
    EXPECT_THAT(err.Message(), StartsWith("error starting listener: ")) << err;
    return;
  }
  // Reached only when the bind succeeded; the exact line shows both the resolved address and the
  // default port.
  EXPECT_THAT(lg->Lines(), ElementsAre("Listening on 127.0.0.1:80"));
}

}  // namespace
}  // namespace quelt::listenutil
