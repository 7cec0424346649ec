// The TLS the daemon speaks, tried with OpenSSL's own client: TLS 1.2 only with forward-secret
// (ECDHE) key exchange and an AEAD cipher, and TLS 1.3, while a well-behaved client is served.
// The daemon's key is RSA here, so that the old RSA key-exchange suites could be chosen at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"

namespace quelt::attack {
namespace {

using ::testing::HasSubstr;

TEST(Tls, OnlyForwardSecretAeadSuitesAreServed) {
  daemontest::TempDir dir;
  const std::string key = dir.Path() + "/key.pem", certFile = dir.Path() + "/cert.pem";
  const Outcome made = RunTool(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", certFile});
  ASSERT_EQ(0, made.status) << made.err;
  const std::string cert = ReadFile(certFile);
  Daemon d({}, "",
           {"/usr/bin/env", "QUELT_SSL_KEY_CERT=" + cert, "QUELT_SSL_KEY=" + ReadFile(key)});
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string m = Measurement("tls");
  Steady good(d.Address(), m, [&](metricsdb::ClientConfig& c) { c.SSLCert = cert; });
  ASSERT_TRUE(good.WaitCalls(1)) << d.Stderr();

  struct Case {
    std::vector<std::string> offer;
    bool served;
  };
  const std::vector<Case> cases = {
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {{"-tls1_2", "-cipher", "AES256-SHA256"}, false},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},  // AEAD, no forward secrecy
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},  // forward secret, not AEAD
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
      {{"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"s_client", "-connect", d.Address(), "-alpn", "h2", "-brief"};
    args.insert(args.end(), c.offer.begin(), c.offer.end());
    const Outcome o = RunTool("/usr/bin/openssl", args);
    std::string offer;
    for (const auto& a : c.offer) offer += a + " ";
    SCOPED_TRACE(offer + ": " + o.err);
    if (c.served) {
      EXPECT_EQ(0, o.status);
      EXPECT_THAT(o.err, HasSubstr("CONNECTION ESTABLISHED"));
      if (c.offer.size() == 3) {
        EXPECT_THAT(o.err, HasSubstr("\nCiphersuite: " + c.offer[2] + "\n"));
      }
    } else {
      EXPECT_NE(0, o.status);
      EXPECT_THAT(o.err, ::testing::Not(HasSubstr("CONNECTION ESTABLISHED")));
    }
  }
  EXPECT_TRUE(d.Alive());
  EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
  ExpectStoredAfterInterrupt(d, good, m);
}

}  // namespace
}  // namespace quelt::attack
