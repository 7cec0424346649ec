/*
 * Runs real echo calls over TLS against a local server to show that the installed dialer, not the
 * dial target, decides where a connection goes. Both tests share one helper that dials, makes a
 * single call and closes the connection; they differ in the dialer they pass and in what they
 * observe of it.
 */
#include "grpcutil/grpcdialer/grpcdialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "grpcutil/grpcutil.h"
#include "log/testing/recorder.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"

namespace quelt::grpcdialer {
namespace {

using testing::Contains;
using testing::Each;

using lineLog = logtest::Recorder;

// Returns a null error only when the call succeeds and the reply repeats the text sent, so one
// EXPECT_FALSE covers dialing, the handshake and the answer.
Error callEcho(const grpc::DialOption& dialer) {
  // The target names no port: only the dialer knows where the server is.
  auto [cc, err] = grpc::Dial(
      "localhost", {dialer, grpc::WithTransportCredentials(
                                grpcutil::NewClientTLS(grpctest::LocalhostCerts().caPem))});
  if (err) return err;
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  quelt::test::EchoRequest req;
  req.set_text("hello");
  quelt::test::EchoResponse resp;
  err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", req, &resp);
  if (!err && resp.text() != "hello") err = errors::New("wrong reply: " + resp.text());
  cancel();
  (void)cc->Close();
  return err;
}

TEST(TCPDialer, DialsTheConfiguredHostAndPortWhateverTheTarget) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  auto lg = std::make_shared<lineLog>();
  EXPECT_FALSE(callEcho(TCPDialer("127.0.0.1", server.Port(), lg)));
  EXPECT_THAT(lg->Lines(), Each(Sprintf("Dialling 127.0.0.1:%d...", server.Port())));
  // Each also holds for an empty list, so this makes sure that something was logged.
  EXPECT_FALSE(lg->Lines().empty());
}

TEST(WithContextDialer, PassesTheAttemptsContext) {
  grpctest::EchoServer server(grpctest::LocalhostCerts());
  std::atomic<int> calls = 0;
  std::atomic<bool> hadDeadline = false;
  auto tcp = netutil::DefaultTCPDialWithContextFunc("127.0.0.1", server.Port(), nullptr);
  EXPECT_FALSE(callEcho(WithContextDialer([&](const Context& ctx) {
    ++calls;
    hadDeadline = ctx.Deadline().has_value();
    return tcp(ctx);
  })));
  // At least one, not exactly one, as a connection may be attempted more than once.
  EXPECT_GE(calls.load(), 1);
  EXPECT_TRUE(hadDeadline.load());
}

}  // namespace
}  // namespace quelt::grpcdialer
