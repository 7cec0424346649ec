/*
 * Starts servers inside the test process and calls them over loopback, checking interceptors,
 * error mapping, stopping, accept failures, handshake limits, compression, and thread and
 * descriptor counts. Tests use either the ready-made EchoServer or a bare Server run by Serving,
 * which calls Serve on its own thread and stops and joins it on destruction. Calls go through dial
 * for ordinary client behaviour, or through a raw HTTP/2 client where exact headers and frames
 * matter. Handlers and interceptors run alongside the test body, so what they record is guarded by
 * a mutex, and the tests wait on a probe or poll with eventually before relying on server-side
 * progress.
 */
#include "platform/grpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/event/event.h"
#include "platform/grpc/client.h"
#include "platform/grpc/internal/wire.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/grpc/testing/raw_h2.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::grpc {
namespace {

using quelt::test::EchoRequest;
using quelt::test::EchoResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An upper bound, not a delay: eventually returns as soon as its predicate holds, so a generous
// value costs time only when a test is failing.
constexpr auto kWait = std::chrono::seconds(10);
const std::string kUnary = "/quelt.test.Echo/Unary";
const std::string kCollect = "/quelt.test.Echo/Collect";
// The client's view of the method, so no handler is set; the server takes its own description from
// the registered service.
const StreamDesc kCollectDesc = [] {
  StreamDesc d;
  d.streamName = "Collect";
  d.clientStreams = true;
  return d;
}();

// Both defaults are inserted at the front, so the final order is credentials, backoff, then the
// caller's options. A failed Dial is recorded with EXPECT rather than ASSERT, because ASSERT
// cannot be used in a function that returns a value; the caller then carries on with whatever Dial
// gave.
std::shared_ptr<ClientConn> dial(const std::string& target, std::vector<DialOption> opts = {}) {
  opts.insert(opts.begin(),
              WithBackoff({10 * kMillisecond, 1.6, 0.2, 50 * kMillisecond, 2 * kSecond}));
  opts.insert(opts.begin(), WithTransportCredentials(std::make_shared<ClientCredentials>(
                                net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem))));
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

// Uses the chain and key from the same LocalhostCerts whose CA dial trusts, so the two ends verify
// against each other.
std::shared_ptr<const ServerCredentials> serverCreds() {
  const auto& certs = grpctest::LocalhostCerts();
  auto [cfg, err] = net::TLSServerConfig::New(certs.chainPem, certs.keyPem);
  EXPECT_FALSE(err) << err;
  return std::make_shared<ServerCredentials>(cfg);
}

// A server of its own on a fresh listener, serving on a thread; Serve's result is kept.
struct Serving {
  // With no listener given, port 0 lets the system pick a free port. The listener is bound before
  // the constructor returns, so a client may connect to address at once, even if the thread has
  // not reached Serve yet.
  explicit Serving(Server& s, std::shared_ptr<net::Listener> l = nullptr) : server(s) {
    if (!l) {
      auto [lis, err] = net::ListenTCP("127.0.0.1:0");
      EXPECT_FALSE(err) << err;
      l = lis;
    }
    address = l->Addr()->String();
    // Started in the constructor body, not in an initializer: mu, returned and result are declared
    // after thread and must exist before the lambda can touch them. Capturing l by value keeps the
    // listener alive for as long as Serve uses it.
    thread = Thread([this, l] {
      Error err = server.Serve(l);
      std::lock_guard<std::mutex> guard(mu);
      result = err;
      returned = true;
    });
  }
  // Stop comes first because it is what makes Serve return; joining before it would wait forever.
  // The Server is held by reference, so it must be declared before its Serving. A test may already
  // have called Stop itself.
  ~Serving() {
    server.Stop();
    thread.Join();
  }
  // Once this gives true the thread has finished writing, and the lock makes its write to result
  // visible, so result may then be read without holding mu.
  bool Returned() {
    std::lock_guard<std::mutex> guard(mu);
    return returned;
  }

