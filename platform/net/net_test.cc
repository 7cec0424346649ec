#include "platform/net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/testing/polling.h"

namespace quelt::net {
namespace {

using std::chrono::milliseconds;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

SteadyTime after(milliseconds d) { return std::chrono::steady_clock::now() + d; }

// EXPECT is used because ASSERT needs a function that returns void; on failure the caller gets a
// null listener.
std::shared_ptr<Listener> listen(const std::string& hostPort) {
  auto [l, err] = ListenTCP(hostPort);
  EXPECT_FALSE(err) << err;
  return l;
}

// A connected pair: the dialled side and the accepted side.
struct Pair {
  std::shared_ptr<Conn> client, server;
};

Pair connect(Listener& l) {
  Pair p;
  std::thread t([&] {
    auto [c, err] = l.Accept();
    EXPECT_FALSE(err) << err;
    p.server = c;
  });
  auto [c, err] = DialTCP(Background(), l.Addr()->String());
  EXPECT_FALSE(err) << err;
  p.client = c;
  t.join();
  return p;
}

std::string readN(Conn& c, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the connection for the
    // next read. If each read fills buf, 100000 bytes take 24 rounds of 4096 and a last one of
    // 1696.
    auto [k, err] = c.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    out.append(buf, k);
    if (err) {
      ADD_FAILURE() << err;
      break;
    }
  }
  return out;
}

// Writes until a Write blocks for a while: the peer does not read, so the buffers fill.
void fillUntilBlocked(Conn& c) {
  std::string chunk(1 << 20, 'x');
  for (;;) {
    // The deadline is renewed for each chunk, so the loop ends at the first chunk that cannot be
    // handed to the kernel whole within 100 ms.
    EXPECT_FALSE(c.SetWriteDeadline(after(milliseconds(100))));
    auto [n, err] = c.Write(chunk);
    if (err) {
      ASSERT_TRUE(IsTimeout(err)) << err;
      break;
    }
  }
  // Cleared so that a later Write blocks without limit, as the Close test needs.
  EXPECT_FALSE(c.SetWriteDeadline(std::nullopt));
}

TEST(TCP, EchoOnLoopback) {
  for (std::string hostPort : {"127.0.0.1:0", "[::1]:0", "localhost:0", ":0"}) {
    SCOPED_TRACE(hostPort);
    auto [l, lerr] = ListenTCP(hostPort);
    if (hostPort == "[::1]:0" && errors::As<SysError>(lerr) != nullptr) {
      std::cout << "no IPv6 loopback here: " << lerr << "\n";
      continue;
    }
    ASSERT_FALSE(lerr) << lerr;
    EXPECT_EQ("tcp", l->Addr()->Network());
    auto* addr = dynamic_cast<const TCPAddr*>(l->Addr().get());
    ASSERT_NE(nullptr, addr);
    EXPECT_NE(0, addr->Port());
    if (hostPort == "[::1]:0") {
      EXPECT_THAT(l->Addr()->String(), StartsWith("[::1]:"));
    } else if (hostPort == "localhost:0") {
      EXPECT_THAT(l->Addr()->String(), StartsWith("127.0.0.1:"));
    }

    std::string dialTo = l->Addr()->String();
    if (hostPort == ":0") dialTo = "127.0.0.1:" + std::to_string(addr->Port());
    std::shared_ptr<Conn> server;
    std::thread echo([&, &l = l] {
      auto [c, err] = l->Accept();
      ASSERT_FALSE(err) << err;
      server = c;
      char buf[1000];
      for (;;) {
        auto [n, rerr] = c->Read(buf);
        if (rerr) {
          EXPECT_EQ(ErrEOF(), rerr);
          break;
        }
        auto [w, werr] = c->Write(std::span<const char>(buf, n));
        EXPECT_FALSE(werr) << werr;
      }
      EXPECT_FALSE(c->Close());
    });
    auto [c, err] = DialTCP(Background(), dialTo);
    ASSERT_FALSE(err) << err;
    std::string msg(100000, 'a');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    auto [w, werr] = c->Write(msg);
    EXPECT_FALSE(werr) << werr;
    EXPECT_EQ(msg.size(), w);
    EXPECT_EQ(msg, readN(*c, msg.size()));
    EXPECT_EQ(c->RemoteAddr()->String(), dialTo);
    EXPECT_FALSE(c->Close());
    echo.join();
    EXPECT_EQ(server->RemoteAddr()->String(), c->LocalAddr()->String());
    EXPECT_EQ(server->LocalAddr()->String(), c->RemoteAddr()->String());
    EXPECT_FALSE(l->Close());
  }
}

TEST(TCP, CallsAfterCloseFailWithErrClosed) {
  auto l = listen("127.0.0.1:0");
  Pair p = connect(*l);
  EXPECT_FALSE(p.client->Close());
  char buf[10];
  auto [n, rerr] = p.client->Read(buf);
  EXPECT_TRUE(errors::Is(rerr, ErrClosed())) << rerr;
  EXPECT_THAT(rerr.Message(), EndsWith(": use of closed network connection"));
  auto [w, werr] = p.client->Write(std::string("x"));
  EXPECT_TRUE(errors::Is(werr, ErrClosed())) << werr;
  EXPECT_TRUE(errors::Is(p.client->Close(), ErrClosed()));
  // The peer sees the end of the stream.
  auto [m, eof] = p.server->Read(buf);
  EXPECT_EQ(ErrEOF(), eof);
}

TEST(TCP, CloseUnblocksReadAndWriteOnOtherThreads) {
  auto l = listen("127.0.0.1:0");
  Pair p = connect(*l);
  fillUntilBlocked(*p.client);

  Error readErr, writeErr;
  std::atomic<int> finished{0};
  std::atomic<pid_t> readerID{0}, writerID{0};
  std::thread reader([&] {
    readerID = testnet::ThreadID();
    char buf[10];
    readErr = p.client->Read(buf).err;
    ++finished;
  });
  std::thread writer([&] {
    writerID = testnet::ThreadID();
    writeErr = p.client->Write(std::string(1 << 20, 'y')).err;
    ++finished;
  });
  while (readerID == 0 || writerID == 0) std::this_thread::yield();
  EXPECT_TRUE(testnet::WaitUntilPolling(readerID));
  EXPECT_TRUE(testnet::WaitUntilPolling(writerID));
  EXPECT_EQ(0, finished.load());  // both are blocked
  EXPECT_FALSE(p.client->Close());
  reader.join();
  writer.join();
  EXPECT_TRUE(errors::Is(readErr, ErrClosed())) << readErr;
  EXPECT_TRUE(errors::Is(writeErr, ErrClosed())) << writeErr;
}

TEST(TCP, ReadDeadline) {
  auto l = listen("127.0.0.1:0");
  Pair p = connect(*l);
  char buf[10];

  ASSERT_FALSE(p.client->SetReadDeadline(after(milliseconds(30))));
  auto [n, err] = p.client->Read(buf);
  EXPECT_TRUE(IsTimeout(err)) << err;
  EXPECT_THAT(err.Message(), StartsWith("read tcp 127.0.0.1:"));
  EXPECT_THAT(err.Message(), EndsWith(": i/o timeout"));

  // A passed deadline fails at once, even with data waiting; clearing it makes the data readable.
  ASSERT_FALSE(p.server->Write(std::string("hello")).err);
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(IsTimeout(p.client->Read(buf).err));
  ASSERT_FALSE(p.client->SetReadDeadline(std::nullopt));
  EXPECT_EQ("hello", readN(*p.client, 5));

  // A deadline moved into the past while a Read is blocked wakes it; the connection stays usable.
  ASSERT_FALSE(p.client->SetReadDeadline(after(std::chrono::hours(1))));
  const pid_t readerID = testnet::ThreadID();
  std::thread t([&] {
    EXPECT_TRUE(testnet::WaitUntilPolling(readerID));
    EXPECT_FALSE(p.client->SetReadDeadline(after(milliseconds(-1))));
  });
  auto start = std::chrono::steady_clock::now();
  Error blocked = p.client->Read(buf).err;
  EXPECT_TRUE(IsTimeout(blocked)) << blocked;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
  ASSERT_FALSE(p.client->SetDeadline(std::nullopt));
  ASSERT_FALSE(p.server->Write(std::string("again")).err);
  EXPECT_EQ("again", readN(*p.client, 5));
}

TEST(TCP, WriteDeadlineCutsAPeerThatDoesNotRead) {
  auto l = listen("127.0.0.1:0");
  Pair p = connect(*l);
  fillUntilBlocked(*p.client);
  ASSERT_FALSE(p.client->SetWriteDeadline(after(milliseconds(30))));
  auto [n, err] = p.client->Write(std::string(1 << 22, 'z'));
  EXPECT_TRUE(IsTimeout(err)) << err;
  EXPECT_THAT(err.Message(), StartsWith("write tcp "));
  // Some bytes may still have gone out before the deadline, so the count only has to be short of
  // the whole 4 MiB.
  EXPECT_LT(n, size_t{1} << 22);
}

TEST(TCP, CloseUnblocksAccept) {
  auto l = listen("127.0.0.1:0");
  Error err;
  std::atomic<pid_t> id{0};
  std::thread t([&] {
    id = testnet::ThreadID();
    err = l->Accept().err;
  });
  while (id == 0) std::this_thread::yield();
  EXPECT_TRUE(testnet::WaitUntilPolling(id));
  EXPECT_FALSE(l->Close());
  t.join();
  EXPECT_TRUE(errors::Is(err, ErrClosed())) << err;
  EXPECT_FALSE(IsTemporary(err));
  EXPECT_TRUE(errors::Is(l->Close(), ErrClosed()));
  EXPECT_TRUE(errors::Is(l->Accept().err, ErrClosed()));
}

// A raw listener with a backlog of one that is already taken: further SYNs are dropped, so a
// dial to it hangs until its context ends.
struct FullBacklog {
  int lfd = -1;
  std::vector<int> fillers;
  std::string addr;

