// WebSocket frames that claim or inflate to far more than any message may hold: the daemon
// behind ws://... closes such a connection with 1009 (message too big) while its memory stays
// bounded, and a well-behaved client tunnelled through the same listener is served.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/raw_h2.h"

namespace quelt::attack {
namespace {

using grpctest::RawConn;
using std::chrono::milliseconds;

constexpr int64_t kMiB = 1 << 20;
const char* const kPath = "/x";

// A WebSocket client on a raw socket: the upgrade, then frames the test builds byte by byte.
struct wsClient {
  wsClient(int port, bool deflate) : conn(port) {
    std::string req = Sprintf(
        "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        kPath, port);
    if (deflate) {
      req +=
          "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
          "server_no_context_takeover\r\n";
    }
    req += "\r\n";
    upgraded = conn.Write(req) && readUntil("\r\n\r\n") && in.starts_with("HTTP/1.1 101");
    in.erase(0, in.find("\r\n\r\n") + 4);
  }

  bool readUntil(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (in.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (conn.Read(&in, milliseconds(100)) == RawConn::ReadStatus::kClosed) {
        closed = true;
        break;
      }
    }
    return in.find(what) != std::string::npos;
  }

  // Reads what has arrived (without waiting long); true once the peer has closed.
  bool poll(milliseconds wait = milliseconds(1)) {
    if (!closed && conn.Read(&in, wait) == RawConn::ReadStatus::kClosed) closed = true;
    return closed;
  }

  // The status code of the server's close frame, 0 for none (the server sends nothing else:
  // the client never starts the TLS inside).
  int closeCode() const {
    const size_t at = in.find('\x88');
    if (at == std::string::npos || in.size() < at + 4) return 0;
    return static_cast<uint8_t>(in[at + 2]) << 8 | static_cast<uint8_t>(in[at + 3]);
  }

  RawConn conn;
  std::string in;  // what the server sent after its upgrade answer
  bool upgraded = false;
  bool closed = false;
};

// A client frame header: FIN, opcode binary, rsv1 for a compressed message, masked with the
// zero key (so the payload goes as it is).
std::string frameHeader(uint64_t length, bool rsv1) {
  std::string h;
  h.push_back(static_cast<char>(0x82 | (rsv1 ? 0x40 : 0)));
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(length >> (8 * i)));
  }
  h.append(4, '\0');
  return h;
}

// A permessage-deflate payload: raw deflate of n zero bytes, without the final empty block.
std::string deflated(size_t n) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) Panic("deflate");
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buf[65536];
  for (size_t left = n; left > 0;) {
    const size_t chunk = std::min<size_t>(left, zeros.size());
    left -= chunk;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(chunk);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  out.resize(out.size() - 4);  // 00 00 ff ff
  return out;
}

class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    d = std::make_unique<Daemon>(std::vector<std::string>{}, kPath);
    ASSERT_TRUE(d->Listening()) << d->Stderr();
    m = Measurement("websocket");
    good = std::make_unique<Steady>(d->Address(), m);
    ASSERT_TRUE(good->WaitCalls(1)) << d->Stderr();
    before = Measure(d->Pid());
  }

  // The daemon alive, the well-behaved client served all along, its points stored.
  void TearDown() override {
    if (!d || !good) return;
    EXPECT_TRUE(d->Alive());
    ASSERT_TRUE(good->WaitCalls(2));
    EXPECT_TRUE(good->Failures().empty()) << good->Failures().front();
    ExpectStoredAfterInterrupt(*d, *good, m);
  }

  std::unique_ptr<Daemon> d;
  std::string m;
  std::unique_ptr<Steady> good;
  Usage before;
};

TEST_F(WebSocket, AFrameClaiming2To62BytesIsClosed1009BeforeItsPayloadIsKept) {
  Sampler sampler(d->Pid());
  wsClient c(d->Port(), false);
  ASSERT_TRUE(c.upgraded) << c.in;
  ASSERT_TRUE(c.conn.Write(frameHeader(uint64_t{1} << 62, false)));
  // Up to 128 MiB of payload (1 GiB at full size), while the daemon takes it.
  const int64_t most = (FullSize() ? 1024 : 128) * kMiB;
  const std::string chunk(256 * 1024, '\0');
  int64_t sent = 0;
  while (sent < most && !c.poll() && c.conn.Write(chunk, milliseconds(2000))) {
    sent += static_cast<int64_t>(chunk.size());
  }
  c.readUntil("\x88");
  const Usage peak = sampler.Peak();
  std::cout << Sprintf("%d MiB of payload taken; ", static_cast<long long>(sent / kMiB))
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
  EXPECT_EQ(1009, c.closeCode());
  EXPECT_LT(sent, 16 * kMiB) << "the payload went on being read";
  EXPECT_LE(peak.rssKiB, before.rssKiB + 64 * kMiB / 1024);
}

TEST_F(WebSocket, TwentyDeflateBombsAtOnceAreClosedWithMemoryBounded) {
  constexpr int kBombs = 20;
  // About 32 KiB each that inflates to 32 MiB (64 MiB at full size).
  const std::string bomb = deflated((FullSize() ? 64 : 32) * kMiB);
  Sampler sampler(d->Pid());
  std::vector<std::unique_ptr<wsClient>> cs;
  for (int i = 0; i < kBombs; ++i) {
    cs.push_back(std::make_unique<wsClient>(d->Port(), true));
    ASSERT_TRUE(cs.back()->upgraded) << cs.back()->in;
  }
  for (auto& c : cs) ASSERT_TRUE(c->conn.Write(frameHeader(bomb.size(), true) + bomb));
  // The inflated bytes are no TLS: once the daemon passes them on as they come, the tunnel's
  // handshake may fail before the message size does. Either way the connection ends.
  int closed = 0;
  std::string codes;
  for (auto& c : cs) {
    c->readUntil("\x88");
    closed += c->closeCode() != 0 || c->closed;
    codes += Sprintf(" %d", c->closeCode());
  }
  const Usage peak = sampler.Peak();
  std::cout << Sprintf("%d bombs of %d KiB: %d closed (codes%s); ", kBombs,
                       static_cast<long long>(bomb.size() / 1024), closed, codes)
            << "before: " << Describe(before) << "; peak: " << Describe(peak) << "\n";
  EXPECT_EQ(kBombs, closed);
  EXPECT_LE(peak.rssKiB, before.rssKiB + 150 * kMiB / 1024);
}

}  // namespace
}  // namespace quelt::attack