  Server& server;
  std::string address;
  Thread thread;
  std::mutex mu;
  bool returned = false;
  Error result;
};

// Runs the predicate on the calling thread about once a millisecond, and at least once even if
// time is already up. Gives false when kWait passes first, so the caller has to check the result.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ServerTest, InterceptorsChainOutermostFirst) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Interceptors run on the server's side while the test body runs here, hence the lock around the
  // shared list.
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> guard(mu);
    seen.push_back(std::move(s));
  };
  auto unary = [&](std::string name) -> UnaryServerInterceptor {
    return [&, name](const quelt::Context& ctx, const MessageLite& req, const UnaryServerInfo& info,
                     const UnaryHandler& handler) {
      note(name + " " + info.fullMethod);
      auto& r = static_cast<const EchoRequest&>(req);
      // Returning without calling handler ends the chain here: u3 and the echo method never see
      // the call, and no "u2 done" is noted. u1 still notes "u1 done", since its own handler call
      // returns normally with the error.
      if (name == "u2" && r.text() == "refuse") {
        return Result<std::unique_ptr<MessageLite>>{
            nullptr, NewStatusError(Code::PermissionDenied, "refused by " + name)};
      }
      auto out = handler(ctx, req);
      note(name + " done");
      return out;
    };
  };
  auto stream = [&](std::string name) -> StreamServerInterceptor {
    return [&, name](ServerStream& ss, const StreamServerInfo& info, const StreamHandler& handler) {
      // The suffixes record which directions stream; Collect streams from the client only, so "
      // client" is expected and " server" is not.
      note(name + " " + info.fullMethod + (info.isClientStream ? " client" : "") +
           (info.isServerStream ? " server" : ""));
      Error err = handler(ss);
      note(name + " done");
      return err;
    };
  };
  // Unary interceptors are given in two separate options on purpose: the second must extend the
  // first, giving u1, u2, u3, not replace it.
  grpctest::EchoServer server(
      grpctest::LocalhostCerts(),
      {ChainUnaryInterceptor({unary("u1")}), ChainUnaryInterceptor({unary("u2"), unary("u3")}),
       ChainStreamInterceptor({stream("s1"), stream("s2")})});
  auto cc = dial(server.Address());

  EchoResponse resp;
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("hi"), &resp));
  EXPECT_EQ("hi", resp.text());
  Error err = cc->Invoke(Context(), kUnary, request("refuse"), &resp);
  EXPECT_EQ(Status(Code::PermissionDenied, "refused by u2"), StatusFromError(err));

  auto [st, serr] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(serr) << serr;
  ASSERT_FALSE(st->SendMsg(request("a")));
  ASSERT_FALSE(st->CloseAndRecv(&resp));
  EXPECT_EQ(1, resp.count());

  std::lock_guard<std::mutex> guard(mu);
  // Six entries come from the "hi" call, going in through u1, u2, u3 and out in reverse; three
  // from the refused call, which turns back at u2; and four from the stream.
  EXPECT_THAT(seen, ElementsAre("u1 " + kUnary, "u2 " + kUnary, "u3 " + kUnary, "u3 done",
                                "u2 done", "u1 done", "u1 " + kUnary, "u2 " + kUnary, "u1 done",
                                "s1 " + kCollect + " client", "s2 " + kCollect + " client",
                                "s2 done", "s1 done"));
}

TEST(ServerTest, AHandlerGivingUpWithItsContextReportsWhatHappened) {
  // A handler that returns its context's error (a cancellation or deadline it met) ends the call
  // with that code, not Unknown; a status error keeps its own code.
  auto refuse = [](const Context&, const MessageLite& req, const UnaryServerInfo&,
                   const UnaryHandler&) -> Result<std::unique_ptr<MessageLite>> {
    const std::string& text = static_cast<const EchoRequest&>(req).text();
    // The cause is wrapped with %w, so the code has to be found down the chain while the message
    // keeps the whole text, "gave up: " included.
    if (text == "deadline") return {nullptr, quelt::Errorf("gave up: %w", DeadlineExceeded())};
    if (text == "canceled") return {nullptr, Canceled()};
    // Carries the same text as a cancellation but another code, which shows that the code is taken
    // from the status error and not worked out from the message.
    return {nullptr, NewStatusError(Code::Aborted, "context canceled")};
  };
  grpctest::EchoServer server(grpctest::LocalhostCerts(), {ChainUnaryInterceptor({refuse})});
  auto cc = dial(server.Address());
  EchoResponse resp;
  EXPECT_EQ(Status(Code::DeadlineExceeded, "gave up: context deadline exceeded"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("deadline"), &resp)));
  EXPECT_EQ(Status(Code::Canceled, "context canceled"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("canceled"), &resp)));
  EXPECT_EQ(Status(Code::Aborted, "context canceled"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("status"), &resp)));
}

