#include "netutil/netutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/recorder.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"

namespace quelt::netutil {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Keeps every line logged to it, formatted.
using lineLog = logtest::Recorder;

std::shared_ptr<net::Listener> listenLocal() {
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  if (err) Panic(err.Message());
  return l;
}

std::shared_ptr<net::Conn> dialTo(const net::Listener& l) {
  auto [c, err] = net::DialTCP(Background(), l.Addr()->String());
  if (err) Panic(err.Message());
  return c;
}

// Reads one byte from c: true when it came, false on an error.
bool readsByte(net::Conn& c) {
  char b = 0;
  auto [n, err] = c.Read(std::span(&b, 1));
  return !err && n == 1;
}

// A limitListener with the cap n on a local port, a fake clock and a recording logger.
struct capped {
  explicit capped(int64_t n) : lim(LimitListener(inner, n, clock)) { lim->SetLogger(lg); }

  const std::shared_ptr<net::Listener> inner = listenLocal();
  FakeClock clock;
  const std::shared_ptr<limitListener> lim;
  const std::shared_ptr<lineLog> lg = std::make_shared<lineLog>();
};

TEST(LimitListener, DropsConnectionsBeyondTheCapUntilSlotsComeBack) {
  capped t(1);
  auto& [inner, clock, lim, lg] = t;
  EXPECT_EQ(inner->Addr()->String(), lim->Addr()->String());

  auto c1 = dialTo(*lim);
  auto [a1, err1] = lim->Accept();
  ASSERT_FALSE(err1) << err1;
  EXPECT_EQ(1, lim->Count());
  EXPECT_TRUE(lg->Lines().empty());
  // Past its first byte, with no handshake time known: at work, never closed for another.
  ASSERT_TRUE(c1->Write(std::string_view("x")).value == 1);
  EXPECT_TRUE(readsByte(*a1));

  // Over the cap: logged remote first, handed out already closed, and counted.
  auto c2 = dialTo(*lim);
  auto [a2, err2] = lim->Accept();
  ASSERT_FALSE(err2) << err2;
  EXPECT_EQ(2, lim->Count());
  EXPECT_THAT(lg->Lines(),
              ElementsAre("Maximum number of connection exceeded: Dropping connection " +
                          c2->LocalAddr()->String() + "->" + c2->RemoteAddr()->String()));
  EXPECT_FALSE(readsByte(*a2));
  EXPECT_FALSE(readsByte(*c2));  // the client sees it closed

  // While the dropped one is still counted, the next is dropped too, and within a second of
  // the last line it is counted without one.
  auto c3 = dialTo(*lim);
  auto [a3, err3] = lim->Accept();
  ASSERT_FALSE(err3) << err3;
  EXPECT_EQ(1u, lg->Lines().size());
  EXPECT_EQ(3, lim->Count());
  (void)a3->Close();  // the inner connection's second close: ErrClosed
  EXPECT_EQ(2, lim->Count());
  clock.Advance(kSecond);
  auto c3b = dialTo(*lim);
  auto [a3b, err3b] = lim->Accept();
  ASSERT_FALSE(err3b) << err3b;
  EXPECT_EQ("Maximum number of connection exceeded: Dropping connection " +
                c3b->LocalAddr()->String() + "->" + c3b->RemoteAddr()->String() +
                " (1 more since the last report)",
            lg->Lines().back());
  (void)a3b->Close();
  EXPECT_EQ((LimitStats{.evicted = 0, .dropped = 3}), lim->Stats());

  // The accepted one works, and closing gives the slots back; a second close counts nothing.
  ASSERT_TRUE(c1->Write(std::string_view("w")).value == 1);
  EXPECT_TRUE(readsByte(*a1));
  EXPECT_FALSE(a1->Close());
  EXPECT_EQ(1, lim->Count());
  EXPECT_TRUE(errors::Is(a1->Close(), net::ErrClosed()));
  EXPECT_EQ(1, lim->Count());
  (void)a2->Close();
  EXPECT_EQ(0, lim->Count());

  auto c4 = dialTo(*lim);
  auto [a4, err4] = lim->Accept();
  ASSERT_FALSE(err4) << err4;
  EXPECT_EQ(2u, lg->Lines().size());
  EXPECT_EQ(3u, lim->Stats().dropped);
  ASSERT_TRUE(c4->Write(std::string_view("y")).value == 1);
  EXPECT_TRUE(readsByte(*a4));
  EXPECT_FALSE(a4->Close());
  EXPECT_EQ(0, lim->Count());

  // Close is the inner listener's: Accept fails with its error.
  EXPECT_FALSE(lim->Close());
  auto [a5, err5] = lim->Accept();
  EXPECT_TRUE(errors::Is(err5, net::ErrClosed())) << err5;
}

// Whether the peer of c has closed: a read that ends without data. Waits for it (the
// connection must not be sent anything).
bool peerClosed(net::Conn& c) {
  char b = 0;
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  return c.Read(std::span(&b, 1)).value == 0;
}

TEST(LimitListener, AtTheCapClosesTheLongestIdleConnectionFirst) {
  capped t(3);
  // Named references: a lambda cannot capture a structured binding in clang 14.
  FakeClock& clock = t.clock;
  const auto& lim = t.lim;
  const auto& lg = t.lg;
  std::vector<std::shared_ptr<net::Conn>> clients, served;
  auto connect = [&, &lim = lim] {
    clients.push_back(dialTo(*lim));
    auto [a, err] = lim->Accept();
    EXPECT_FALSE(err) << err;
    served.push_back(a);
    return a;
  };
  for (int i = 0; i < 3; ++i) connect();
  // Idle in the order 1, 0; 2 was idle and is busy again.
  net::ReportIdle(*served[2], true);
  net::ReportIdle(*served[1], true);
  clock.Advance(kSecond);
  net::ReportIdle(*served[0], true);
  net::ReportIdle(*served[0], true);  // a repeated report keeps the first moment
  clock.Advance(kSecond);
  net::ReportIdle(*served[2], false);

  // The newcomer takes the slot of the longest idle, which its client sees closed.
  connect();
  EXPECT_EQ(3, lim->Count());
  EXPECT_TRUE(peerClosed(*clients[1]));
  EXPECT_EQ("Maximum number of connection reached: Closing idle connection " +
                clients[1]->LocalAddr()->String() + "->" + clients[1]->RemoteAddr()->String(),
            lg->Lines().at(0));
  ASSERT_EQ(1u, clients[3]->Write(std::string_view("x")).value);
  EXPECT_TRUE(readsByte(*served[3]));
  EXPECT_TRUE(errors::Is(served[1]->Close(), net::ErrClosed()));  // the server's own close
  EXPECT_EQ(3, lim->Count());

  connect();
  EXPECT_TRUE(peerClosed(*clients[0]));
  EXPECT_EQ(3, lim->Count());

  // Nothing idle now (the last newcomer past its first byte): the next is dropped and the
  // others stay.
  ASSERT_EQ(1u, clients[4]->Write(std::string_view("x")).value);
  EXPECT_TRUE(readsByte(*served[4]));
  auto dropped = connect();
  EXPECT_TRUE(peerClosed(*clients[5]));
  EXPECT_EQ((LimitStats{.evicted = 2, .dropped = 1}), lim->Stats());
  for (int i : {2, 3, 4}) {
    ASSERT_EQ(1u, clients[i]->Write(std::string_view("y")).value);
    EXPECT_TRUE(readsByte(*served[i])) << i;
  }
  // The second eviction came within a second of the first: counted, not logged.
  EXPECT_EQ(2u, lg->Lines().size());
  for (auto& c : served) (void)c->Close();
  EXPECT_EQ(0, lim->Count());
}

TEST(LimitListener, AtTheCapClosesTheConnectionThatDidLeastFirst) {
  const std::shared_ptr<net::Listener> inner = listenLocal();
  FakeClock clock;
  auto lim = LimitListener(inner, LimitOptions{.max = 5, .handshake = 3 * kSecond}, clock);
  auto lg = std::make_shared<lineLog>();
  lim->SetLogger(lg);
  std::vector<std::shared_ptr<net::Conn>> clients, served;
  // A new connection; with sends, past its first byte.
  auto connect = [&](bool sends) {
    clients.push_back(dialTo(*lim));
    auto [a, err] = lim->Accept();
    EXPECT_FALSE(err) << err;
    served.push_back(a);
    if (sends) {
      EXPECT_EQ(1u, clients.back()->Write(std::string_view("x")).value);
      EXPECT_TRUE(readsByte(*a));
    }
  };
  // 0: accepted first and still in its handshake time, but past what a handshake and a
  // request head take: at work.
  connect(false);
  const std::string big(65 << 10, 'b');
  ASSERT_EQ(big.size(), clients[0]->Write(std::string_view(big)).value);
  std::string got(big.size(), '\0');
  for (size_t n = 0; n < got.size();) {
    auto [k, err] = served[0]->Read(std::span(got.data() + n, got.size() - n));
    ASSERT_FALSE(err) << err;
    n += k;
  }
  clock.Advance(kMillisecond);
  connect(true);  // 1: idle after its handshake
  net::ReportIdle(*served[1], true);
  connect(true);   // 2: opening
  connect(false);  // 3: silent
  clock.Advance(kSecond);
  connect(false);  // 4: silent, younger

  // Each step: whether the newcomer sends, and whose client then sees its connection closed.
  const struct {
    bool sends;
    int closed;
    Duration after;  // then the clock moves on by this much
  } steps[] = {
      {true, 3, {}},           // the silent one accepted first
      {true, 4, {}},           // then the other silent one
      {true, 2, 3 * kSecond},  // then the one opening longest; the rest open for 3 s are at work,
      {true, 1, {}},           // so the idle one goes
      {true, 8, 3 * kSecond},  // the one still opening (a newcomer is not a candidate)
      {false, -1, {}},         // all at work: the newcomer is dropped
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(served.size());
    connect(step.sends);
    const auto& victim = step.closed >= 0 ? clients[step.closed] : clients.back();
    EXPECT_TRUE(peerClosed(*victim));
    EXPECT_TRUE(errors::Is(served[step.closed >= 0 ? step.closed : served.size() - 1]->Close(),
                           net::ErrClosed()));
    clock.Advance(step.after);
  }
  EXPECT_EQ(5, lim->Count());
  EXPECT_EQ((LimitStats{.evicted = 1, .dropped = 1, .evictedOpening = 4}), lim->Stats());
  EXPECT_EQ("Maximum number of connection reached: Closing connection " +
                clients[3]->LocalAddr()->String() + "->" + clients[3]->RemoteAddr()->String() +
                " that had not finished its handshake",
            lg->Lines().at(0));
  for (int i : {0, 5, 6, 7, 9}) {
    ASSERT_EQ(1u, clients[i]->Write(std::string_view("y")).value);
    EXPECT_TRUE(readsByte(*served[i])) << i;
  }
  for (auto& c : served) (void)c->Close();
  EXPECT_EQ(0, lim->Count());
}

TEST(LimitListener, ClosesConnectionsOverTheCapPerAddressAtOnce) {
  const std::shared_ptr<net::Listener> inner = listenLocal();
  auto lim = LimitListener(inner, LimitOptions{.maxPerIP = 2});
  auto lg = std::make_shared<lineLog>();
  lim->SetLogger(lg);
  auto c1 = dialTo(*lim), c2 = dialTo(*lim);
  auto [a1, err1] = lim->Accept();
  auto [a2, err2] = lim->Accept();
  ASSERT_FALSE(err1 || err2);

  // The third from 127.0.0.1 is closed inside Accept, which goes on to the next.
  auto c3 = dialTo(*lim);
  Result<std::shared_ptr<net::Conn>> next;
  Thread t([&] { next = lim->Accept(); });
  // Counted and logged before the close its client sees.
  EXPECT_TRUE(peerClosed(*c3));
  EXPECT_EQ(1u, lim->Stats().perIP);
  EXPECT_EQ("Maximum number of connections per address exceeded: Dropping connection " +
                c3->LocalAddr()->String() + "->" + c3->RemoteAddr()->String(),
            lg->Lines().at(0));
  // A slot of the address comes back with a Close.
  EXPECT_FALSE(a1->Close());
  auto c4 = dialTo(*lim);
  t.Join();
  ASSERT_FALSE(next.err) << next.err;
  ASSERT_EQ(1u, c4->Write(std::string_view("z")).value);
  EXPECT_TRUE(readsByte(*next.value));
  EXPECT_EQ(2, lim->Count());
  EXPECT_EQ((LimitStats{.perIP = 1}), lim->Stats());
  (void)a2->Close();
  (void)next.value->Close();
  EXPECT_EQ(0, lim->Count());
}

// A dial function that fails until its n-th call (never for n = 0) and notes the fake time of
// every call.
struct scriptedDial {
  explicit scriptedDial(FakeClock& c, int n = 0) : clock(c), succeedAt(n) {}

