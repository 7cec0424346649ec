// HTTPS to InfluxDB: against Debian's InfluxDB serving HTTPS (the CTest fixture), and against a
// stand-in server for certificates that InfluxDB cannot be made to show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/influxdb/testing/tls_server.h"
#include "platform/base/context.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::influxdb {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<TLSHolder> holder(TLSConfig config) {
  auto [h, err] = TLSHolder::New(std::move(config));
  EXPECT_FALSE(err) << err;
  return h;
}

std::shared_ptr<Client> client(const std::string& db, const std::string& host, int port,
                               std::shared_ptr<TLSHolder> tls) {
  auto [c, err] = New(db, {Host(host), Port(port), HTTPS(std::move(tls)), Timeout(20 * kSecond)});
  EXPECT_FALSE(err) << err;
  return c;
}

// The failure of err as a WriteError; fails the test when it is none.
const WriteError& writeError(const Error& err) {
  static const WriteError none(0, "", {}, false);
  const auto* w = errors::As<WriteError>(err);
  EXPECT_NE(nullptr, w) << err;
  return w ? *w : none;
}

class HTTPSInfluxDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [inst, err] = influxdbtest::HTTPSServer();
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(inst.caFile.empty()) << "the instance does not speak HTTPS";
    server_ = inst;
    ca_ = slurp(inst.caFile);
    db_ = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_FALSE(influxdbtest::Query(server_, "", "DROP DATABASE " + db_).err);
    ASSERT_FALSE(influxdbtest::CreateDatabase(server_, db_));
  }

  size_t stored() {
    auto [series, err] = influxdbtest::QuerySeries(server_, db_, "SELECT * FROM m");
    EXPECT_FALSE(err) << err;
    return series.values.size();
  }

  influxdbtest::Instance server_;
  std::string ca_;
  std::string db_;
};

// With the authority of its certificate, under both of the names it is issued for: every point
// stored, and the server's checks answer.
TEST_F(HTTPSInfluxDB, WritesTrustingTheGivenAuthority) {
  auto tls = holder({.ca = ca_});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = client(db_, host, server_.port, tls);
    EXPECT_EQ("https://" + host + ":" + std::to_string(server_.port), c->serverURL());
    std::string lines;
    for (int i = 0; i < 100; ++i)
      lines += "m,host=" + host + " v=" + std::to_string(i) + " " + std::to_string(i + 1) + "\n";
    ASSERT_FALSE(c->WriteBody(Background(), lines));
    ASSERT_FALSE(c->WriteBody(Background(), lines));  // again, on the connection kept open
    auto [version, perr] = c->Ping(Background());
    EXPECT_FALSE(perr) << perr;
    EXPECT_FALSE(version.empty());
    auto [names, derr] = c->Databases(Background());
    EXPECT_FALSE(derr) << derr;
    EXPECT_THAT(names, ::testing::Contains(db_));
  }
  EXPECT_EQ(200u, stored());
}

