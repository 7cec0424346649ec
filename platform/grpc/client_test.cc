/*
 * Exercises the client end to end against servers running in the same process, and against dialers
 * and listeners that fail or stay silent. The fixture's tests cover calls on a working connection:
 * payloads, compression, statuses, deadlines, cancellation, interceptors and graceful stop. The
 * ClientConnTest cases cover the connection itself: dialing, retrying, TLS verification and
 * closing. Where the server's view matters, a test waits on the server's probe before it acts or
 * checks, so that the order of events does not depend on timing.
 */
#include "platform/grpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"
#include "platform/pem/x509.h"

namespace quelt::grpc {
namespace {

using quelt::test::EchoRequest;
using quelt::test::EchoResponse;
using ::testing::HasSubstr;

// An upper bound that turns a hang into a failure; a passing test normally waits far less.
constexpr auto kWait = std::chrono::seconds(10);
const std::string kUnary = "/quelt.test.Echo/Unary";
const std::string kCollect = "/quelt.test.Echo/Collect";
const StreamDesc kCollectDesc = [] {
  StreamDesc d;
  d.streamName = "Collect";
  d.clientStreams = true;
  return d;
}();

// The waits grow 10, 16, 25.6, 41 ms and then stay at 50 ms (65.5 is capped), each spread by 20%,
// so tests that need several attempts stay short. One attempt may still take 2 s.
const BackoffConfig kFastBackoff{10 * kMillisecond, 1.6, 0.2, 50 * kMillisecond, 2 * kSecond};

std::shared_ptr<const ClientCredentials> trusting(const std::string& caPem,
                                                  std::string serverName = "") {
  return std::make_shared<ClientCredentials>(net::TLSClientConfig::FromPEM(caPem),
                                             std::move(serverName));
}

// The defaults go in front of opts. Options are applied in order, so a caller's own WithBackoff or
// credentials come later and win, as ConnectTimeoutEndsASilentServer needs.
std::shared_ptr<ClientConn> dial(const std::string& target, std::vector<DialOption> opts = {}) {
  opts.insert(opts.begin(), WithBackoff(kFastBackoff));
  opts.insert(opts.begin(), WithTransportCredentials(trusting(grpctest::LocalhostCerts().caPem)));
  auto [cc, err] = Dial(target, opts);
  EXPECT_FALSE(err) << err;
  return cc;
}

EchoRequest request(std::string text, std::string payload = "") {
  EchoRequest req;
  req.set_text(std::move(text));
  req.set_payload(std::move(payload));
  return req;
}

// Polls pred for up to kWait.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    (void)RealClock().Sleep(Context(), kMillisecond);
  }
  return true;
}

// A port on which nothing listens (it was free a moment ago).
std::string deadAddress() {
  // Port 0 makes the system choose a free port, so the address has to be read from the listener
  // before it is closed.
  auto [lis, err] = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err) << err;
  std::string addr = lis->Addr()->String();
  (void)lis->Close();
  return addr;
}

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the probe starts out empty and a test can
  // index its own calls from 0.
  grpctest::EchoServer server_{grpctest::LocalhostCerts()};
};

TEST_F(ClientTest, UnaryRoundTrip) {
  struct Case {
    std::string name;
    std::vector<DialOption> dialOpts;
    std::vector<CallOption> callOpts;
    size_t payload;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {}, 10},
      {"empty", {}, {}, 0},
      {"1 MiB", {}, {}, 1 << 20},
      {"gzip by default", {WithDefaultCompressor("gzip")}, {}, 100000},
      {"gzip for the call", {}, {UseCompressor("gzip")}, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the default compressor is a setting of the
    // ClientConn.
    auto cc = dial(server_.Address(), c.dialOpts);
    std::string payload(c.payload, 'x');
    // Breaks up the run of x so that lost or shifted bytes show in the comparison: positions 0, 7,
    // 14, 21 and 28 become a, h, o, v and c (28 % 26 = 2).
    for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
    EchoResponse resp;
    Error err = cc->Invoke(Context(), kUnary, request("hello", payload), &resp, c.callOpts);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ("hello", resp.text());
    EXPECT_EQ(payload, resp.payload());
    EXPECT_EQ(ConnectivityState::kReady, cc->GetState());
  }
}