  FakeClock& clock;
  const int succeedAt;
  Error failure = errors::New("connection refused");
  std::mutex mu;
  std::vector<Duration> calls;  // since start
  const SteadyTime start = clock.SteadyNow();

  DialWithContextFunc fn() {
    return [this](const Context&) -> Result<std::shared_ptr<net::Conn>> {
      std::lock_guard lock(mu);
      calls.push_back(SubSteady(clock.SteadyNow(), start));
      if (succeedAt != 0 && static_cast<int>(calls.size()) == succeedAt) {
        return {std::shared_ptr<net::Conn>(), {}};
      }
      return {nullptr, failure};
    };
  }
  std::vector<int64_t> gapsIn(Duration unit) {
    std::lock_guard lock(mu);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < calls.size(); ++i) {
      gaps.push_back((calls[i] - calls[i - 1]).Nanoseconds() / unit.Nanoseconds());
    }
    return gaps;
  }
  std::vector<int64_t> gapsInSeconds() { return gapsIn(kSecond); }
};

// Runs the retrying dial on a thread, moving the fake clock on by step whenever it sleeps; the
// dial's error.
Error runRetry(FakeClock& clock, const DialWithContextFunc& dial, const Context& ctx,
               Duration step = kSecond,
               DialWithContextFunc (*retrying)(DialWithContextFunc,
                                               Clock&) = RetryDialWithContext) {
  std::atomic<bool> done = false;
  Error result;
  Thread t([&] {
    result = retrying(dial, clock)(ctx).err;
    done = true;
  });
  while (!done) {
    if (clock.Waiters() > 0) {
      clock.Advance(step);
    } else {
      std::this_thread::yield();
    }
  }
  t.Join();
  return result;
}

