// Snappy on the wire between our own gRPC client and server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/base/context.h"
#include "platform/grpc/client.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/net/tls.h"

namespace quelt::grpcsnappy {
namespace {

using quelt::test::EchoRequest;
using quelt::test::EchoResponse;

// The bytes come from a 64-bit linear congruential generator with a fixed seed, so every run sends
// the same data, and Snappy finds next to nothing in it to shorten.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 7;
  for (char& c : out) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The top byte is used because the low bits of such a generator repeat after short periods;
    // the lowest one merely alternates.
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The "snappy" compressor, counting the messages it compresses and decompresses.
class countingCompressor final : public grpc::Compressor {
 public:
  std::string Name() const override { return inner.Name(); }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) override {
    compressed++;
    return inner.Compress(w);
  }
  Result<std::unique_ptr<Reader>> Decompress(Reader& r) override {
    decompressed++;
    return inner.Decompress(r);
  }

  compressor inner;
  // Atomic because client and server run in one process and share this object, so several threads
  // may count at once.
  std::atomic<int> compressed = 0;
  std::atomic<int> decompressed = 0;
};

TEST(SnappyOverGRPC, OurClientToOurServer) {
  auto snappy = std::make_shared<countingCompressor>();
  // Done before the server and the client are made, so that both find the counting compressor
  // under the name "snappy". The test keeps its own pointer to read the counts at the end.
  grpc::RegisterCompressor(snappy);

  const grpctest::TestCerts certs = grpctest::NewCerts();
  grpctest::EchoServer server(certs);
  auto creds = std::make_shared<const grpc::ClientCredentials>(
      net::TLSClientConfig::FromPEM(certs.caPem), "localhost");
  auto [cc, err] = grpc::Dial(server.Address(), {grpc::WithTransportCredentials(creds),
                                                 grpc::WithDefaultCompressor("snappy")});
  ASSERT_FALSE(err) << err;
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);

  struct Case {
    std::string name;
    std::string payload;
  };
  // A framing chunk holds at most 65536 uncompressed bytes, so the 65537 bytes of noise cannot fit
  // in one chunk.
  const Case cases[] = {
      {"empty", ""},
      {"small", "abc"},
      {"1 MiB of text", std::string(1 << 20, 'x')},
      {"65537 bytes of noise", Noise(65537)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoRequest req;
    req.set_text(c.name);
    req.set_payload(c.payload);
    EchoResponse resp;
    Error callErr = cc->Invoke(ctx, "/quelt.test.Echo/Unary", req, &resp);
    ASSERT_FALSE(callErr) << callErr;
    EXPECT_EQ(resp.text(), c.name);
    // A plain comparison keeps a failure from printing up to 1 MiB of payload.
    EXPECT_TRUE(resp.payload() == c.payload);
  }

  grpc::StreamDesc desc;
  desc.streamName = "Collect";
  desc.clientStreams = true;
  auto [stream, serr] = cc->NewStream(ctx, desc, "/quelt.test.Echo/Collect");
  ASSERT_FALSE(serr) << serr;
  int64_t bytes = 0;
  for (int i = 1; i <= 200; i++) {
    EchoRequest req;
    // The sizes wander between 0 and 2999: i = 1 gives 397, and i = 8 gives 3176 % 3000 = 176.
    req.set_payload(Noise(static_cast<size_t>(i * 397 % 3000)));
    req.set_counter(i);
    bytes += static_cast<int64_t>(req.payload().size());
    ASSERT_FALSE(stream->SendMsg(req));
  }
  EchoResponse resp;
  Error closeErr = stream->CloseAndRecv(&resp);
  ASSERT_FALSE(closeErr) << closeErr;
  EXPECT_EQ(resp.count(), 200);
  EXPECT_EQ(resp.bytes(), bytes);
  // The counters 1 to 200 add up to 20100, so a lost or repeated message would normally show here
  // as well as in the count.
  EXPECT_EQ(resp.counter_sum(), 200 * 201 / 2);
  cancel();
  EXPECT_FALSE(cc->Close());

  // All 204 requests were compressed by the client and decompressed by the server (there are
  // only 5 responses, which may be compressed too), and the codecs went back to their pools.
  EXPECT_GE(snappy->compressed, 204);
  EXPECT_GE(snappy->decompressed, 204);
  EXPECT_GE(snappy->inner.IdleWriters(), 1u);
  EXPECT_GE(snappy->inner.IdleReaders(), 1u);
}

}  // namespace
}  // namespace quelt::grpcsnappy