TEST(ServerTest, AnExceptionOutOfAHandlerFailsThatCallOnly) {
  auto thrower = [](const Context& ctx, const MessageLite& req, const UnaryServerInfo&,
                    const UnaryHandler& handler) -> Result<std::unique_ptr<MessageLite>> {
    const std::string& text = static_cast<const EchoRequest&>(req).text();
    // Running out of memory has its own code and a fixed message; the other two throws end as
    // Internal with the exception's own text appended.
    if (text == "no memory") throw std::bad_alloc();
    if (text == "panic") Panic("boom");
    if (text == "exception") throw std::runtime_error("bang");
    return handler(ctx, req);
  };
  grpctest::EchoServer server(grpctest::LocalhostCerts(), {ChainUnaryInterceptor({thrower})});
  auto cc = dial(server.Address());
  EchoResponse resp;
  EXPECT_EQ(Status(Code::ResourceExhausted, "grpc: the call ran out of memory"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("no memory"), &resp)));
  EXPECT_EQ(Status(Code::Internal, "grpc: the handler failed: boom"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("panic"), &resp)));
  EXPECT_EQ(Status(Code::Internal, "grpc: the handler failed: bang"),
            StatusFromError(cc->Invoke(Context(), kUnary, request("exception"), &resp)));
  // An ordinary call on the same client must still succeed after three handlers have thrown.
  EXPECT_FALSE(cc->Invoke(Context(), kUnary, request("fine"), &resp));
  // The counters are indexed by numeric code, 0 being OK. One ResourceExhausted, two Internal and
  // one OK add up to the four calls started, and one open connection carried them.
  const ServerStats st = server.Server().Stats();
  EXPECT_EQ(1u, st.callsByCode[static_cast<size_t>(Code::ResourceExhausted)]);
  EXPECT_EQ(2u, st.callsByCode[static_cast<size_t>(Code::Internal)]);
  EXPECT_EQ(1u, st.callsByCode[0]);
  EXPECT_EQ(4u, st.callsStarted);
  EXPECT_EQ(1u, st.connectionsOpen);
}

// Accepted connections that record what the server reports about their idleness.
class idleRecordingListener final : public net::Listener {
 public:
  // Passes every net::Conn operation to the real connection and adds idleReporter, through which
  // the server reports idleness. SetIdle is recorded here and not passed on to the wrapped
  // connection.
  class conn final : public net::Conn, public net::idleReporter {
   public:
    explicit conn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
    Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
    Result<size_t> Write(std::span<const char> buf) override { return c_->Write(buf); }
    Error Close() override { return c_->Close(); }
    std::shared_ptr<const net::Addr> LocalAddr() const override { return c_->LocalAddr(); }
    std::shared_ptr<const net::Addr> RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetDeadline(std::optional<SteadyTime> t) override { return c_->SetDeadline(t); }
    Error SetReadDeadline(std::optional<SteadyTime> t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(std::optional<SteadyTime> t) override { return c_->SetWriteDeadline(t); }
    // Repeated values are kept, not merged, so a server reporting the same state twice would show
    // up as an extra entry.
    void SetIdle(bool idle) override {
      std::lock_guard<std::mutex> guard(mu_);
      reports_.push_back(idle);
    }
    std::vector<bool> Reports() {
      std::lock_guard<std::mutex> guard(mu_);
      return reports_;
    }

   private:
    const std::shared_ptr<net::Conn> c_;
    std::mutex mu_;
    std::vector<bool> reports_;
  };