TEST_F(ClientTest, ConcurrentCallsShareOneConnection) {
  auto cc = dial(server_.Address());
  std::vector<Thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; j++) {
        EchoResponse resp;
        std::string text = std::to_string(i) + "/" + std::to_string(j);
        // The text differs for each call ("3/17" is call 17 of thread 3), so a response delivered
        // to the wrong stream is not counted. All 8 * 20 = 160 calls have to match.
        if (!cc->Invoke(Context(), kUnary, request(text), &resp) && resp.text() == text) ok++;
      }
    });
  }
  for (Thread& t : threads) t.Join();
  EXPECT_EQ(160, ok.load());
}

TEST_F(ClientTest, ClientStreaming) {
  auto cc = dial(server_.Address(), {WithDefaultCompressor("gzip")});
  auto [stream, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  int64_t bytes = 0;
  for (int i = 1; i <= 1000; i++) {
    // Payloads run from 0 to 299 bytes and start over, so empty messages are mixed in (i = 300,
    // 600, 900). The total is 3 * 44850 + 5050 = 139600 bytes, and the counters add up to 1000 *
    // 1001 / 2 = 500500.
    EchoRequest req = request("m" + std::to_string(i), std::string(i % 300, 'p'));
    req.set_counter(i);
    bytes += i % 300;
    ASSERT_FALSE(stream->SendMsg(req));
  }
  EchoResponse resp;
  ASSERT_FALSE(stream->CloseAndRecv(&resp));
  EXPECT_EQ(1000, resp.count());
  EXPECT_EQ(bytes, resp.bytes());
  EXPECT_EQ(500500, resp.counter_sum());
  EXPECT_EQ("m1000", resp.text());
  // The stream has ended: its status stays OK.
  EXPECT_EQ(ErrEOF(), stream->RecvMsg(&resp));
}

TEST_F(ClientTest, ClientStreamingEndedByTheServer) {
  auto cc = dial(server_.Address());
  auto [stream, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(stream->SendMsg(request("one")));
  EchoRequest bad = request("two");
  bad.set_status_code(static_cast<int>(Code::FailedPrecondition));
  bad.set_status_message("no more");
  // The send itself succeeds: the refusal comes from the handler once it has read the message, and
  // only RecvMsg reports it.
  ASSERT_FALSE(stream->SendMsg(bad));
  EchoResponse resp;
  Error rerr = stream->RecvMsg(&resp);
  EXPECT_EQ(Status(Code::FailedPrecondition, "no more"), StatusFromError(rerr));
  // Sending after the end is refused; the status is the one received.
  EXPECT_EQ(ErrEOF(), stream->SendMsg(request("three")));
  // CloseSend returns null even on an ended call, so CloseAndRecv gets as far as RecvMsg, which
  // repeats the stored error.
  EXPECT_EQ(rerr, stream->CloseAndRecv(&resp));
}

TEST_F(ClientTest, StatusesFromTheServer) {
  auto cc = dial(server_.Address());
  struct Case {
    int code;
    std::string message;
    Status want;
  };
  // gRPC percent-encodes the status message on the wire. Non-ASCII text, line breaks and a bare
  // percent sign must survive that, and a literal "%41" must arrive as those three characters and
  // not as "A".
  const std::vector<Case> cases = {
      {static_cast<int>(Code::InvalidArgument), "ünïcødé 100% sûr ✓ %41",
       Status(Code::InvalidArgument, "ünïcødé 100% sûr ✓ %41")},
      {static_cast<int>(Code::NotFound), "", Status(Code::NotFound, "")},
      {static_cast<int>(Code::Unauthenticated), "line 1\nline 2\ttab",
       Status(Code::Unauthenticated, "line 1\nline 2\ttab")},
      // A handler's error without a status reaches the client as Unknown with its text.
      {-1, "plain failure", Status(Code::Unknown, "plain failure")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EchoRequest req = request("x");
    req.set_status_code(c.code);
    req.set_status_message(c.message);
    EchoResponse resp;
    Error err = cc->Invoke(Context(), kUnary, req, &resp);
    EXPECT_EQ(c.want, StatusFromError(err));
  }
  EchoRequest req = request("x");
  req.set_status_code(static_cast<int>(Code::Aborted));
  req.set_status_message("50% done");
  EchoResponse resp;
  // Checks the full text of the error, with a percent sign that must not be taken for a format
  // directive.
  EXPECT_EQ("rpc error: code = Aborted desc = 50% done",
            cc->Invoke(Context(), kUnary, req, &resp).Message());
}

TEST_F(ClientTest, UnknownMethodIsUnimplemented) {
  auto cc = dial(server_.Address());
  EchoResponse resp;
  Error err = cc->Invoke(Context(), "/quelt.test.Echo/Nope", request("x"), &resp);
  EXPECT_EQ(Code::Unimplemented, CodeOf(err)) << err;
}

TEST_F(ClientTest, ResponseOverTheReceiveLimit) {
  auto cc = dial(server_.Address());
  EchoRequest req = request("x");
  req.set_response_size(2000);
  EchoResponse resp;
  // The limit is the client's own: the server sends its 2000 bytes willingly, and RecvMsg refuses
  // the message and cancels only this stream. The same request passes below under the default
  // limit of 4 MiB.
  Error err = cc->Invoke(Context(), kUnary, req, &resp, {MaxCallRecvMsgSize(1000)});
  EXPECT_EQ(Code::ResourceExhausted, CodeOf(err)) << err;
  EXPECT_THAT(err.Message(), HasSubstr("grpc: received message larger than max ("));
  // The connection carries on.
  EXPECT_FALSE(cc->Invoke(Context(), kUnary, req, &resp));
}

TEST_F(ClientTest, UnknownCompressorFailsTheCall) {
  // Dialing succeeds with a compressor name that is not registered; the error appears only when a
  // call needs it.
  auto cc = dial(server_.Address(), {WithDefaultCompressor("lz4")});
  EchoResponse resp;
  Error err = cc->Invoke(Context(), kUnary, request("x"), &resp);
  EXPECT_EQ(Status(Code::Internal,
                   "grpc: Compressor is not installed for requested grpc-encoding \"lz4\""),
            StatusFromError(err));
}

TEST_F(ClientTest, DeadlineIsSentAndEnforced) {
  auto cc = dial(server_.Address());
  EchoResponse resp;
  // Warm up, so that the deadlines are not spent connecting.
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("warm"), &resp));
  {
    auto [ctx, cancel] = WithTimeout(Context(), 5 * kSecond);
    EXPECT_FALSE(cc->Invoke(ctx, kUnary, request("in time"), &resp));
    cancel();
  }
  {
    // The handler waits for more messages than come.
    auto [ctx, cancel] = WithTimeout(Context(), 300 * kMillisecond);
    auto [stream, err] = cc->NewStream(ctx, kCollectDesc, kCollect);
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(stream->SendMsg(request("one")));
    // The send side is never closed, so the handler keeps reading and only the 300 ms deadline can
    // end this wait.
    Error rerr = stream->RecvMsg(&resp);
    EXPECT_EQ(Code::DeadlineExceeded, CodeOf(rerr)) << rerr;
    cancel();
  }
  // In order: the warm-up call without a deadline, the 5 s call and the 300 ms stream. The time
  // left is what the handler saw, so it can be at most the timeout given; the lower bound of 4 s
  // allows a second for the way there.
  auto calls = server_.Probe().WaitEnded(3, kWait);
  ASSERT_EQ(3u, calls.size());
  EXPECT_FALSE(calls[0].timeLeft.has_value());
  ASSERT_TRUE(calls[1].timeLeft.has_value());
  EXPECT_GT(*calls[1].timeLeft, 4 * kSecond);
  EXPECT_LE(*calls[1].timeLeft, 5 * kSecond);
  ASSERT_TRUE(calls[2].timeLeft.has_value());
  EXPECT_LE(*calls[2].timeLeft, 300 * kMillisecond);
  EXPECT_TRUE(calls[2].ctxErr) << "the handler's context ended with the deadline";

  // A deadline that has passed fails at once.
  auto [past, cancelPast] = WithTimeout(Context(), -kSecond);
  EXPECT_EQ(Status(Code::DeadlineExceeded, "context deadline exceeded"),
            StatusFromError(cc->Invoke(past, kUnary, request("x"), &resp)));
  cancelPast();
}

TEST_F(ClientTest, CancellationMidStreamReachesTheHandler) {
  auto cc = dial(server_.Address());
  auto [ctx, cancel] = WithCancel(Context());
  auto [stream, err] = cc->NewStream(ctx, kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(stream->SendMsg(request("one")));
  ASSERT_FALSE(stream->SendMsg(request("two")));
  // Without this wait the cancellation could overtake the messages, and the count of 2 below would
  // depend on timing.
  ASSERT_TRUE(server_.Probe().WaitReceived(2, kWait));
  cancel();
  // The handler sees the reset, while this side still holds the stream open.
  auto calls = server_.Probe().WaitEnded(1, kWait);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(2, calls[0].messages);
  EXPECT_EQ(Code::Canceled, CodeOf(calls[0].recvErr)) << calls[0].recvErr;
  EXPECT_EQ(ErrEOF(), stream->SendMsg(request("three")));
  EchoResponse resp;
  // The reason comes from the context, not from the server: the callback set up with the stream
  // cancelled the call with the context's status.
  EXPECT_EQ(Status(Code::Canceled, "context canceled"), StatusFromError(stream->RecvMsg(&resp)));
}

TEST_F(ClientTest, CancellationOfAWaitingUnaryCall) {
  auto cc = dial(server_.Address());
  auto [ctx, cancel] = WithCancel(Context());
  EchoRequest slow = request("slow");
  // Much longer than the test should take, so the call can only return early through the
  // cancellation.
  slow.set_delay_ms(10000);
  Error err;
  Thread call([&, ctx = ctx] {
    EchoResponse resp;
    err = cc->Invoke(ctx, kUnary, slow, &resp);
  });
  // Cancel only once the handler is running; otherwise the call might end before reaching the
  // server, and the probe would have nothing to record.
  ASSERT_TRUE(eventually([&] { return server_.Probe().Running() > 0; }));
  cancel();
  call.Join();
  // Written by the other thread, so it may be read only after Join.
  EXPECT_EQ(Code::Canceled, CodeOf(err)) << err;
  auto calls = server_.Probe().WaitEnded(1, kWait);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(quelt::Canceled(), calls[0].ctxErr);
}

TEST_F(ClientTest, DestroyingAnUnfinishedStreamCancelsIt) {
  auto cc = dial(server_.Address());
  {
    // The stream lives only in this block. Leaving it runs the destructor, which is the only thing
    // that cancels here, since the context never ends.
    auto [stream, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(stream->SendMsg(request("one")));
    // The handler must have started before the stream goes, or there might be no call for the
    // probe to report.
    ASSERT_TRUE(server_.Probe().WaitReceived(1, kWait));
  }
  auto calls = server_.Probe().WaitEnded(1, kWait);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(Code::Canceled, CodeOf(calls[0].recvErr)) << calls[0].recvErr;
}

TEST_F(ClientTest, InterceptorsRunInOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(s));
  };
  auto unary = [&](std::string name) -> UnaryClientInterceptor {
    // The name is copied because the parameter is gone once the factory returns; note is taken by
    // reference and outlives the connection's calls.
    return [&, name](const Context& ctx, const std::string& method, const MessageLite& req,
                     MessageLite* reply, ClientConn& cc, const UnaryInvoker& invoker,
                     const std::vector<CallOption>& opts) {
      note(name + " " + method);
      Error err = invoker(ctx, method, req, reply, cc, opts);
      note(name + " done " + std::to_string(static_cast<int>(CodeOf(err))));
      return err;
    };
  };
  auto stream = [&](std::string name) -> StreamClientInterceptor {
    return [&, name](const Context& ctx, const StreamDesc& desc, ClientConn& cc,
                     const std::string& method, const Streamer& streamer,
                     const std::vector<CallOption>& opts) {
      note(name + " " + method);
      return streamer(ctx, desc, cc, method, opts);
    };
  };
  // Two options for the unary chain: the second one appends to the first, so c runs inside a and
  // b.
  auto cc = dial(server_.Address(), {WithChainUnaryInterceptor({unary("a"), unary("b")}),
                                     WithChainUnaryInterceptor({unary("c")}),
                                     WithChainStreamInterceptor({stream("s1"), stream("s2")})});
  EchoRequest req = request("x");
  req.set_status_code(static_cast<int>(Code::NotFound));
  EchoResponse resp;
  EXPECT_EQ(Code::NotFound, CodeOf(cc->Invoke(Context(), kUnary, req, &resp)));
  auto [s, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  EXPECT_FALSE(s->CloseAndRecv(&resp));
  // The unary interceptors enter from a to c and leave in reverse, each seeing the call's result
  // (5 is NotFound). The stream interceptors note only the way in, as they return when the stream
  // is open and not when it ends.
  EXPECT_EQ((std::vector<std::string>{"a " + kUnary, "b " + kUnary, "c " + kUnary, "c done 5",
                                      "b done 5", "a done 5", "s1 " + kCollect, "s2 " + kCollect}),
            seen);
}

TEST_F(ClientTest, RunningStreamOutlivesAGracefulStop) {
  auto cc = dial(server_.Address());
  auto [stream, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(stream->SendMsg(request("before")));
  ASSERT_TRUE(server_.Probe().WaitReceived(1, kWait));
  ASSERT_EQ(ConnectivityState::kReady, cc->GetState());
  // GracefulStop waits for the running stream, so it needs its own thread: this one still has to
  // finish that stream.
  Thread stopper([&] { server_.Server().GracefulStop(); });
  // GOAWAY: the connection takes no new calls, and the ClientConn no longer counts on it.
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  EXPECT_TRUE(cc->WaitForStateChange(ctx, ConnectivityState::kReady));
  cancel();
  EchoResponse resp;
  // The new call cannot use the old connection, and the stopping server takes no new one.
  Error refused = cc->Invoke(Context(), kUnary, request("new"), &resp);
  EXPECT_EQ(Code::Unavailable, CodeOf(refused)) << refused;
  ASSERT_FALSE(stream->SendMsg(request("after")));
  ASSERT_FALSE(stream->CloseAndRecv(&resp));
  EXPECT_EQ(2, resp.count());
  EXPECT_EQ("after", resp.text());
  // Joined only after CloseAndRecv has ended the stream; any earlier, this would wait for a stop
  // that waits for the stream.
  stopper.Join();
}

TEST(ClientConnTest, InsecureConnection) {
  Server server;
  server.RegisterService(grpctest::EchoService());
  auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr;
  const std::string addr = lis->Addr()->String();
  Thread serving([&, lis = lis] { (void)server.Serve(lis); });
  auto [cc, err] = Dial(addr, {WithInsecure()});
  ASSERT_FALSE(err) << err;
  EchoResponse resp;
  EXPECT_FALSE(cc->Invoke(Context(), kUnary, request("clear"), &resp));
  EXPECT_EQ("clear", resp.text());
  (void)cc->Close();
  // Stop makes Serve return, so it has to come before the Join.
  server.Stop();
  serving.Join();
}

TEST(ClientConnTest, DialNeedsTransportSecurity) {
  // Calls Dial directly because the dial helper would add credentials. The address does not
  // matter: the options are refused before any connecting.
  auto [cc, err] = Dial("localhost:1", {});
  EXPECT_FALSE(cc);
  EXPECT_THAT(err.Message(), HasSubstr("no transport security set"));
}

TEST(ClientConnTest, UnavailableWithTheDialErrorWhenNothingListens) {
  const std::string addr = deadAddress();
  auto cc = dial(addr);
  EchoResponse resp;
  Error err = cc->Invoke(Context(), kUnary, request("x"), &resp);
  EXPECT_EQ(Code::Unavailable, CodeOf(err));
  EXPECT_THAT(err.Message(),
              HasSubstr("rpc error: code = Unavailable desc = connection error: desc = "
                        "\"transport: Error while dialing: dial tcp " +
                        addr + ": "));
  // Checked apart from the prefix because the system's wording around it may differ.
  EXPECT_THAT(err.Message(), HasSubstr("refused"));
  // Later calls fail at once, each with its own error, while the connection keeps retrying.
  Error again = cc->Invoke(Context(), kUnary, request("x"), &resp);
  EXPECT_EQ(Code::Unavailable, CodeOf(again));
}

// A dial that fails more slowly than the back-off sends the connector straight into its next
// attempt: the waiting call still fails with that attempt's error instead of waiting for ever.
TEST(ClientConnTest, SlowFailingDialsFailWaitingCalls) {
  auto dialer = [](const Context& ctx, const std::string&) -> Result<std::shared_ptr<net::Conn>> {
    (void)RealClock().Sleep(ctx, 60 * kMillisecond);
    return {nullptr, errors::New("slow refusal")};
  };
  auto cc = dial("localhost", {WithContextDialer(dialer)});
  EchoResponse resp;
  for (int i = 0; i < 3; i++) {
    // Only a guard: a call that waits for ever would end with DeadlineExceeded and fail the
    // comparison below instead of hanging the test.
    auto [ctx, cancel] = WithTimeout(Context(), 30 * kSecond);
    Error err = cc->Invoke(ctx, kUnary, request("x"), &resp);
    cancel();
    // Run three times, so that calls arriving after earlier failures are covered as well as the
    // first one.
    EXPECT_EQ(Status(Code::Unavailable,
                     "connection error: desc = \"transport: Error while dialing: slow refusal\""),
              StatusFromError(err));
  }
}

TEST(ClientConnTest, ConnectsOnceTheServerAppears) {
  std::atomic<bool> up{false};
  std::atomic<int> dials{0};
  std::unique_ptr<grpctest::EchoServer> server;
  std::string addr;
  // Guards addr, which the test rewrites while the connector's thread may be dialing.
  std::mutex mu;
  auto dialer = [&](const Context& ctx,
                    const std::string& target) -> Result<std::shared_ptr<net::Conn>> {
    dials++;
    EXPECT_EQ("localhost", target);
    if (!up) return {nullptr, errors::New("server is not up yet")};
    std::lock_guard<std::mutex> lock(mu);
    return net::DialTCP(ctx, addr);
  };
  auto cc = dial("localhost", {WithContextDialer(dialer)});
  EchoResponse resp;
  Error err = cc->Invoke(Context(), kUnary, request("x"), &resp);
  EXPECT_EQ(Status(Code::Unavailable,
                   "connection error: desc = \"transport: Error while dialing: "
                   "server is not up yet\""),
            StatusFromError(err));
  {
    std::lock_guard<std::mutex> lock(mu);
    server = std::make_unique<grpctest::EchoServer>(grpctest::LocalhostCerts());
    addr = server->Address();
  }
  // Set only after addr holds the new address, so a dialer that sees up never uses an empty one.
  up = true;
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  while (cc->GetState() != ConnectivityState::kReady && !ctx.Done()) {
    cc->WaitForStateChange(ctx, cc->GetState());
  }
  cancel();
  EXPECT_FALSE(cc->Invoke(Context(), kUnary, request("y"), &resp));
  EXPECT_EQ("y", resp.text());
  // At least the attempt that was refused and the one that connected.
  EXPECT_GE(dials.load(), 2);

  // The server goes away: the next call makes a new connection to its successor.
  server.reset();
  {
    std::lock_guard<std::mutex> lock(mu);
    server = std::make_unique<grpctest::EchoServer>(grpctest::LocalhostCerts());
    addr = server->Address();
  }
  Error last;
  // The first tries may still meet the lost connection or a failed attempt. Each failure has to be
  // Unavailable, and one call has to succeed within 200 tries, about 2 s of sleeping.
  for (int i = 0; i < 200; i++) {
    last = cc->Invoke(Context(), kUnary, request("z"), &resp);
    if (!last) break;
    EXPECT_EQ(Code::Unavailable, CodeOf(last)) << last;
    (void)RealClock().Sleep(Context(), 10 * kMillisecond);
  }
  EXPECT_FALSE(last) << last;
}

TEST(ClientConnTest, TLSVerificationFailures) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  // A second authority that did not sign the server's certificate, for the case where the chain
  // cannot be verified.
  const grpctest::TestCerts other = grpctest::NewCerts({"elsewhere"}, {});
  struct Case {
    std::string name;
    std::shared_ptr<const ClientCredentials> creds;
    std::string want;
  };
  // Each case breaks one thing: the first trusts the wrong authority, the second trusts the right
  // one but expects a name the certificate does not carry.
  const std::vector<Case> cases = {
      {"unknown authority", trusting(other.caPem), "x509: certificate signed by unknown authority"},
      {"other name", trusting(grpctest::LocalhostCerts().caPem, "example.com"), "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cc, err] =
        Dial(server.Address(), {WithTransportCredentials(c.creds), WithBackoff(kFastBackoff)});
    // Dial still succeeds: the handshake runs behind it, and its failure reaches the caller
    // through the first call.
    ASSERT_FALSE(err) << err;
    EchoResponse resp;
    Error cerr = cc->Invoke(Context(), kUnary, request("x"), &resp);
    EXPECT_EQ(Code::Unavailable, CodeOf(cerr));
    EXPECT_THAT(cerr.Message(),
                HasSubstr("connection error: desc = \"transport: authentication handshake "
                          "failed: tls: failed to verify certificate: "));
    EXPECT_THAT(cerr.Message(), HasSubstr(c.want));
  }
}

TEST(ClientConnTest, CloseCancelsADialAndFailsWaitingCalls) {
  std::atomic<bool> dialing{false};
  Error dialCtxErr;
  auto dialer = [&](const Context& ctx, const std::string&) -> Result<std::shared_ptr<net::Conn>> {
    dialing = true;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // The predicate is never true and nothing signals cv, so this returns only when the dial's
    // context ends, which Close has to bring about.
    Error err = WaitFor(ctx, lock, cv, [] { return false; });
    dialCtxErr = err;
    return {nullptr, err};
  };
  auto cc = dial("localhost:1", {WithContextDialer(dialer)});
  Error callErr;
  Thread call([&] {
    EchoResponse resp;
    callErr = cc->Invoke(Context(), kUnary, request("x"), &resp);
  });
  // Close must find a dial in progress; closing earlier could skip the dialer altogether.
  ASSERT_TRUE(eventually([&] { return dialing.load(); }));
  EXPECT_EQ(ConnectivityState::kConnecting, cc->GetState());
  EXPECT_FALSE(cc->Close());
  call.Join();
  // Can be read without a lock because Close has waited for the connection's threads, among them
  // the one that ran the dialer.
  EXPECT_EQ(quelt::Canceled(), dialCtxErr);
  EXPECT_EQ(ErrClientConnClosing(), callErr);
  EXPECT_EQ(ConnectivityState::kShutdown, cc->GetState());
  EchoResponse resp;
  EXPECT_EQ(ErrClientConnClosing(), cc->Invoke(Context(), kUnary, request("x"), &resp));
  // A second Close does nothing and still returns null.
  EXPECT_FALSE(cc->Close());
}

TEST(ClientConnTest, CloseFailsRunningCalls) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  auto cc = dial(server.Address());
  EchoRequest slow = request("slow");
  slow.set_delay_ms(10000);
  Error err;
  Thread call([&] {
    EchoResponse resp;
    err = cc->Invoke(Context(), kUnary, slow, &resp);
  });
  // Makes sure the call is running on the server, so that Close cuts a live stream and not a call
  // still waiting for the connection.
  ASSERT_TRUE(eventually([&] { return server.Probe().Running() > 0; }));
  EXPECT_FALSE(cc->Close());
  call.Join();
  EXPECT_EQ(ErrClientConnClosing(), err);
  // The server sees the connection go.
  auto calls = server.Probe().WaitEnded(1, kWait);
  ASSERT_EQ(1u, calls.size());
  // The handler's context ends although it was still inside its 10 s delay.
  EXPECT_TRUE(calls[0].ctxErr);
}

TEST(ClientConnTest, ConnectTimeoutEndsASilentServer) {
  // A listener that accepts and never answers the TLS handshake.
  auto [lis, err] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err;
  // Keeps the accepted connections open. If they were dropped, the client could see the connection
  // end instead of a timeout.
  std::vector<std::shared_ptr<net::Conn>> held;
  std::mutex mu;
  Thread acceptor([&, lis = lis] {
    for (;;) {
      auto [c, aerr] = lis->Accept();
      if (aerr) return;
      std::lock_guard<std::mutex> lock(mu);
      held.push_back(c);
    }
  });
  BackoffConfig b = kFastBackoff;
  // The limit for one attempt is the larger of this and the current back-off. The back-off stays
  // at about 50 ms, so each attempt ends after 200 ms.
  b.minConnectTimeout = 200 * kMillisecond;
  auto cc = dial(lis->Addr()->String(), {WithBackoff(b)});
  EchoResponse resp;
  Error cerr = cc->Invoke(Context(), kUnary, request("x"), &resp);
  EXPECT_EQ(Code::Unavailable, CodeOf(cerr));
  EXPECT_THAT(cerr.Message(), HasSubstr("transport: authentication handshake failed: "));
  // Shows that the time limit ended the handshake, and not an answer from the other side.
  EXPECT_THAT(cerr.Message(), HasSubstr("i/o timeout"));
  (void)cc->Close();
  (void)lis->Close();
  // Closing the listener makes Accept fail, which ends the loop. After the Join no other thread
  // touches held, so it is read without the lock.
  acceptor.Join();
  for (auto& c : held) (void)c->Close();
}

}  // namespace
}  // namespace quelt::grpc
