// The gRPC C++ library against our server, and our client against the gRPC C++ server: the two
// implementations must agree on the wire.

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "platform/grpc/client.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/tls.h"

namespace quelt::grpctest {
namespace {

using quelt::test::Echo;
using quelt::test::EchoRequest;
using quelt::test::EchoResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMiB = 1 << 20;

// Counts the messages that pass through a registered compressor, to show that compression was
// really used.
class CountingCompressor final : public grpc::Compressor {
 public:
  explicit CountingCompressor(std::shared_ptr<grpc::Compressor> inner) : inner_(std::move(inner)) {}
  // Takes the inner compressor's name, so that registering this one puts it in the other's place
  // and messages marked with that name run through the counters.
  std::string Name() const override { return inner_->Name(); }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) override {
    compressed++;
    return inner_->Compress(w);
  }
  Result<std::unique_ptr<Reader>> Decompress(Reader& r) override {
    decompressed++;
    return inner_->Decompress(r);
  }
  std::atomic<int> compressed{0}, decompressed{0};

 private:
  const std::shared_ptr<grpc::Compressor> inner_;
};

CountingCompressor& countingGzip() {
  // The initialiser runs once per process, so the counting wrapper is never wrapped again. The
  // counters therefore add up over all tests, and a test has to compare values from before and
  // after its calls.
  static CountingCompressor* gzip = [] {
    auto inner = grpc::GetCompressor("gzip");
    if (!inner) Panic("no gzip compressor registered");
    auto counting = std::make_shared<CountingCompressor>(inner);
    grpc::RegisterCompressor(counting);
    return counting.get();
  }();
  return *gzip;
}

// Random bytes from an alphabet of `letters` (256: any byte). Fewer letters compress better.
std::string randomBytes(size_t n, int letters = 256, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Eight letters mean 'a' to 'h', 3 bits of information in each byte, which gzip can shrink; with
  // 256 the cast keeps the low 8 bits of gen() and there is next to nothing to gain.
  for (auto& c : s) c = static_cast<char>(letters == 256 ? gen() : 'a' + gen() % letters);
  return s;
}

EchoRequest request(std::string text, std::string payload = "", int64_t counter = 0) {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  r.set_counter(counter);
  return r;
}

std::chrono::system_clock::time_point in(milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

struct Collected {
  ::grpc::Status status;
  EchoResponse resp;
};

Collected collect(const std::shared_ptr<::grpc::Channel>& ch, const std::vector<EchoRequest>& reqs,
                  std::optional<milliseconds> timeout = std::nullopt) {
  auto stub = Echo::NewStub(ch);
  ::grpc::ClientContext ctx;
  if (timeout) ctx.set_deadline(in(*timeout));
  Collected out;
  auto writer = stub->Collect(&ctx, &out.resp);
  for (const auto& r : reqs) {
    // A failed Write means that the stream is already over, for example after a message above the
    // limit. The reason comes from Finish, so this is no failure in itself.
    if (!writer->Write(r)) break;
  }
  // The handler answers only when it reads the end of the stream; without this Finish would wait
  // for a reply that never comes.
  writer->WritesDone();
  out.status = writer->Finish();
  return out;
}

class GrpcppClientTest : public ::testing::Test {
 protected:
  // Runs before the first server_ is built, so the counting compressor is in place when the server
  // starts to take messages.
  static void SetUpTestSuite() {
    PrepareGrpcpp();
    (void)countingGzip();
  }

  std::shared_ptr<::grpc::Channel> channel(grpc_compression_algorithm c = GRPC_COMPRESS_NONE) {
    GrpcppChannelOptions opts;
    opts.compression = c;
    return NewGrpcppChannel(server_.Address(), LocalhostCerts().caPem, opts);
  }

  // A new server for each test, so the probe's list of ended calls starts empty.
  EchoServer server_{LocalhostCerts()};
};

TEST_F(GrpcppClientTest, UnaryAndClientStreaming) {
  struct Case {
    const char* name;
    grpc_compression_algorithm compression;
  } cases[] = {{"uncompressed", GRPC_COMPRESS_NONE}, {"gzip", GRPC_COMPRESS_GZIP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = channel(c.compression);
    auto stub = Echo::NewStub(ch);
    int decompressedBefore = countingGzip().decompressed;

    ::grpc::ClientContext ctx;
    EchoResponse resp;
    auto status = stub->Unary(&ctx, request("hello", "payload bytes \x01\x02", 7), &resp);
    ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    EXPECT_EQ("hello", resp.text());
    EXPECT_EQ("payload bytes \x01\x02", resp.payload());
    EXPECT_EQ(7, resp.counter_sum());

    std::vector<EchoRequest> reqs;
    // Message i carries i bytes and the counter i, so both totals are 1 + 2 + ... + 100 = 100 *
    // 101 / 2 = 5050, and the last payload is 100 bytes long.
    for (int i = 1; i <= 100; i++) reqs.push_back(request("m", std::string(i, 'x'), i));
    auto out = collect(ch, reqs);
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(100, out.resp.count());
    EXPECT_EQ(5050, out.resp.bytes());
    EXPECT_EQ(5050, out.resp.counter_sum());
    EXPECT_EQ(std::string(100, 'x'), out.resp.payload());

    // An empty stream is a call too.
    out = collect(ch, {});
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(0, out.resp.count());

    // gRPC C++ sends a message uncompressed when gzip would not make it smaller.
    int decompressed = countingGzip().decompressed - decompressedBefore;
    if (c.compression == GRPC_COMPRESS_GZIP) {
      // 101 messages were sent in this pass; the short ones may go uncompressed, so the test asks
      // for only about half.
      EXPECT_GE(decompressed, 50);
    } else {
      EXPECT_EQ(0, decompressed);
    }
  }
}

TEST_F(GrpcppClientTest, LargeMessagesAndTheReceiveLimit) {
  for (auto compression : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    SCOPED_TRACE(compression);
    auto ch = channel(compression);
    auto stub = Echo::NewStub(ch);
    // Compressible, so that gzip is used; the limit applies after decompression.
    std::string mib = randomBytes(kMiB, 8);
    int decompressedBefore = countingGzip().decompressed;

    ::grpc::ClientContext ctx;
    EchoResponse resp;
    auto status = stub->Unary(&ctx, request("big", mib), &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(mib, resp.payload());

    // 8 MiB in one call passes because the limit holds for each message, not for the stream.
    auto out = collect(ch, std::vector<EchoRequest>(8, request("big", mib, 1)));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(8, out.resp.count());
    EXPECT_EQ(int64_t(8 * kMiB), out.resp.bytes());

    // 4 MiB of payload is a message just over the limit; 16 bytes less is just under it.
    ::grpc::ClientContext under;
    // The length prefix of the payload field takes 4 bytes and its tag at least 1: 4194304 bytes
    // of payload make a message of 4194309 or more, while 4194288 leave room for both below
    // 4194304.
    status = stub->Unary(&under, request("", std::string(4 * kMiB - 16, 'u')), &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();

    ::grpc::ClientContext over;
    status = stub->Unary(&over, request("", randomBytes(4 * kMiB, 8)), &resp);
    EXPECT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, status.error_code())
        << status.error_message();
    // The handler takes the first message and fails in RecvMsg on the second; it returns that
    // error, which becomes the call's status.
    out = collect(ch, {request("first"), request("", randomBytes(4 * kMiB, 8))});
    EXPECT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, out.status.error_code())
        << out.status.error_message();

    // The connection still serves.
    ::grpc::ClientContext after;
    status = stub->Unary(&after, request("after"), &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ("after", resp.text());
    if (compression == GRPC_COMPRESS_GZIP) {
      // The sure ones are 1 unary call, 8 streamed messages and the one just under the limit: 1 +
      // 8 + 1 = 10.
      EXPECT_GE(countingGzip().decompressed - decompressedBefore, 10);
    }
  }
}

TEST_F(GrpcppClientTest, StatusMessagesSurviveTheWire) {
  // The messages hold what the grpc-message header cannot carry as it is: percent signs, line
  // breaks and bytes outside ASCII. A literal "%25" has to travel as "%2525"; if the sender left
  // its percent sign alone, the client would read back "%".
  struct Case {
    int code;  // negative: a plain error, which reads as Unknown
    std::string message;
    ::grpc::StatusCode want;
  } cases[] = {
      {3, "naïve café: 100% sure", ::grpc::StatusCode::INVALID_ARGUMENT},
      {5, "%25 is not %, and % alone is fine; 日本語 ✓", ::grpc::StatusCode::NOT_FOUND},
      {9, "two\nlines\tand a tab", ::grpc::StatusCode::FAILED_PRECONDITION},
      {16, "", ::grpc::StatusCode::UNAUTHENTICATED},
      {-1, "plain error: ünïcödé 50%", ::grpc::StatusCode::UNKNOWN},
  };
  auto ch = channel();
  auto stub = Echo::NewStub(ch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EchoRequest req = request("");
    req.set_status_code(c.code);
    req.set_status_message(c.message);

    ::grpc::ClientContext ctx;
    EchoResponse resp;
    auto status = stub->Unary(&ctx, req, &resp);
    EXPECT_EQ(c.want, status.error_code());
    EXPECT_EQ(c.message, status.error_message());

    auto out = collect(ch, {request("ok"), req});
    EXPECT_EQ(c.want, out.status.error_code());
    EXPECT_EQ(c.message, out.status.error_message());
  }
}

// A status message that echoes a large client value is cut to what peers take, so the client
// still gets the status (gRPC C++ drops headers over its 8 KiB bound and would wait for its
// deadline).
TEST_F(GrpcppClientTest, ALongStatusMessageIsCutAndStillArrives) {
  auto stub = Echo::NewStub(channel());
  const std::string huge = "invalid value " + std::string(200000, 'x') + "\xc3\xa9 end";
  EchoRequest req = request("");
  req.set_status_code(3);
  req.set_status_message(huge);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  EchoResponse resp;
  const auto status = stub->Unary(&ctx, req, &resp);
  EXPECT_EQ(::grpc::StatusCode::INVALID_ARGUMENT, status.error_code());
  EXPECT_EQ(huge.substr(0, 1024) + "... (" + std::to_string(huge.size() - 1024) + " more bytes)",
            status.error_message());
}

// The generated stub has no such method, so a generic stub sends hand-made bytes: tag 0x0a (field
// 1, length-delimited), length 1 and the letter x.
TEST_F(GrpcppClientTest, UnknownMethodIsUnimplemented) {
  auto ch = channel();
  ::grpc::GenericStub stub(ch);
  ::grpc::ClientContext ctx;
  ::grpc::ByteBuffer reply;
  ::grpc::Slice s(std::string("\x0a\x01x"));
  ::grpc::ByteBuffer req(&s, 1);
  // The callback may run on a gRPC thread; get() blocks until it has, which keeps ctx, req and
  // reply alive for as long as the call uses them.
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, "/quelt.test.Echo/Nope", ::grpc::StubOptions(), &req, &reply,
                 [&](::grpc::Status st) { done.set_value(st); });
  auto status = done.get_future().get();
  EXPECT_EQ(::grpc::StatusCode::UNIMPLEMENTED, status.error_code()) << status.error_message();
}

TEST_F(GrpcppClientTest, DeadlinesReachTheHandler) {
  auto ch = channel();
  auto stub = Echo::NewStub(ch);

  // A deadline that holds: the handler sees about the time the client gave.
  ::grpc::ClientContext ctx;
  ctx.set_deadline(in(seconds(20)));
  EchoResponse resp;
  auto status = stub->Unary(&ctx, request("in time"), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  auto calls = server_.Probe().WaitEnded(1, seconds(10));
  ASSERT_EQ(1u, calls.size());
  ASSERT_TRUE(calls[0].timeLeft.has_value());
  EXPECT_GT(*calls[0].timeLeft, 15 * kSecond);
  // gRPC C++ rounds grpc-timeout up.
  EXPECT_LE(*calls[0].timeLeft, 20 * kSecond + 100 * kMillisecond);
  EXPECT_FALSE(calls[0].ctxErr);

  // A deadline that passes while the unary handler waits.
  ::grpc::ClientContext late;
  late.set_deadline(in(milliseconds(300)));
  EchoRequest slow = request("slow");
  // Far beyond the 300 ms deadline, so only the end of the context can release the handler.
  slow.set_delay_ms(30000);
  status = stub->Unary(&late, slow, &resp);
  EXPECT_EQ(::grpc::StatusCode::DEADLINE_EXCEEDED, status.error_code()) << status.error_message();
  // The probe's list is cumulative: waiting for 2 also gives the first call, and the new one is at
  // index 1.
  calls = server_.Probe().WaitEnded(2, seconds(10));
  ASSERT_EQ(2u, calls.size());
  ASSERT_TRUE(calls[1].timeLeft.has_value());
  EXPECT_GT(*calls[1].timeLeft, Duration(0));
  EXPECT_LE(*calls[1].timeLeft, 400 * kMillisecond);
  // The server's own deadline and the client's RST_STREAM at its deadline race.
  EXPECT_TRUE(calls[1].ctxErr == DeadlineExceeded() || calls[1].ctxErr == Canceled())
      << calls[1].ctxErr;

  // And one that passes in the middle of a stream: the handler's RecvMsg fails with it.
  ::grpc::ClientContext streaming;
  streaming.set_deadline(in(milliseconds(300)));
  auto writer = stub->Collect(&streaming, &resp);
  ASSERT_TRUE(writer->Write(request("one")));
  // Makes sure that the handler has taken the message and that a later RecvMsg is the one the
  // deadline meets.
  ASSERT_TRUE(server_.Probe().WaitReceived(1, seconds(10)));
  // There is no WritesDone before this: an end of stream would let the handler finish normally
  // before the deadline.
  status = writer->Finish();
  EXPECT_EQ(::grpc::StatusCode::DEADLINE_EXCEEDED, status.error_code()) << status.error_message();
  calls = server_.Probe().WaitEnded(3, seconds(10));
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(1, calls[2].messages);
  auto code = grpc::CodeOf(calls[2].recvErr);
  EXPECT_TRUE(code == grpc::Code::DeadlineExceeded || code == grpc::Code::Canceled)
      << calls[2].recvErr;
  EXPECT_TRUE(calls[2].ctxErr == DeadlineExceeded() || calls[2].ctxErr == Canceled())
      << calls[2].ctxErr;
}

TEST_F(GrpcppClientTest, CancellingMidStreamEndsTheHandler) {
  for (auto compression : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    SCOPED_TRACE(compression);
    // A server for each pass, so that calls[0] is this pass's call.
    EchoServer server(LocalhostCerts());
    GrpcppChannelOptions opts;
    opts.compression = compression;
    auto stub = Echo::NewStub(NewGrpcppChannel(server.Address(), LocalhostCerts().caPem, opts));
    ::grpc::ClientContext ctx;
    EchoResponse resp;
    auto writer = stub->Collect(&ctx, &resp);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(writer->Write(request("m", "p", i)));
    // Cancelling sooner could overtake messages still on their way, and the count of 3 below would
    // not hold.
    ASSERT_TRUE(server.Probe().WaitReceived(3, seconds(10)));

    ctx.TryCancel();
    auto calls = server.Probe().WaitEnded(1, seconds(10));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(3, calls[0].messages);
    // The call has no deadline, so unlike in the deadline test Canceled is the only result to
    // expect.
    EXPECT_EQ(grpc::Code::Canceled, grpc::CodeOf(calls[0].recvErr)) << calls[0].recvErr;
    EXPECT_EQ(Canceled(), calls[0].ctxErr);
    EXPECT_EQ(::grpc::StatusCode::CANCELLED, writer->Finish().error_code());
  }
}

// Our ClientConn against the gRPC C++ server.
class OurClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareGrpcpp(); }

  std::shared_ptr<grpc::ClientConn> dial(const std::string& caPem) {
    auto creds = std::make_shared<const grpc::ClientCredentials>(
        net::TLSClientConfig::FromPEM(caPem), "localhost");
    // Dial succeeds even if the TLS handshake is going to fail, as UntrustedServerIsUnavailable
    // shows; that error comes from Invoke.
    auto [cc, err] = grpc::Dial(peer_.Address(), {grpc::WithTransportCredentials(creds)});
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the tests check cc
    // themselves.
    EXPECT_FALSE(err) << err;
    return cc;
  }

  GrpcppEchoServer peer_{LocalhostCerts()};
};

TEST_F(OurClientTest, UnaryToGrpcppServer) {
  auto cc = dial(LocalhostCerts().caPem);
  ASSERT_TRUE(cc);
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kSecond);
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {{"empty", ""}, {"small", "abc"}, {"1 MiB", randomBytes(kMiB)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoResponse resp;
    Error err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", request(c.name, c.payload, 3), &resp);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(c.name, resp.text());
    EXPECT_EQ(c.payload, resp.payload());
    EXPECT_EQ(3, resp.counter_sum());
  }
  // This is the 1 MiB call, the last of the loop. The three calls share one 20 second deadline, so
  // the time left may already be shorter; the lower bound allows for 10 seconds spent.
  auto call = peer_.LastCall();
  EXPECT_EQ("/quelt.test.Echo/Unary", call.method);
  ASSERT_TRUE(call.timeLeft.has_value()) << "no grpc-timeout";
  EXPECT_GT(*call.timeLeft, milliseconds(10000));
  EXPECT_LE(*call.timeLeft, milliseconds(20000));
  cancel();

  // A status from the gRPC C++ server, with text that needs percent-encoding.
  EchoRequest failing = request("");
  failing.set_status_code(7);
  failing.set_status_message("refusé à 100%");
  EchoResponse resp;
  Error err = cc->Invoke(Background(), "/quelt.test.Echo/Unary", failing, &resp);
  EXPECT_EQ(grpc::Status(grpc::Code::PermissionDenied, "refusé à 100%"),
            grpc::StatusFromError(err));

  // The deadline passes at the gRPC C++ server.
  auto [shortCtx, cancelShort] = WithTimeout(Background(), 300 * kMillisecond);
  EchoRequest slow = request("slow");
  // The peer's handler polls for cancellation, so it gives up soon after 300 ms instead of
  // sleeping out the 30 seconds.
  slow.set_delay_ms(30000);
  err = cc->Invoke(shortCtx, "/quelt.test.Echo/Unary", slow, &resp);
  EXPECT_EQ(grpc::Code::DeadlineExceeded, grpc::CodeOf(err)) << err;
  cancelShort();
  EXPECT_FALSE(cc->Close());
}

TEST_F(OurClientTest, ClientStreamingToGrpcppServer) {
  auto cc = dial(LocalhostCerts().caPem);
  ASSERT_TRUE(cc);
  grpc::StreamDesc desc;
  desc.streamName = "Collect";
  desc.clientStreams = true;
  auto [stream, err] = cc->NewStream(Background(), desc, "/quelt.test.Echo/Collect");
  ASSERT_FALSE(err) << err;
  // 50 messages of 2 bytes make 100, and the counters add up to 50 * 51 / 2 = 1275.
  for (int i = 1; i <= 50; i++) ASSERT_FALSE(stream->SendMsg(request("m", "pp", i)));
  EchoResponse resp;
  // Closes the sending side first, which ends the Read loop of the peer's handler and makes it
  // reply.
  ASSERT_FALSE(stream->CloseAndRecv(&resp));
  EXPECT_EQ(50, resp.count());
  EXPECT_EQ(100, resp.bytes());
  EXPECT_EQ(1275, resp.counter_sum());
}

TEST_F(OurClientTest, UntrustedServerIsUnavailable) {
  // Both authorities carry the same subject name but have different keys, so the name alone would
  // not give the mismatch away.
  auto cc = dial(NewCerts().caPem);  // another authority
  ASSERT_TRUE(cc);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  EchoResponse resp;
  Error err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", request("x"), &resp);
  cancel();
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(err)) << err;
  // The cause has to reach the caller in the text, since Unavailable alone would also fit a server
  // that is down.
  EXPECT_NE(std::string::npos, err.Message().find("certificate signed by unknown authority"))
      << err;
}

}  // namespace
}  // namespace quelt::grpctest