  idleRecordingListener() {
    auto [lis, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err;
    l_ = lis;
  }
  // The blocking accept runs before mu_ is taken; holding the lock across it would make Reports
  // wait until the next client connected.
  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto [c, err] = l_->Accept();
    if (err) return {nullptr, err};
    auto wrapped = std::make_shared<conn>(c);
    std::lock_guard<std::mutex> guard(mu_);
    accepted_.push_back(wrapped);
    return {wrapped, {}};
  }
  Error Close() override { return l_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return l_->Addr(); }
  // Connections are numbered in the order they were accepted. An index not accepted yet gives an
  // empty list, so a test can poll before the client has arrived. The listener's lock is taken
  // before the connection's, and no code here takes them the other way round.
  std::vector<bool> Reports(size_t i) {
    std::lock_guard<std::mutex> guard(mu_);
    return i < accepted_.size() ? accepted_[i]->Reports() : std::vector<bool>{};
  }

 private:
  std::shared_ptr<net::Listener> l_;
  std::mutex mu_;
  std::vector<std::shared_ptr<conn>> accepted_;
};

TEST(ServerTest, AConnectionIsReportedIdleWhenItHoldsNoCalls) {
  Server server({Creds(serverCreds())});
  server.RegisterService(grpctest::EchoService());
  auto lis = std::make_shared<idleRecordingListener>();
  Serving serving(server, lis);
  auto cc = dial(serving.address);
  // Connects without making a call, so the first idle report can be seen on its own before a call
  // turns the connection busy.
  cc->Connect();
  // Idle once the handshake and the preface are done; busy for a call and idle after it, once
  // each however many messages the call carries.
  ASSERT_TRUE(eventually([&] { return lis->Reports(0) == std::vector<bool>{true}; }));
  auto [st, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  // Ten messages in one call must not add reports: the state follows the number of calls, not the
  // traffic.
  for (int i = 0; i < 10; i++) ASSERT_FALSE(st->SendMsg(request("m")));
  EchoResponse resp;
  ASSERT_FALSE(st->CloseAndRecv(&resp));
  EXPECT_EQ(10, resp.count());
  // Polled, because the client may have its reply before the server reports the connection idle
  // again.
  EXPECT_TRUE(eventually([&] {
    return lis->Reports(0) == std::vector<bool>{true, false, true};
  })) << ::testing::PrintToString(lis->Reports(0));
}

TEST(ServerTest, GracefulStopFinishesRunningCallsAndRefusesNewOnes) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  auto cc = dial(server.Address());
  auto [st, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(st->SendMsg(request("before")));
  // Makes sure the handler is running and has taken a message before the stop begins; otherwise
  // the stop could overtake the call and there would be no running call to wait for.
  ASSERT_TRUE(server.Probe().WaitReceived(1, kWait));

  std::atomic<bool> stopped{false};
  // GracefulStop blocks until the open call ends, and the test body has to finish that call
  // itself, so the stop needs a thread of its own.
  Thread stopper([&] {
    server.Server().GracefulStop();
    stopped = true;
  });
  // Serving ends at once; the running call keeps the server from stopping.
  auto served = server.WaitServeReturned(kWait);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(*served) << *served;
  EXPECT_FALSE(stopped);

  EchoResponse resp;
  auto other = dial(server.Address());
  // Bounds the attempt of a client with no connection yet. Unavailable is expected even so, not
  // DeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context(), 2 * kSecond);
  EXPECT_EQ(Code::Unavailable, CodeOf(other->Invoke(ctx, kUnary, request("late"), &resp)));
  cancel();
  // The first client still has its connection for the running stream, yet a new call on it must be
  // refused too.
  EXPECT_EQ(Code::Unavailable, CodeOf(cc->Invoke(Context(), kUnary, request("late"), &resp)));
  EXPECT_FALSE(stopped);

  // The call begun before the stop can still send: "before" and "after" make the count of 2. Its
  // end is what lets GracefulStop return, so the join below has to come after it.
  ASSERT_FALSE(st->SendMsg(request("after")));
  ASSERT_FALSE(st->CloseAndRecv(&resp));
  EXPECT_EQ(2, resp.count());
  stopper.Join();
  EXPECT_TRUE(stopped);
}

TEST(ServerTest, StopCutsRunningCalls) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  auto cc = dial(server.Address());
  auto [st, err] = cc->NewStream(Context(), kCollectDesc, kCollect);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(st->SendMsg(request("one")));
  ASSERT_TRUE(server.Probe().WaitReceived(1, kWait));

  server.Server().Stop();
  // Stop has waited for the handler, which saw its call end.
  EXPECT_EQ(0, server.Probe().Running());
  // The handler's side of the cut call: both its receive and its context report cancellation,
  // while the client below sees Unavailable for the same call.
  auto calls = server.Probe().WaitEnded(1, kWait);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(Code::Canceled, CodeOf(calls[0].recvErr)) << calls[0].recvErr;
  EXPECT_EQ(quelt::Canceled(), calls[0].ctxErr);
  EchoResponse resp;
  EXPECT_EQ(Code::Unavailable, CodeOf(st->CloseAndRecv(&resp)));
}

// Accept fails a few times with a temporary error, then hands out real connections.
class flakyListener final : public net::Listener {
 public:
  flakyListener(std::shared_ptr<net::Listener> inner, int failures, Error failure)
      : inner_(std::move(inner)), failures_(failures), failure_(std::move(failure)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override {
    // fetch_sub gives the value from before the subtraction. Starting at 3, successive calls see
    // 3, 2 and 1 and fail, then 0 and lower pass through to the real listener.
    if (failures_.fetch_sub(1) > 0) return {nullptr, failure_};
    return inner_->Accept();
  }
  Error Close() override {
    // Counts every call, repeated ones included, so tests can tell one close from several.
    closes_++;
    return inner_->Close();
  }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }
  int Closes() const { return closes_; }

