// Client authentication, tried with the gRPC C++ library as the client: with
// -ssl-client-ca-file only a certificate of one of those authorities gets through the
// handshake; with -auth-token-file a call needs one of the file's bearer tokens, and no token
// ever reaches the log. A well-behaved client with the right credentials is served meanwhile.

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"

namespace quelt::attack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Certificates made with the openssl program in dir: authorities and client certificates
// signed by them.
struct certMaker {
  // Borrowed, so the directory must outlive the maker; the tests declare dir first for that
  // reason.
  const daemontest::TempDir& dir;

  std::string path(const std::string& name) const { return dir.Path() + "/" + name; }

  void run(std::vector<std::string> args) const {
    const Outcome o = RunTool("/usr/bin/openssl", std::move(args));
    // Panics instead of recording a test failure, because the later steps read the files this
    // command should have written.
    if (o.status != 0) Panic("openssl: " + o.err);
  }
  void authority(const std::string& name) const {
    // -x509 makes the certificate self-signed, and -nodes leaves the key without a passphrase, so
    // client() can sign with it unattended. An authority has to be made before any client
    // certificate that names it as ca.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
         "2", "-subj", "/CN=" + name, "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  void client(const std::string& name, const std::string& ca) const {
    // Both the right and the wrong certificate get these extensions, so they differ in name, key
    // and signer but not in permitted use, and a refusal points to the signer.
    dir.Write(
        "client.ext",
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
    run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=" + name, "-keyout", path(name + ".key"), "-out", path(name + ".csr")});
    // The fixed serial number does not collide, since in these tests each authority signs just one
    // certificate.
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
         path(ca + ".key"), "-set_serial", "2", "-days", "2", "-extfile", path("client.ext"),
         "-out", path(name + ".pem")});
  }
};

// One Submit call of gRPC C++ with n points, presenting the client certificate of name that
// make made (none for "") and the bearer token (none for "").
::grpc::Status submit(const Daemon& d, const certMaker& make, const std::string& name,
                      const std::string& token, const std::string& m, int n) {
  grpctest::PrepareGrpcpp();
  ::grpc::SslCredentialsOptions creds;
  // The client trusts the server in every case, so a failing call comes from the client's own
  // credentials and not from its check of the daemon.
  creds.pem_root_certs = grpctest::LocalhostCerts().caPem;
  if (!name.empty()) {
    creds.pem_private_key = ReadFile(make.path(name + ".key"));
    creds.pem_cert_chain = ReadFile(make.path(name + ".pem"));
  }
  ::grpc::ChannelArguments args;
  // The name expected in the daemon's certificate, whatever address the channel dials.
  args.SetSslTargetNameOverride("localhost");
  // Channels with equal arguments may otherwise share a connection through gRPC's global pool; a
  // pool per channel gives each call its own handshake.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = ::metricsdb::Metricsdb::NewStub(
      ::grpc::CreateCustomChannel(d.Address(), ::grpc::SslCredentials(creds), args));
  ::grpc::ClientContext ctx;
  // Bounds a call that hangs: it then ends as DEADLINE_EXCEEDED, which matches none of the
  // statuses the tests expect.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  google::protobuf::Empty reply;
  auto w = stub->Submit(&ctx, &reply);
  for (int i = 0; i < n; ++i) {
    ::metricsdb::Point p;
    p.set_name(m);
    auto& v = (*p.mutable_fields())["seq"];
    v.set_type(::metricsdb::Value::INT64);
    v.set_int64_value(i);
    // InfluxDB overwrites a point of the same measurement, tags and time, so each point gets its
    // own second: n = 3 gives 1700000000 to 1700000002 and counts as three stored points.
    p.mutable_timestamp()->set_seconds(1700000000 + i);
    // A false return means the stream has already ended, as when the call is refused early. The
    // reason comes from Finish, so the loop just stops.
    if (!w->Write(p)) break;
  }
  w->WritesDone();
  return w->Finish();
}

TEST(Auth, OnlyACertificateOfTheClientAuthoritiesGetsThrough) {
  daemontest::TempDir dir;
  certMaker make{dir};
  make.authority("ours");
  make.authority("theirs");
  make.client("right", "ours");
  make.client("wrong", "theirs");
  // Only "ours" is handed to the daemon, which makes "theirs" a well-formed but unknown authority.
  Daemon d({"-ssl-client-ca-file", make.path("ours.pem")});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("mtls");
  Steady good(d.Address(), m, [&](metricsdb::ClientConfig& c) {
    c.SSLClientCert = ReadFile(make.path("right.pem"));
    c.SSLClientKey = ReadFile(make.path("right.key"));
  });
  ASSERT_TRUE(good.WaitCalls(1));

  struct Case {
    std::string cert;
    bool served;
    std::string m;
  };
  // The empty measurement names are filled in by the loop and read again after the daemon has
  // stopped.
  std::vector<Case> cases = {{"", false, ""}, {"wrong", false, ""}, {"right", true, ""}};
  for (Case& c : cases) {
    SCOPED_TRACE("client certificate " + c.cert);
    c.m = Measurement("mtls_" + (c.cert.empty() ? "none" : c.cert));
    const ::grpc::Status st = submit(d, make, c.cert, "", c.m, 3);
    EXPECT_EQ(c.served, st.ok()) << st.error_message();
    if (!c.served) {
      // A rejected handshake leaves the call without a connection, which gRPC reports as
      // UNAVAILABLE and not as an authentication status.
      EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, st.error_code());
    }
  }
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
  // Counted after the interrupt, when buffered points have reached InfluxDB; earlier, a zero could
  // merely mean not yet flushed.
  for (const Case& c : cases) EXPECT_EQ(c.served ? 3 : 0, Stored(c.m)) << c.cert;
}