  FullBacklog() {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    // Linux still queues a connection while the queue is no longer than the backlog, so 0 admits
    // one. The fillers below take that place.
    EXPECT_EQ(0, ::listen(lfd, 0));
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because the connects after the first would hang here. The descriptors stay
      // open to keep the queue full.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ~FullBacklog() {
    for (int fd : fillers) close(fd);
    close(lfd);
  }
};

TEST(DialTCP, BoundedByContext) {
  FullBacklog full;
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = WithTimeout(Background(), 50 * kMillisecond);
    auto [c, err] = DialTCP(ctx, full.addr);
    cancel();
    EXPECT_TRUE(errors::Is(err, DeadlineExceeded())) << err;
    EXPECT_EQ("dial tcp " + full.addr + ": context deadline exceeded", err.Message());
  }
  {
    SCOPED_TRACE("cancelled while connecting");
    auto [ctx, cancel] = WithCancel(Background());
    const pid_t dialer = testnet::ThreadID();
    std::thread t([&, &cancel = cancel] {
      EXPECT_TRUE(testnet::WaitUntilPolling(dialer));
      cancel();
    });
    auto [c, err] = DialTCP(ctx, full.addr);
    t.join();
    EXPECT_TRUE(errors::Is(err, Canceled())) << err;
  }
  {
    SCOPED_TRACE("cancelled before");
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto [c, err] = DialTCP(ctx, "127.0.0.1:1");
    EXPECT_TRUE(errors::Is(err, Canceled())) << err;
  }
}