 private:
  const std::shared_ptr<net::Listener> inner_;
  std::atomic<int> failures_;
  const Error failure_;
  std::atomic<int> closes_{0};
};

std::shared_ptr<net::Listener> listen() {
  auto [lis, err] = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err) << err;
  return lis;
}

ServiceDesc echo() { return grpctest::EchoService(); }

TEST(ServeTest, RetriesTemporaryAcceptErrorsAndClosesTheListenerWhenItReturns) {
  Server s({Creds(serverCreds())});
  s.RegisterService(echo());
  // EMFILE, too many open files, is the kind of accept failure that can pass. The call below gets
  // through only if Serve keeps accepting after three of them.
  auto lis = std::make_shared<flakyListener>(listen(), 3,
                                             errors::Make<net::OpError>("accept", "", EMFILE));
  Serving serving(s, lis);
  auto cc = dial(serving.address);
  EchoResponse resp;
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("through"), &resp));

  s.Stop();
  // Waits for Serve to return before result is read, which also makes the unlocked read below
  // valid.
  ASSERT_TRUE(eventually([&] { return serving.Returned(); }));
  // A stop during serving is a normal end, so Serve gives no error; calling it after a stop gives
  // ErrServerStopped instead.
  EXPECT_FALSE(serving.result) << serving.result;
  // At least one, not exactly one: the test requires the listener to be closed but leaves room for
  // repeated closes.
  EXPECT_GE(lis->Closes(), 1);
}

TEST(ServeTest, OtherAcceptErrorsEndServing) {
  Server s;
  const Error boom = errors::New("boom");
  auto lis = std::make_shared<flakyListener>(listen(), 1, boom);
  // Serve can run on the test's own thread, because the first Accept fails with a lasting error
  // and ends it. The very same error must come back.
  EXPECT_EQ(boom, s.Serve(lis));
  EXPECT_EQ(1, lis->Closes());
}

TEST(ServeTest, ServeAfterStopReturnsAtOnce) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful);
    Server s;
    graceful ? s.GracefulStop() : s.Stop();
    auto lis = listen();
    EXPECT_EQ(ErrServerStopped(), s.Serve(lis));
    // Serve takes charge of the listener even when it refuses to serve, so accepting on it
    // afterwards must report it closed.
    EXPECT_TRUE(errors::Is(lis->Accept().err, net::ErrClosed()));
  }
}