TEST(RetryDialWithContext, TriesTenTimesWithDoublingWaitsCappedAt64s) {
  FakeClock clock;
  scriptedDial d(clock);
  Error err = runRetry(clock, d.fn(), Background());
  EXPECT_EQ(d.failure, err);
  EXPECT_THAT(d.gapsInSeconds(), ElementsAre(1, 2, 4, 8, 16, 32, 64, 64, 64));
}

TEST(RetryDialWithContext, StopsAtTheFirstSuccess) {
  FakeClock clock;
  scriptedDial d(clock, 3);
  Error err = runRetry(clock, d.fn(), Background());
  EXPECT_FALSE(err) << err;
  EXPECT_THAT(d.gapsInSeconds(), ElementsAre(1, 2));
}

TEST(RetryDialWithContext, ReturnsTheContextErrorsAtOnce) {
  FakeClock clock;
  // An attempt failing with the context's own errors is not retried.
  for (const Error& e : {Canceled(), DeadlineExceeded()}) {
    scriptedDial d(clock);
    d.failure = Errorf("dial tcp 127.0.0.1:1: %w", e);
    Error err = RetryDialWithContext(d.fn(), clock)(Background()).err;
    EXPECT_EQ(d.failure, err);
    EXPECT_EQ(1u, d.calls.size());
  }

  // Cancelled during the wait: the cancellation, without another attempt.
  scriptedDial d(clock);
  auto [ctx, cancel] = WithCancel(Background());
  Error result;
  Thread t([&, ctx = ctx] { result = RetryDialWithContext(d.fn(), clock)(ctx).err; });
  clock.BlockUntilWaiters(1);
  cancel();
  t.Join();
  EXPECT_EQ(Canceled(), result);
  EXPECT_EQ(1u, d.calls.size());
}

