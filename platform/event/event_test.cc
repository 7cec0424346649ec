#include "platform/event/event.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/event/tls.h"
#include "platform/grpc/testing/certs.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::event {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<Loop> newLoop() {
  auto [l, err] = Loop::New("test-loop");
  EXPECT_FALSE(err) << err;
  return std::move(l);
}

// A connected loopback TCP pair: {the side the loop drives (non-blocking), the test's side}.
std::pair<int, int> tcpPair() {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(lfd);
  return {s, c};
}

std::string readN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// A layer that echoes what it gets, or (with pause) holds it until resumed; records its end.
class echoLayer : public Layer {
 public:
  void OnStart(Stream& below) override { s_ = &below; }
  void OnData(std::span<const char> b) override {
    got_ += b.size();
    s_->Write(std::string_view(b.data(), b.size()));
  }
  void OnWritable() override { ++writable_; }
  void OnClosed(const Error& cause) override {
    s_ = nullptr;
    closed_.set_value(cause);
  }
  Stream* s_ = nullptr;
  size_t got_ = 0;
  int writable_ = 0;
  std::promise<Error> closed_;
};

TEST(Loop, PostedWorkRunsOnTheLoopInOrderFromEveryThread) {
  auto loop = newLoop();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> ran{0}, offLoop{0}, outOfOrder{0};
  std::promise<void> done;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->Post([&, t, i, l = loop.get()] {
          if (!l->InLoop()) ++offLoop;
          if (last[t] != i - 1) ++outOfOrder;
          last[t] = i;
          if (++ran == kThreads * kEach) done.set_value();
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  done.get_future().wait();
  EXPECT_EQ(offLoop.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_FALSE(loop->InLoop());
}

TEST(Loop, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  auto loop = newLoop();
  std::vector<int> order;
  std::promise<void> done;
  loop->Post([&, l = loop.get()] {
    const SteadyTime t0 = std::chrono::steady_clock::now();
    l->After(t0 + milliseconds(30), [&] { order.push_back(3); });
    const Loop::TimerID gone = l->After(t0 + milliseconds(10), [&] { order.push_back(99); });
    l->After(t0 + milliseconds(20), [&] { order.push_back(2); });
    l->After(t0, [&] { order.push_back(1); });
    l->After(t0 + milliseconds(40), [&] { done.set_value(); });
    l->Cancel(gone);
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Socket, EchoesAndEndsWithThePeer) {
  auto loop = newLoop();
  const auto sc = tcpPair();
  const int s = sc.first, c = sc.second;
  echoLayer layer;
  std::promise<void> released;
  loop->Post([&, fd = s] { Socket::Start(*loop, fd, &layer, {}, [&] { released.set_value(); }); });
  const std::string msg(200000, 'x');
  std::thread writer([&] { ASSERT_EQ(::send(c, msg.data(), msg.size(), 0), ssize_t(msg.size())); });
  EXPECT_EQ(readN(c, msg.size()), msg);
  writer.join();
  ::shutdown(c, SHUT_WR);
  Error cause = layer.closed_.get_future().get();
  EXPECT_TRUE(errors::Is(cause, ErrEOF())) << cause;
  released.get_future().wait();
  ::close(s);
  ::close(c);
}

// A peer that stops reading stalls only its own connection: the loop goes on serving another
// connection, and the stalled one closes at its write deadline with a time-out.
TEST(Socket, APeerThatStopsReadingIsClosedAtItsWriteDeadlineAlone) {
  auto loop = newLoop();
  const auto s1c1 = tcpPair();
  const int s1 = s1c1.first, c1 = s1c1.second;
  const auto s2c2 = tcpPair();
  const int s2 = s2c2.first, c2 = s2c2.second;
  int small = 4096;
  ::setsockopt(c1, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  class flooder : public echoLayer {
   public:
    void OnStart(Stream& below) override {
      s_ = &below;
      // Far more than the socket buffers hold: most of it waits in the stream.
      s_->Write(std::string(32 << 20, 'f'));
    }
  } stalled;
  echoLayer live;
  SocketOptions opts;
  opts.writeTimeout = 300 * kMillisecond;
  loop->Post([&] {
    Socket::Start(*loop, s1, &stalled, opts, nullptr);
    Socket::Start(*loop, s2, &live, opts, nullptr);
  });
  auto stalledEnd = stalled.closed_.get_future();
  // While the first waits for its reader, the second answers.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::send(c2, "ping", 4, 0), 4);
    ASSERT_EQ(readN(c2, 4), "ping");
  }
  Error cause = stalledEnd.get();
  EXPECT_TRUE(net::IsTimeout(cause)) << cause;
  ASSERT_EQ(::send(c2, "pong", 4, 0), 4);
  EXPECT_EQ(readN(c2, 4), "pong");
  loop->Post([&] { live.s_->Close(errors::New("done"), false); });
  EXPECT_EQ(live.closed_.get_future().get().Message(), "done");
  for (int fd : {s1, c1, s2, c2}) ::close(fd);
}

TEST(Socket, PausedReadingHoldsBytesUntilResumedAndFlushingCloseSendsThemAll) {
  auto loop = newLoop();
  const auto sc = tcpPair();
  const int s = sc.first, c = sc.second;
  echoLayer layer;
  std::promise<void> started;
  loop->Post([&] {
    Socket::Start(*loop, s, &layer, {}, nullptr);
    layer.s_->SetReading(false);
    started.set_value();
  });
  started.get_future().wait();
  ASSERT_EQ(::send(c, "held", 4, 0), 4);
  // The bytes are in the socket; the layer sees none while paused. A posted check after a
  // round of the loop (a timer past the readiness event) proves it.
  std::promise<size_t> seen;
  loop->Post([&] {
    loop->After(std::chrono::steady_clock::now() + milliseconds(50),
                [&] { seen.set_value(layer.got_); });
  });
  EXPECT_EQ(seen.get_future().get(), 0u);
  loop->Post([&] { layer.s_->SetReading(true); });
  EXPECT_EQ(readN(c, 4), "held");
  // A flushing close delivers what is queued before the connection ends.
  const std::string tail(1 << 20, 't');
  loop->Post([&] {
    layer.s_->Write(tail);
    layer.s_->Close(errors::New("bye"), true);
  });
  EXPECT_EQ(readN(c, tail.size()), tail);
  EXPECT_EQ(layer.closed_.get_future().get().Message(), "bye");
  ::close(s);
  ::close(c);
}

// A peer's half-close while reading is paused does not keep the loop busy (the loop thread
// uses next to no CPU over a window of its own timer), and once reading resumes the held bytes
// come, then the end.
TEST(Socket, AHalfCloseWhilePausedWaitsForReading) {
  auto loop = newLoop();
  const auto sc = tcpPair();
  const int s = sc.first, c = sc.second;
  echoLayer layer;
  std::promise<clockid_t> started;
  loop->Post([&] {
    Socket::Start(*loop, s, &layer, {}, nullptr);
    layer.s_->SetReading(false);
    clockid_t cid;
    pthread_getcpuclockid(pthread_self(), &cid);
    started.set_value(cid);
  });
  const clockid_t cid = started.get_future().get();
  ASSERT_EQ(::send(c, "x", 1, 0), 1);
  ::shutdown(c, SHUT_WR);
  auto cpu = [&] {
    timespec ts{};
    clock_gettime(cid, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  std::promise<void> window;
  loop->Post([&] {
    loop->After(std::chrono::steady_clock::now() + milliseconds(300), [&] { window.set_value(); });
  });
  window.get_future().wait();
  EXPECT_LT(cpu() - before, milliseconds(100));
  EXPECT_EQ(layer.got_, 0u);
  loop->Post([&] { layer.s_->SetReading(true); });
  EXPECT_EQ(readN(c, 1), "x");
  EXPECT_TRUE(errors::Is(layer.closed_.get_future().get(), ErrEOF()));
  ::close(s);
  ::close(c);
}

TEST(Group, SpreadsOverTheLeastLoadedLoops) {
  auto [g, err] = Group::New(4);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(g->Size(), 4u);
  std::vector<int> picked(4, 0);
  for (int i = 0; i < 40; ++i) {
    Loop& l = g->Pick();
    l.AddLoad(1);
    for (size_t k = 0; k < 4; ++k) picked[k] += &g->At(k) == &l;
  }
  EXPECT_EQ(picked, (std::vector<int>{10, 10, 10, 10}));
  g->At(2).AddLoad(-10);
  EXPECT_EQ(&g->Pick(), &g->At(2));
  EXPECT_GE(DefaultLoopCount(), 1u);
  EXPECT_LE(DefaultLoopCount(), Group::kMaxLoops);
}

// A layer that greets its peer as it starts (before any handshake below it), then echoes.
class greetLayer : public echoLayer {
 public:
  void OnStart(Stream& below) override {
    echoLayer::OnStart(below);
    below.Write("hello ");
  }
};

// TLS over a socket on the loop, with a real client: what the layer above wrote before the
// handshake goes out after it, bytes are echoed through it both ways, and the client's
// close_notify ends it; a peer that never finishes its handshake is closed at the time-out, and
// one that sends no TLS is closed with the engine's error.
TEST(TLSLayer, CarriesBytesBothWaysAndBoundsTheHandshake) {
  auto loop = newLoop();
  const auto& certs = grpctest::LocalhostCerts();
  auto [serverCfg, cerr] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem, {});
  ASSERT_FALSE(cerr) << cerr;
  auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr;
  // Lambdas capture these (clang 14 captures no structured binding).
  const std::shared_ptr<const net::TLSServerConfig> cfg = serverCfg;
  const std::shared_ptr<net::Listener> l = lis;
  struct conn {
    greetLayer upper;
    std::shared_ptr<TLSLayer> tls;
    std::shared_ptr<net::Conn> server, client;
  };
  // The loop drives the accepted side of a new connection under TLS.
  auto start = [&](conn& k, Duration handshake) {
    auto [client, derr] = net::DialTCP(Background(), l->Addr()->String());
    ASSERT_FALSE(derr) << derr;
    k.client = client;
    (void)k.client->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto [server, aerr] = l->Accept();
    ASSERT_FALSE(aerr) << aerr;
    k.server = server;
    const int fd = dynamic_cast<net::socketLender&>(*server).LendSocket();
    ASSERT_GE(fd, 0);
    TLSOptions o;
    o.handshakeTimeout = handshake;
    k.tls = std::make_shared<TLSLayer>(*loop, net::TLSEngine::Server(cfg), &k.upper, o);
    loop->Post([&k, fd, l = loop.get()] {
      Socket::Start(*l, fd, k.tls.get(), {}, [&k] {
        dynamic_cast<net::socketLender&>(*k.server).ReturnSocket();
        (void)k.server->Close();
      });
    });
  };

  conn good;
  start(good, 5 * kSecond);
  auto tc =
      net::TLSClient(good.client, net::TLSClientConfig::FromPEM(certs.caPem, {}), "localhost");
  const std::string msg(100000, 'm');
  ASSERT_FALSE(tc->Write(std::span<const char>(msg.data(), msg.size())).err);
  std::string got;
  char buf[16 << 10];
  while (got.size() < 6 + msg.size()) {
    auto [n, err] = tc->Read(buf);
    ASSERT_FALSE(err) << err;
    got.append(buf, n);
  }
  EXPECT_EQ("hello " + msg, got);
  (void)tc->Close();  // close_notify first
  Error cause = good.upper.closed_.get_future().get();
  EXPECT_TRUE(errors::Is(cause, ErrEOF())) << cause;

  conn silent;
  const auto t0 = std::chrono::steady_clock::now();
  start(silent, 200 * kMillisecond);
  cause = silent.upper.closed_.get_future().get();
  EXPECT_EQ("tls: handshake not complete within 200ms", cause.Message());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(200));
  EXPECT_TRUE(errors::Is(silent.client->Read(buf).err, ErrEOF()));

  conn garbage;
  start(garbage, 5 * kSecond);
  ASSERT_FALSE(garbage.client->Write(std::string_view("GET / HTTP/1.1\r\n\r\n")).err);
  cause = garbage.upper.closed_.get_future().get();
  EXPECT_TRUE(cause.Message().starts_with("tls: ")) << cause;
  EXPECT_EQ(0u, garbage.upper.got_);
  std::promise<void> reset;
  loop->Post([&] {
    for (conn* k : {&good, &silent, &garbage}) k->tls.reset();
    reset.set_value();
  });
  reset.get_future().wait();
}

}  // namespace
}  // namespace quelt::event
