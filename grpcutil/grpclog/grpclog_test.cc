#include "grpcutil/grpclog/grpclog.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/net/net.h"

namespace quelt::grpclog {
namespace {

// Keeps every line logged to it.
class recordingLogger final : public log::Interface {
 public:
  // The line is formatted before it is stored because format and args only view memory of the
  // caller, which may be gone once the call returns.
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(SprintfV(format, args));
  }
  // Returns a copy: a reference would be read after the lock is released, while a server thread
  // may still be appending.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Behaves like a stream whose peer has nothing to send: receiving ends at once and sending
// succeeds. The stream server entry needs it only for its address.
class fakeServerStream final : public grpc::ServerStream {
 public:
  quelt::Context Context() const override { return Background(); }
  Error RecvMsg(grpc::MessageLite*) override { return ErrEOF(); }
  Error SendMsg(const grpc::MessageLite&) override { return {}; }
  const std::string& Method() const override { return method_; }
  const grpc::Metadata& RequestMetadata() const override { return md_; }

 private:
  const std::string method_ = "/pkg.Svc/Method";
  const grpc::Metadata md_{};
};

// What the stream client entry hands out when opening succeeds; no message is exchanged on it.
class fakeClientStream final : public grpc::ClientStream {
 public:
  quelt::Context Context() const override { return Background(); }
  Error SendMsg(const grpc::MessageLite&) override { return {}; }
  Error CloseSend() override { return {}; }
  Error RecvMsg(grpc::MessageLite*) override { return ErrEOF(); }
};

// A ClientConn that is never used for a call: its dialer always fails.
std::shared_ptr<grpc::ClientConn> idleConn() {
  auto [cc, err] =
      grpc::Dial("nowhere:1",
                 {grpc::WithInsecure(),
                  grpc::WithContextDialer(
                      [](const Context&, const std::string&) -> Result<std::shared_ptr<net::Conn>> {
                        return {nullptr, errors::New("no dialling here")};
                      })});
  // The callers dereference the connection without a check, so a failed Dial has to stop the test
  // here.
  if (err) Panic(err.Message());
  return cc;
}

// The expected log lines spell this text out, so they have to change with it.
const std::string kMethod = "/pkg.Svc/Method";

// Runs one call of one kind of interceptor around a next step that fails with fail (or
// succeeds when it is null). It checks that the next step saw the call's own arguments and that
// the caller got the next step's results back; it returns the caller's error.
struct kind {
  const char* name;
  std::function<Error(std::shared_ptr<log::Interface> lg, Error fail)> call;
};

// A kind added here is covered by every test that loops over the table.
const kind kKinds[] = {
    {"unary server",
     [](std::shared_ptr<log::Interface> lg, Error fail) {
       google::protobuf::Empty req;
       auto [ctx, cancel] = WithCancel(Background());
       grpc::MessageLite* made = nullptr;
       auto result = UnaryServerInterceptor(std::move(lg))(
           ctx, req, grpc::UnaryServerInfo{kMethod},
           [&, &ctx = ctx](const Context& c, const grpc::MessageLite& r)
               -> Result<std::unique_ptr<grpc::MessageLite>> {
             // Contexts are compared by their state, so a copy of the context passes while a
             // different one does not; the request has to be the same object.
             EXPECT_EQ(ctx.State(), c.State());
             EXPECT_EQ(&req, &r);
             auto resp = std::make_unique<google::protobuf::Empty>();
             // The address is taken before the response is moved into the result.
             made = resp.get();
             // A response is returned even together with an error, so the check below also catches
             // an interceptor that drops the value of a failed call.
             return {std::move(resp), fail};
           });
       EXPECT_EQ(made, result.value.get());
       cancel();
       return result.err;
     }},
    {"stream server",
     [](std::shared_ptr<log::Interface> lg, Error fail) {
       fakeServerStream stream;
       return StreamServerInterceptor(std::move(lg))(stream,
                                                     grpc::StreamServerInfo{kMethod, true, false},
                                                     [&](grpc::ServerStream& s) -> Error {
                                                       EXPECT_EQ(&stream, &s);
                                                       return fail;
                                                     });
     }},
    {"unary client",
     [](std::shared_ptr<log::Interface> lg, Error fail) {
       auto cc = idleConn();
       google::protobuf::Empty req, reply;
       auto [ctx, cancel] = WithCancel(Background());
       // The option only has to arrive: the invoker below never applies it. The vector is compared
       // by address, so the interceptor must forward the reference it was given.
       const std::vector<grpc::CallOption> opts{grpc::UseCompressor("gzip")};
       Error err = UnaryClientInterceptor(std::move(lg))(
           ctx, kMethod, req, &reply, *cc,
           [&, &ctx = ctx](const Context& c, const std::string& m, const grpc::MessageLite& r,
                           grpc::MessageLite* p, grpc::ClientConn& conn,
                           const std::vector<grpc::CallOption>& o) -> Error {
             EXPECT_EQ(ctx.State(), c.State());
             EXPECT_EQ(kMethod, m);
             EXPECT_EQ(&req, &r);
             EXPECT_EQ(&reply, p);
             EXPECT_EQ(cc.get(), &conn);
             EXPECT_EQ(&opts, &o);
             return fail;
           },
           opts);
       cancel();
       return err;
     }},
    {"stream client",
     [](std::shared_ptr<log::Interface> lg, Error fail) {
       auto cc = idleConn();
       auto [ctx, cancel] = WithCancel(Background());
       const grpc::StreamDesc desc{"Method", nullptr, false, true};
       const std::vector<grpc::CallOption> opts;
       grpc::ClientStream* made = nullptr;
       auto result = StreamClientInterceptor(std::move(lg))(
           ctx, desc, *cc, kMethod,
           [&, &ctx = ctx](const Context& c, const grpc::StreamDesc& d, grpc::ClientConn& conn,
                           const std::string& m, const std::vector<grpc::CallOption>& o)
               -> Result<std::unique_ptr<grpc::ClientStream>> {
             EXPECT_EQ(ctx.State(), c.State());
             EXPECT_EQ(&desc, &d);
             EXPECT_EQ(cc.get(), &conn);
             EXPECT_EQ(kMethod, m);
             EXPECT_EQ(&opts, &o);
             // made stays null on this path, so the comparison after the call then demands a null
             // stream along with the error.
             if (fail) return {nullptr, fail};
             auto s = std::make_unique<fakeClientStream>();
             made = s.get();
             return {std::move(s), {}};
           },
           opts);
       EXPECT_EQ(made, result.value.get());
       cancel();
       return result.err;
     }},
};

// The three calls of a kind share one recorder, so its lines add up: none after the success,
// exactly one after the first failure, and the last one is looked at after the second.
TEST(Interceptors, LogFailuresWithTheMethodAndPassResultsOn) {
  for (const kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto rec = std::make_shared<recordingLogger>();
    EXPECT_FALSE(k.call(rec, Error()));
    EXPECT_TRUE(rec->Lines().empty());

    const Error boom = errors::New("boom");
    EXPECT_EQ(boom, k.call(rec, boom));
    EXPECT_EQ(std::vector<std::string>{"[/pkg.Svc/Method] boom"}, rec->Lines());

    // What a peer sent cannot start a line of its own; the caller gets the text unchanged.
    const Error forged = errors::New("bad tag (a\nforged line \x1b[31m\xff\\)");
    // The newline, the escape byte and the byte 0xff come out as visible text, while printable
    // characters such as "[31m" stay. The backslash is doubled, so a literal backslash followed by
    // n in an error's text cannot be mistaken for an escaped newline.
    EXPECT_EQ(forged, k.call(rec, forged));
    EXPECT_EQ("[/pkg.Svc/Method] bad tag (a\\nforged line \\x1b[31m\\xff\\\\)",
              rec->Lines().back());
  }
}

TEST(Interceptors, FollowTheLoggerOfASwappableHolder) {
  for (const kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    log::BasicLogable holder;
    auto rec = std::make_shared<recordingLogger>();
    // Bound while the holder still discards; the logger set later is the one used.
    const Error boom = errors::New("boom %d");
    (void)k.call(holder.Log(), boom);
    holder.SetLogger(rec);
    (void)k.call(holder.Log(), boom);
    // The first call ran before rec was set, so only the second left a line. That "%d" survives
    // shows that the error's text is passed as an argument and never used as a format.
    EXPECT_EQ(std::vector<std::string>{"[/pkg.Svc/Method] boom %d"}, rec->Lines());
  }
}

TEST(Interceptors, NullLoggerPanics) {
  const std::vector<std::function<void()>> constructors = {
      [] { (void)UnaryServerInterceptor(nullptr); },
      [] { (void)StreamServerInterceptor(nullptr); },
      [] { (void)UnaryClientInterceptor(nullptr); },
      [] { (void)StreamClientInterceptor(nullptr); },
  };
  for (size_t i = 0; i < constructors.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      // No interceptor is invoked here, so the panic has to come from building it.
      constructors[i]();
      ADD_FAILURE() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_EQ("Illegal nil argument", e.Message());
    }
  }
}

// The interceptors in a real server and client: the server logs the handler's error, the client
// the status it received, both under the method's full name.
TEST(Interceptors, LogRealCalls) {
  // Separate recorders keep the two ends apart, as both log the same method names.
  auto serverLog = std::make_shared<recordingLogger>();
  auto clientLog = std::make_shared<recordingLogger>();
  grpc::Server server({grpc::ChainUnaryInterceptor({UnaryServerInterceptor(serverLog)}),
                       grpc::ChainStreamInterceptor({StreamServerInterceptor(serverLog)})});
  server.RegisterService(grpctest::EchoService());
  // Port 0 lets the system choose a free port, so the target can only be read from the listener
  // afterwards. Listening starts before the serving thread does, so the client has an address to
  // connect to even if Serve runs late.
  auto [lis, lisErr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lisErr) << lisErr;
  const std::string target = lis->Addr()->String();
  // lis is captured by an initializer that copies the shared pointer, which gives the thread its
  // own hold on the listener; server is captured by reference and so has to outlive the thread.
  Thread serving([&server, lis = lis] { (void)server.Serve(lis); });

  auto [cc, dialErr] =
      grpc::Dial(target, {grpc::WithInsecure(),
                          grpc::WithChainUnaryInterceptor({UnaryClientInterceptor(clientLog)}),
                          grpc::WithChainStreamInterceptor({StreamClientInterceptor(clientLog)})});
  ASSERT_FALSE(dialErr) << dialErr;
  // Bounds all the calls below together, so that a hang ends as a failure.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  quelt::test::EchoRequest ok, failing;
  failing.set_status_code(-1);  // a plain error from the handler
  failing.set_status_message("boom\nforged");
  quelt::test::EchoResponse resp;

  // The success comes first and must leave no trace; the exact comparison of both logs at the end
  // proves it.
  EXPECT_FALSE(cc->Invoke(ctx, "/quelt.test.Echo/Unary", ok, &resp));
  Error err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", failing, &resp);
  EXPECT_EQ("rpc error: code = Unknown desc = boom\nforged", err.Message());

  auto [stream, streamErr] = cc->NewStream(ctx, grpc::StreamDesc{"Collect", nullptr, false, true},
                                           "/quelt.test.Echo/Collect");
  ASSERT_FALSE(streamErr) << streamErr;
  // The stream opened without an error, and the handler fails only over this message, so the
  // client's log gets no line for Collect.
  ASSERT_FALSE(stream->SendMsg(failing));
  // A failure met on an open stream is the caller's to log, not the stream interceptor's.
  EXPECT_EQ(grpc::Code::Unknown, grpc::CodeOf(stream->CloseAndRecv(&resp)));
  stream.reset();

  // The interceptor logs before it returns the handler's error, so the line is recorded before the
  // client can receive the status. The calls run one after another, which fixes the order. The
  // text lacks the "rpc error" prefix because the server side sees the handler's plain error.
  EXPECT_EQ((std::vector<std::string>{"[/quelt.test.Echo/Unary] boom\\nforged",
                                      "[/quelt.test.Echo/Collect] boom\\nforged"}),
            serverLog->Lines());
  EXPECT_EQ(std::vector<std::string>{"[/quelt.test.Echo/Unary] rpc error: code = Unknown desc = "
                                     "boom\\nforged"},
            clientLog->Lines());
  cancel();
  (void)cc->Close();
  // Stop makes Serve return; joining first would wait forever.
  server.Stop();
  serving.Join();
}

}  // namespace
}  // namespace quelt::grpclog