TEST(Auth, TheClientCertificateIsCheckedInsideTheWebSocketTunnelToo) {
  daemontest::TempDir dir;
  certMaker make{dir};
  make.authority("ours");
  make.authority("theirs");
  make.client("right", "ours");
  make.client("wrong", "theirs");
  Daemon d({"-ssl-client-ca-file", make.path("ours.pem")}, "/metrics");
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("mtls_ws");
  auto presenting = [&](const std::string& name) {
    // name is captured by value because the parameter refers to a temporary string that is gone
    // when the returned function runs; make is captured by reference and has to stay alive.
    return [&make, name](metricsdb::ClientConfig& c) {
      c.SSLClientCert = ReadFile(make.path(name + ".pem"));
      c.SSLClientKey = ReadFile(make.path(name + ".key"));
    };
  };
  Steady good(d.Address(), m, presenting("right"));
  ASSERT_TRUE(good.WaitCalls(1));
  // SubmitOnce returns an error text, empty on success. This call passes no configuration function
  // and so presents no certificate.
  EXPECT_NE("", SubmitOnce(d.Address(), m + "_none", 0, 3, 5000));
  EXPECT_NE("", SubmitOnce(d.Address(), m + "_wrong", 0, 3, 5000, presenting("wrong")));
  EXPECT_EQ("", SubmitOnce(d.Address(), m + "_right", 0, 3, 5000, presenting("right")));
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
  EXPECT_EQ(0, Stored(m + "_none"));
  EXPECT_EQ(0, Stored(m + "_wrong"));
  EXPECT_EQ(3, Stored(m + "_right"));
}

TEST(Auth, OnlyACallWithATokenOfTheFileIsServedAndNoTokenIsLogged) {
  daemontest::TempDir dir;
  // Every token here, the wrong one included, starts with "tok-", so one search for that prefix
  // finds a leak of any of them, even a shortened one.
  const std::string right = "tok-9f3c2a7e51d04b6b", other = "tok-0c4d8e2f7a1b3c5d";
  const std::string wrong = "tok-wrong-5e6f7a8b9c0d";
  // The file mixes a comment, a blank line and two tokens, with the one the steady client uses
  // last, so reading must go on past the first token.
  const std::string tokens =
      dir.Write("tokens", "# the tokens of this test\n\n" + other + "\n" + right + "\n", 0600);
  Daemon d({"-auth-token-file", tokens});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("token");
  Steady good(d.Address(), m, [&](metricsdb::ClientConfig& c) { c.AuthToken = right; });
  ASSERT_TRUE(good.WaitCalls(1));

  struct Case {
    std::string token;
    bool served;
    std::string m;
  };
  // The right token with one character added and with its last one removed would get through if
  // the comparison accepted a mere prefix in either direction.
  std::vector<Case> cases = {
      {"", false, ""},          {wrong, false, ""},
      {right + "x", false, ""}, {right.substr(0, right.size() - 1), false, ""},
      {right, true, ""},        {other, true, ""}};
  for (Case& c : cases) {
    SCOPED_TRACE("token " + c.token);
    // All six cases pass the same label, so the counts at the end depend on Measurement returning
    // a different name for each call.
    c.m = Measurement("token_case");
    // With an empty certificate name submit reads no file through the maker, so a temporary one is
    // enough.
    const ::grpc::Status st = submit(d, certMaker{dir}, "", c.token, c.m, 3);
    EXPECT_EQ(c.served ? ::grpc::StatusCode::OK : ::grpc::StatusCode::UNAUTHENTICATED,
              st.error_code())
        << st.error_message();
    // The status text travels back to the caller, so it must not echo the token either.
    EXPECT_THAT(st.error_message(), Not(HasSubstr("tok-")));
  }
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
  // Refused calls are refused before any of their points is read.
  for (const Case& c : cases) EXPECT_EQ(c.served ? 3 : 0, Stored(c.m)) << c.token;
  // Read after the interrupt, so the output of the shutdown is searched as well.
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("tok-")));
}

}  // namespace
}  // namespace quelt::attack