// A server the client cannot trust, or one that is not the server named, is refused in the
// handshake: nothing is sent, the error says why and is not worth a retry, and the checks fail
// the same way.
TEST_F(HTTPSInfluxDB, AnUntrustedServerIsRefusedAndNothingIsSent) {
  const grpctest::TestCerts other = grpctest::NewCerts();
  // Issued by an authority the client trusts, for another name than the one it connects to.
  const grpctest::TestCerts elsewhere = grpctest::NewCerts({"db.example"}, {});
  influxdbtest::TLSServer impostor(elsewhere.chainPem, elsewhere.keyPem);
  influxdbtest::TLSServer stranger(other.chainPem, other.keyPem);
  auto [plain, perr] = influxdbtest::Server(false);
  ASSERT_FALSE(perr) << perr;
  const struct {
    std::string name;
    int port;
    TLSConfig tls;
    std::string says;
  } cases[] = {
      {"the system's authorities only",
       server_.port,
       {},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"another authority",
       server_.port,
       {.ca = other.caPem},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"another name",
       impostor.port(),
       {.ca = elsewhere.caPem},
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"another authority, its own in the chain",
       stranger.port(),
       {.ca = ca_},
       "SSL certificate problem: self-signed certificate in certificate chain"},
      {"a server that does not speak TLS", plain.port, {.ca = ca_}, "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = client(db_, "127.0.0.1", c.port, holder(c.tls));
    const Error err = w->WriteBody(Background(), "m v=1 1\n");
    const WriteError& we = writeError(err);
    EXPECT_EQ(WriteError::Kind::kTLS, we.kind());
    EXPECT_FALSE(we.Temporary());
    EXPECT_EQ(0, we.Status());
    EXPECT_THAT(err.Message(),
                HasSubstr("Post \"https://127.0.0.1:" + std::to_string(c.port) + "/write?"));
    EXPECT_THAT(err.Message(), HasSubstr("TLS handshake refused: "));
    EXPECT_THAT(err.Message(), HasSubstr(c.says));
    auto [version, pingErr] = w->Ping(Background());
    EXPECT_EQ(WriteError::Kind::kTLS, writeError(pingErr).kind()) << pingErr;
  }
  EXPECT_EQ(0u, stored());
  EXPECT_THAT(impostor.requests(), IsEmpty());
  EXPECT_THAT(stranger.requests(), IsEmpty());
}

// A server that asks for a client certificate gets the configured one; without it, or with one
// it does not trust, the refusal is one that no retry mends.
TEST(HTTPSClientCertificate, PresentedWhenConfigured) {
  const grpctest::TestCerts& server = grpctest::LocalhostCerts();
  const grpctest::TestCerts id = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  const grpctest::TestCerts otherID = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  influxdbtest::TLSServer mtls(server.chainPem, server.keyPem, id.caPem);

  auto w = client("metrics", "localhost", mtls.port(),
                  holder({.ca = server.caPem, .cert = id.chainPem, .key = id.keyPem}));
  EXPECT_FALSE(w->WriteBody(Background(), "m v=1 1\n"));
  ASSERT_EQ(1u, mtls.requests().size());
  EXPECT_THAT(mtls.requests()[0], HasSubstr("POST /write?consistency=&db=metrics"));

  const TLSConfig refused[] = {
      {.ca = server.caPem},
      {.ca = server.caPem, .cert = otherID.chainPem, .key = otherID.keyPem},
  };
  for (const TLSConfig& tls : refused) {
    SCOPED_TRACE(tls.cert.empty() ? "no certificate" : "another authority's");
    const Error err = client("metrics", "localhost", mtls.port(), holder(tls))
                          ->WriteBody(Background(), "m v=1 1\n");
    EXPECT_EQ(WriteError::Kind::kTLS, writeError(err).kind()) << err;
    EXPECT_FALSE(writeError(err).Temporary());
  }
  EXPECT_EQ(1u, mtls.requests().size());
  const std::vector<std::string> errs = mtls.handshakeErrors(2);
  ASSERT_EQ(2u, errs.size());
  EXPECT_THAT(errs[0], HasSubstr("client certificate required"));
  EXPECT_THAT(errs[1], HasSubstr("certificate signed by unknown authority"));
}

// What the holder refuses, named by where it came from; a refused reload keeps what was in use.
TEST(TLSHolder, RefusesWhatCannotWorkNamingThePart) {
  const grpctest::TestCerts a = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  const grpctest::TestCerts b = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    TLSConfig tls;
    std::string message;
  } cases[] = {
      {{.ca = "", .caSource = "/etc/ca.pem"}, "/etc/ca.pem: no certificate found"},
      {{.ca = a.keyPem}, "the CA certificates: no certificate found"},
      {{.ca = malformed, .caSource = "/etc/ca.pem"}, "/etc/ca.pem: x509: malformed certificate"},
      {{.cert = a.chainPem, .certSource = "c.pem"}, "c.pem: a client certificate needs its key"},
      {{.key = a.keyPem, .keySource = "k.pem"}, "k.pem: a client key needs its certificate"},
      {{.cert = a.keyPem, .key = a.keyPem}, "the client certificate: no certificate found"},
      {{.cert = a.chainPem, .key = a.chainPem, .keySource = "k.pem"},
       "k.pem: no private key found"},
      {{.cert = a.chainPem, .key = b.keyPem, .certSource = "c.pem", .keySource = "k.pem"},
       "k.pem: the private key does not match the certificate of c.pem"},
  };
  auto [h, err] = TLSHolder::New({.ca = a.caPem});
  ASSERT_FALSE(err) << err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(TLSHolder::New(c.tls).err.Message(), HasSubstr(c.message));
    EXPECT_THAT(h->Reload(c.tls).Message(), HasSubstr(c.message));
  }
  EXPECT_EQ(0u, h->current().generation);
  EXPECT_EQ(a.caPem, h->current().config->ca.value_or(""));
  ASSERT_FALSE(h->Reload({.ca = b.caPem, .cert = a.chainPem, .key = a.keyPem}));
  EXPECT_EQ(1u, h->current().generation);
  EXPECT_EQ(b.caPem, h->current().config->ca.value_or(""));
}

// A reload reaches the clients made with the holder: the next write makes a connection with
// the new authorities, the one kept open from before is not reused.
TEST_F(HTTPSInfluxDB, AReloadReachesConnectionsKeptOpen) {
  const grpctest::TestCerts other = grpctest::NewCerts();
  auto tls = holder({.ca = other.caPem});
  auto c = client(db_, "127.0.0.1", server_.port, tls);
  EXPECT_EQ(WriteError::Kind::kTLS, writeError(c->WriteBody(Background(), "m v=1 1\n")).kind());
  ASSERT_FALSE(tls->Reload({.ca = ca_}));
  ASSERT_FALSE(c->WriteBody(Background(), "m v=2 2\n"));
  ASSERT_FALSE(tls->Reload({.ca = other.caPem}));
  EXPECT_EQ(WriteError::Kind::kTLS, writeError(c->WriteBody(Background(), "m v=3 3\n")).kind());
  EXPECT_EQ(1u, stored());
}

}  // namespace
}  // namespace quelt::influxdb