TEST(ServeTest, PlainTextWithoutCredentials) {
  Server s;
  s.RegisterService(echo());
  Serving serving(s);
  // Calls Dial directly, since the dial helper adds TLS credentials and this server speaks clear
  // text.
  auto [cc, err] = Dial(serving.address, {WithInsecure()});
  ASSERT_FALSE(err) << err;
  EchoResponse resp;
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("clear"), &resp));
  EXPECT_EQ("clear", resp.text());
}

TEST(ServeTest, ConnectionsThatNeverFinishTheHandshakeAreClosed) {
  Server s({Creds(serverCreds()), ConnectionTimeout(kSecond)});
  s.RegisterService(echo());
  Serving serving(s);
  // A guard for the test itself, well beyond the server's one-second limit: if the server never
  // closed, the read would end in a timeout and fail the check instead of hanging. Being a lambda,
  // it counts from the moment of each use.
  const auto deadline = [] { return AddDuration(RealClock().SteadyNow(), 20 * kSecond); };
  char buf[16];

  // Nothing at all.
  auto [silent, err] = net::DialTCP(Context(), serving.address);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(silent->SetReadDeadline(deadline()));
  Error rerr = silent->Read(buf).err;
  EXPECT_EQ(ErrEOF(), rerr) << rerr;

  // TLS, then no HTTP/2 preface.
  auto [tcp, derr] = net::DialTCP(Context(), serving.address);
  ASSERT_FALSE(derr) << derr;
  auto tls = net::TLSClient(tcp, net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem),
                            "localhost");
  ASSERT_FALSE(tls->SetReadDeadline(deadline()));
  // A finished TLS handshake is not enough: the server's limit also covers the HTTP/2 preface,
  // which this client never sends.
  ASSERT_FALSE(tls->Handshake()) << tls->Handshake();
  for (;;) {  // the server's SETTINGS may come first
    auto [n, e] = tls->Read(buf);
    // Any error other than a timeout counts as the server having closed the connection; the exact
    // kind is left open.
    if (e) {
      EXPECT_FALSE(net::IsTimeout(e)) << e;
      break;
    }
  }

  // A client that finishes its preface stays, past the handshake deadline.
  auto cc = dial(serving.address);
  EchoResponse resp;
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("first"), &resp));
  // Longer than the one-second connection timeout, so the second call shows that the limit no
  // longer applies once the preface is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_FALSE(cc->Invoke(Context(), kUnary, request("second"), &resp));
  EXPECT_EQ(ConnectivityState::kReady, cc->GetState());
}

TEST(ServerTest, ResponsesAreCompressedOnlyWithAnEncodingTheClientAccepts) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  auto gzip = GetCompressor("gzip");
  std::string body;
  // The request is compressed once and reused in all three rounds, so only what the client says it
  // accepts changes between them.
  ASSERT_FALSE(internal::AppendMessage(body, request("zipped", std::string(500, 'z')), gzip.get()));

  for (std::string accept : {"", "identity", "identity,gzip"}) {
    SCOPED_TRACE(accept);
    grpctest::H2Conn h2(server.Port());
    ASSERT_EQ("", h2.tlsError);
    auto headers = grpctest::GrpcRequestHeaders(kUnary);
    // Tells how the request is encoded, which is separate from what the client accepts back; the
    // server must read gzip even in the rounds where it may not answer with it.
    headers.emplace_back("grpc-encoding", "gzip");
    if (!accept.empty()) headers.emplace_back("grpc-accept-encoding", accept);
    int32_t id = h2.client->Submit(headers, body, true);
    ASSERT_TRUE(h2.client->AwaitClosed(id, std::chrono::milliseconds(10000)));
    const auto& st = h2.client->Get(id);
    EXPECT_EQ("0", grpctest::GrpcTrailer(st, "grpc-status"));
    // The server names gzip among the encodings it accepts in every round, whatever the client
    // listed.
    EXPECT_THAT(st.headers.at("grpc-accept-encoding"), HasSubstr("gzip"));
    ASSERT_GE(st.data.size(), internal::kPrefixSize);
    // The first byte of a gRPC message prefix is the compressed flag; the length check above makes
    // it valid to read.
    const bool compressed = st.data[0] == 1;
    const bool wanted = accept.find("gzip") != std::string::npos;
    EXPECT_EQ(wanted, compressed);
    // An uncompressed reply may leave the header out, which is read as an empty string here.
    // Naming gzip without using it would fail.
    EXPECT_EQ(wanted ? "gzip" : "",
              st.headers.count("grpc-encoding") ? st.headers.at("grpc-encoding") : std::string());
    EchoResponse resp;
    ASSERT_FALSE(
        internal::DecodeMessage(std::span<const char>(st.data).subspan(internal::kPrefixSize),
                                compressed, compressed ? gzip.get() : nullptr, 1 << 20, &resp));
    EXPECT_EQ(std::string(500, 'z'), resp.payload());
  }
}