TEST(DialTCP, Errors) {
  // A port that nothing listens on: take one and give it back.
  auto l = listen("127.0.0.1:0");
  std::string addr = l->Addr()->String();
  ASSERT_FALSE(l->Close());
  auto [c, err] = DialTCP(Background(), addr);
  EXPECT_EQ("dial tcp " + addr + ": connect: connection refused", err.Message());
  auto* sys = errors::As<SysError>(err);
  ASSERT_NE(nullptr, sys);
  EXPECT_EQ(ECONNREFUSED, sys->Errno());

  // A failure in parsing or lookup leaves OpError's address empty, so the text goes from "dial
  // tcp" straight to the cause.
  EXPECT_EQ("dial tcp: address 127.0.0.1: missing port in address",
            DialTCP(Background(), "127.0.0.1").err.Message());
  EXPECT_EQ("dial tcp: address 127.0.0.1:99999: invalid port",
            DialTCP(Background(), "127.0.0.1:99999").err.Message());
  // The reason after the name comes from the resolver and differs between systems, so only the
  // start is compared.
  EXPECT_THAT(DialTCP(Background(), "no-such-host.invalid:80").err.Message(),
              StartsWith("dial tcp: lookup no-such-host.invalid: "));
}

TEST(ListenTCP, Errors) {
  auto l = listen("127.0.0.1:0");
  std::string addr = l->Addr()->String();
  // l still holds the port, and on Linux SO_REUSEADDR does not let a second socket bind to a port
  // that is being listened on.
  auto [l2, err] = ListenTCP(addr);
  EXPECT_EQ("listen tcp " + addr + ": bind: address already in use", err.Message());
  EXPECT_EQ("listen tcp ::1: address ::1: too many colons in address",
            ListenTCP("::1").err.Message());
}

TEST(SplitHostPort, GoCases) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":0", "", "0", ""},
      {"[fe80::1%eth0]:8", "fe80::1%eth0", "8", ""},
      {"host:", "host", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:8:80", "", "", "address [::1]:8:80: too many colons in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [hp, err] = SplitHostPort(c.in);
    // A null Error must give an empty message for the success rows to pass.
    EXPECT_EQ(c.err, err.Message());
    if (!err) {
      EXPECT_EQ(c.host, hp.first);
      EXPECT_EQ(c.port, hp.second);
      // For the accepted rows both branches come to the same text as c.in, so this checks that
      // joining undoes splitting.
      EXPECT_EQ(c.host.find(':') != std::string::npos ? "[" + c.host + "]:" + c.port : c.in,
                JoinHostPort(hp.first, hp.second));
    }
  }
}

}  // namespace
}  // namespace quelt::net