// The brief retries: 100, 200 and 400 ms apart, none started past a second from the first
// attempt (a slow dial leaves room for fewer), and over at the first success.
TEST(BriefRetryDialWithContext, RetriesAtMostThreeTimesWithinASecond) {
  struct Case {
    const char* name;
    int succeedAt;
    Duration dialTakes;
    std::vector<int64_t> gapsMs;
  };
  const Case cases[] = {
      {"refused at once", 0, Duration(), {100, 200, 400}},
      {"each dial takes 300ms", 0, 300 * kMillisecond, {400, 500}},
      {"the third attempt succeeds", 3, Duration(), {100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    scriptedDial d(clock, c.succeedAt);
    auto slow = [&, inner = d.fn()](const Context& ctx) {
      auto r = inner(ctx);
      if (c.dialTakes > Duration()) clock.Advance(c.dialTakes);
      return r;
    };
    const Error err =
        runRetry(clock, slow, Background(), 100 * kMillisecond, BriefRetryDialWithContext);
    EXPECT_EQ(c.succeedAt == 0 ? d.failure : Error(), err);
    EXPECT_EQ(c.gapsMs, d.gapsIn(kMillisecond));
  }

  // The context's own errors are not retried.
  FakeClock clock;
  scriptedDial d(clock);
  d.failure = Errorf("dial tcp 127.0.0.1:1: %w", Canceled());
  EXPECT_EQ(d.failure, BriefRetryDialWithContext(d.fn(), clock)(Background()).err);
  EXPECT_EQ(1u, d.calls.size());
}

TEST(DefaultTCPDialWithContextFunc, DialsAndLogsEachAttempt) {
  auto l = listenLocal();
  const int port = static_cast<const net::TCPAddr&>(*l->Addr()).Port();
  auto lg = std::make_shared<lineLog>();
  auto [c, err] = DefaultTCPDialWithContextFunc("127.0.0.1", port, lg)(Background());
  ASSERT_FALSE(err) << err;
  auto [a, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr;
  ASSERT_EQ(1u, c->Write(std::string_view("z")).value);
  EXPECT_TRUE(readsByte(*a));
  EXPECT_THAT(lg->Lines(), ElementsAre(Sprintf("Dialling 127.0.0.1:%d...", port)));

  // Nothing listens once it is closed.
  (void)l->Close();
  auto [c2, err2] = DefaultTCPDialWithContextFunc("127.0.0.1", port, lg)(Background());
  ASSERT_TRUE(err2);
  auto lines = lg->Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(Sprintf("Dialling 127.0.0.1:%d...", port), lines[1]);
  EXPECT_EQ("Error establishing connection: " + err2.Message(), lines[2]);
  EXPECT_THAT(lines[2], HasSubstr("connection refused"));

  // The context bounds the attempt; an absent logger discards.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [c3, err3] = DefaultTCPDialWithContextFunc("127.0.0.1", port, nullptr)(ctx);
  EXPECT_TRUE(errors::Is(err3, Canceled())) << err3;
}

}  // namespace
}  // namespace quelt::netutil

namespace quelt::netutil {
namespace {

// A PROXY v2 header naming the TCP/IPv4 client a.b.c.d:port.
std::string proxyHeader(std::initializer_list<int> ip, uint16_t port) {
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  for (int b : ip) h += static_cast<char>(b);
  h += std::string("\x7f\x00\x00\x01", 4);
  h += static_cast<char>(port >> 8);
  h += static_cast<char>(port & 0xff);
  return h + "\x01\xbb";
}

// Reads n bytes from c.
std::string readN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto [got, err] = c.Read(std::span(out).subspan(have));
    if (err) return out.substr(0, have) + "<" + err.Message() + ">";
    have += got;
  }
  return out;
}

TEST(LimitListener, ProxyHeaderNamesTheClientAndIsCountedPerAddressAtTheFirstRead) {
  const std::shared_ptr<net::Listener> inner = listenLocal();
  auto lim = LimitListener(
      inner, LimitOptions{.maxPerIP = 1, .handshake = 30 * kSecond, .proxyProtocol = true});
  auto lg = std::make_shared<lineLog>();
  lim->SetLogger(lg);

  // A silent connection first: Accept does not wait for its header.
  auto silent = dialTo(*lim);
  auto [aSilent, errSilent] = lim->Accept();
  ASSERT_FALSE(errSilent) << errSilent;

  // The header in pieces, the client's own bytes straight after its last piece.
  auto c1 = dialTo(*lim);
  auto [a1, err1] = lim->Accept();
  ASSERT_FALSE(err1) << err1;
  const std::string h1 = proxyHeader({192, 0, 2, 7}, 51234);
  Thread writer([&] {
    (void)c1->Write(std::string_view(h1).substr(0, 5));
    (void)c1->Write(std::string_view(h1).substr(5, 12));
    (void)c1->Write(std::string_view(h1.substr(17) + "hello"));
  });
  EXPECT_EQ("hello", readN(*a1, 5));
  writer.Join();
  EXPECT_EQ("192.0.2.7:51234", a1->RemoteAddr()->String());
  EXPECT_EQ(a1->LocalAddr()->String(), c1->RemoteAddr()->String());

  // Another client behind the same balancer address has its own count.
  auto c2 = dialTo(*lim);
  auto [a2, err2] = lim->Accept();
  ASSERT_FALSE(err2) << err2;
  ASSERT_FALSE(c2->Write(proxyHeader({192, 0, 2, 8}, 1000) + "x").err);
  EXPECT_EQ("x", readN(*a2, 1));
  EXPECT_EQ("192.0.2.8:1000", a2->RemoteAddr()->String());

  // A second connection of 192.0.2.7 is over its cap once its header is read.
  auto c3 = dialTo(*lim);
  auto [a3, err3] = lim->Accept();
  ASSERT_FALSE(err3) << err3;
  ASSERT_FALSE(c3->Write(proxyHeader({192, 0, 2, 7}, 2000) + "y").err);
  EXPECT_FALSE(readsByte(*a3));
  EXPECT_TRUE(peerClosed(*c3));
  EXPECT_EQ(
      "Maximum number of connections per address exceeded: Dropping connection "
      "192.0.2.7:2000->" +
          c3->RemoteAddr()->String(),
      lg->Lines().at(0));
  EXPECT_EQ((LimitStats{.perIP = 1}), lim->Stats());

  // Its slot comes back with the first one's Close.
  EXPECT_FALSE(a1->Close());
  auto c4 = dialTo(*lim);
  auto [a4, err4] = lim->Accept();
  ASSERT_FALSE(err4) << err4;
  ASSERT_FALSE(c4->Write(proxyHeader({192, 0, 2, 7}, 3000) + "z").err);
  EXPECT_EQ("z", readN(*a4, 1));
  EXPECT_EQ(3, lim->Count());  // the silent one, a2, a4
  for (auto* a : {&aSilent, &a2, &a4}) (void)(*a)->Close();
  EXPECT_EQ(0, lim->Count());
}

TEST(LimitListener, ProxyProtocolRefusesOtherOpeningsAndSilenceBeyondTheHandshakeTime) {
  struct {
    std::string name, sent, cause;
  } cases[] = {
      {"v1 header", "PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\r\n", "v1 header refused"},
      {"a TLS hello",
       std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03"
                   "abcde",
                   16),
       "no v2 signature"},
      {"a length over the bound", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x10\x01", 16),
       "over 4096"},
      {"silence", "", "i/o timeout"},
      {"a header cut short", proxyHeader({192, 0, 2, 7}, 1).substr(0, 20), "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<net::Listener> inner = listenLocal();
    auto lim =
        LimitListener(inner, LimitOptions{.handshake = 300 * kMillisecond, .proxyProtocol = true});
    auto lg = std::make_shared<lineLog>();
    lim->SetLogger(lg);
    auto client = dialTo(*lim);
    auto [a, err] = lim->Accept();
    ASSERT_FALSE(err) << err;
    if (!c.sent.empty()) {
      ASSERT_FALSE(client->Write(std::string_view(c.sent)).err);
    }
    char b = 0;
    auto r = a->Read(std::span(&b, 1));
    EXPECT_THAT(r.err.Message(), HasSubstr(c.cause));
    EXPECT_TRUE(peerClosed(*client));
    EXPECT_EQ((LimitStats{.proxy = 1}), lim->Stats());
    ASSERT_EQ(1u, lg->Lines().size());
    EXPECT_THAT(lg->Lines()[0], StartsWith("Invalid PROXY protocol header from " +
                                           client->LocalAddr()->String() + "->"));
    EXPECT_EQ(0, lim->Count());
  }
}

// A connection lent to an event loop: the loop's bytes pass through Received, which takes the
// PROXY header off their front (in whatever pieces it comes) with the checks of the first Read.
TEST(LimitListener, ProxyHeaderComesOffTheBytesOfALentSocket) {
  const std::shared_ptr<net::Listener> inner = listenLocal();
  auto lim = LimitListener(
      inner, LimitOptions{.maxPerIP = 1, .handshake = 30 * kSecond, .proxyProtocol = true});
  auto lg = std::make_shared<lineLog>();
  lim->SetLogger(lg);
  auto lend = [&](std::shared_ptr<net::Conn>& client) {
    client = dialTo(*lim);
    auto [a, err] = lim->Accept();
    EXPECT_FALSE(err) << err;
    auto* l = dynamic_cast<net::socketLender*>(a.get());
    EXPECT_NE(l, nullptr);
    EXPECT_GE(l->LendSocket(), 0);
    return a;
  };
  std::shared_ptr<net::Conn> c1, c2, c3;
  auto a1 = lend(c1);
  auto* l1 = dynamic_cast<net::socketLender*>(a1.get());
  const std::string h1 = proxyHeader({192, 0, 2, 7}, 51234);
  const std::string rest = h1.substr(17) + "hello";
  EXPECT_EQ(l1->Received(std::string_view(h1).substr(0, 5)).value, 5u);
  EXPECT_EQ(l1->Received(std::string_view(h1).substr(5, 12)).value, 12u);
  auto r = l1->Received(rest);
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, h1.size() - 17);  // "hello" is left to the protocol
  EXPECT_EQ(l1->Received("more").value, 0u);
  EXPECT_EQ("192.0.2.7:51234", a1->RemoteAddr()->String());

  // The same client again is over its cap once its header is in: refused and closed.
  auto a2 = lend(c2);
  auto* l2 = dynamic_cast<net::socketLender*>(a2.get());
  EXPECT_TRUE(l2->Received(proxyHeader({192, 0, 2, 7}, 2000) + "y").err);
  EXPECT_TRUE(peerClosed(*c2));
  // A TLS hello where the header belongs: refused, closed, counted and logged.
  auto a3 = lend(c3);
  auto* l3 = dynamic_cast<net::socketLender*>(a3.get());
  auto bad =
      l3->Received(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03"
                               "abcde",
                               16));
  EXPECT_THAT(bad.err.Message(), HasSubstr("no v2 signature"));
  EXPECT_TRUE(peerClosed(*c3));
  EXPECT_EQ((LimitStats{.perIP = 1, .proxy = 1}), lim->Stats());
  EXPECT_EQ(1, lim->Count());
  for (auto* l : {l1, l2, l3}) l->ReturnSocket();
  (void)a1->Close();
  EXPECT_EQ(0, lim->Count());
}

}  // namespace
}  // namespace quelt::netutil