// Messages that arrive together are ready together: after each RecvMsg, MessageReady tells
// whether the next one is already here, until the last of the batch has been taken.
TEST(ServerTest, AStreamTellsWhenTheNextMessageIsAlreadyHere) {
  // Declared before the server because the handler captures both by reference; destruction runs in
  // reverse, so Serving stops the server while they still exist.
  std::mutex mu;
  std::vector<bool> ready;
  Server s({Creds(serverCreds())});
  ServiceDesc desc;
  desc.serviceName = "quelt.test.Echo";
  desc.streams.push_back(StreamDesc{
      .streamName = "Collect",
      .handler = [&](ServerStream& stream) -> Error {
        EchoRequest req;
        Error err;
        while (!(err = stream.RecvMsg(&req))) {
          std::lock_guard<std::mutex> guard(mu);
          ready.push_back(stream.MessageReady());
        }
        // The end of the client's messages arrives as ErrEOF and is the normal way out of the
        // loop; any other error ends the call with that error.
        if (err != ErrEOF()) return err;
        return stream.SendMsg(EchoResponse());
      },
      .serverStreams = false,
      .clientStreams = true,
  });
  s.RegisterService(desc);
  Serving serving(s);
  const int port = std::stoi(serving.address.substr(serving.address.rfind(':') + 1));

  grpctest::H2Conn h2(port);
  ASSERT_EQ("", h2.tlsError);
  // One DATA frame with three messages.
  const std::string body = grpctest::GrpcFrame(request("a")) + grpctest::GrpcFrame(request("b")) +
                           grpctest::GrpcFrame(request("c"));
  int32_t id = h2.client->Submit(grpctest::GrpcRequestHeaders(kCollect), body, true);
  ASSERT_TRUE(h2.client->AwaitClosed(id, std::chrono::milliseconds(10000)));
  EXPECT_EQ("0", grpctest::GrpcTrailer(h2.client->Get(id), "grpc-status"));
  std::lock_guard<std::mutex> guard(mu);
  // After "a", "b" is waiting; after "b", "c" is; after "c" nothing is left, and the end of the
  // stream does not count as a message.
  EXPECT_THAT(ready, ElementsAre(true, true, false));
}

TEST(ServerTest, RegistrationMistakesPanic) {
  Server s;
  s.RegisterService(echo());
  // The mistakes in turn: a service registered twice, a path without its slash, and a null
  // handler.
  EXPECT_THROW(s.RegisterService(echo()), PanicError);
  EXPECT_THROW(s.RegisterStream("no-slash", [](ServerStream&) { return Error(); }), PanicError);
  EXPECT_THROW(s.RegisterStream("/pkg.S/M", nullptr), PanicError);

  grpctest::EchoServer serving(grpctest::LocalhostCerts());
  EchoResponse resp;
  // A completed call proves that serving has begun; without it the late registration below might
  // still come in time and not panic.
  ASSERT_FALSE(dial(serving.Address())->Invoke(Context(), kUnary, request("x"), &resp));
  EXPECT_THROW(
      serving.Server().RegisterStream("/pkg.S/Late", [](ServerStream&) { return Error(); }),
      PanicError);
}


// A count from /proc/self/status ("Threads") or the entries of /proc/self/fd.
int64_t procCount(bool threads) {
  // Listing the directory opens a descriptor that is itself counted. Callers compare two counts,
  // so the extra one cancels out.
  if (!threads) {
    int64_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches at the start of the line only. The label is 8 characters long,
    // and stoll skips the blank space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

// Connections on loops cost the server no thread and no descriptor beyond their socket; with the
// thread pump each costs two threads and a wake-up descriptor.
TEST(ServerLoops, IdleConnectionsCostNoThreadsOnLoops) {
  // Created before any counting, so the loops' own threads are in the baseline and not charged to
  // the connections.
  auto [loops, lerr] = event::Group::New(2, "test-io");
  ASSERT_FALSE(lerr) << lerr;
  constexpr int kConns = 24;
  for (const bool onLoops : {true, false}) {
    SCOPED_TRACE(onLoops ? "loops" : "threads");
    // Given last, it overrides the test loops EchoServer may add.
    std::vector<ServerOption> opts = {IOLoops(onLoops ? loops.get() : nullptr)};
    grpctest::EchoServer server(grpctest::LocalhostCerts(), opts);
    const auto clientCfg = net::TLSClientConfig::FromPEM(grpctest::LocalhostCerts().caPem);
    // One connection first, so that whatever the first one starts (the clock's thread) is there.
    // The client side is a blocking socket with a TLS engine over it: no thread, no descriptor
    // of its own beyond the socket.
    std::vector<int> conns;
    // A failed ASSERT inside leaves this lambda, not the whole test, so the totals checked
    // afterwards would also be off.
    auto open = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(server.Port()));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      conns.push_back(fd);
      auto tls = net::TLSEngine::Client(clientCfg, "localhost");
      std::string out;
      char buf[16 << 10];
      // The engine has no socket, so whatever ciphertext it produces must be sent by hand after
      // each step that may produce some.
      auto pump = [&] {
        out.clear();
        tls->TakeOutput(out);
        if (!out.empty()) {
          ASSERT_EQ(::send(fd, out.data(), out.size(), 0), ssize_t(out.size()));
        }
      };
      while (!tls->HandshakeDone()) {
        ASSERT_FALSE(tls->Handshake());
        pump();
        // The last flight has been sent by now and the server may have nothing more to say, so
        // another recv could block for good.
        if (tls->HandshakeDone()) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        tls->FeedCiphertext(std::span<const char>(buf, static_cast<size_t>(n)));
      }
      // The client preface and an empty SETTINGS frame.
      const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                  std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
      // Only hands the bytes to the engine for encryption; they leave with the pump that follows.
      ASSERT_FALSE(tls->WritePlaintext(preface));
      pump();
      // The server's SETTINGS: it has taken the connection in.
      for (;;) {
        // Tries the engine before the socket, because ciphertext fed during the handshake may
        // already hold the reply and recv would then wait for bytes that never come. Zero bytes
        // without an error means more input is needed.
        auto [k, rerr] = tls->ReadPlaintext(std::span<char>(buf, sizeof buf));
        ASSERT_FALSE(rerr) << rerr;
        if (k > 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        tls->FeedCiphertext(std::span<const char>(buf, static_cast<size_t>(n)));
      }
    };
    open();
    // The baseline already includes the first connection, which is why the expected growth is
    // counted over kConns - 1.
    const int64_t threads = procCount(true), fds = procCount(false);
    for (int i = 1; i < kConns; ++i) open();
    EXPECT_EQ(server.Server().Stats().connectionsOpen, uint64_t(kConns));
    // Each connection adds its two sockets (this side's and the server's) in this process; with
    // the thread pump, the server's reader also waits on an eventfd.
    EXPECT_EQ(procCount(false) - fds, (onLoops ? 2 : 3) * (kConns - 1));
    // With 24 connections, 23 are counted: on threads that makes 69 more descriptors and 46 more
    // threads, on loops 46 descriptors and no thread.
    EXPECT_EQ(procCount(true) - threads, onLoops ? 0 : 2 * (kConns - 1));
    // Plain descriptors have no owner to close them, and any left open would last into the next
    // round.
    for (int fd : conns) ::close(fd);
  }
}

}  // namespace
}  // namespace quelt::grpc
