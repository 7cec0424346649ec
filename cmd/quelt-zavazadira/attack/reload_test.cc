// Key-pair rotation: the key files are replaced and SIGHUP sent, after which every TLS door of
// the daemon (the gRPC port or the TLS inside a WebSocket tunnel, and the HTTPS write API)
// serves the new certificate to new connections, as OpenSSL's own client sees it; a pair that
// does not load leaves the old one on every door. A well-behaved client is served throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/attack/harness.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"

namespace quelt::attack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The SHA-256 fingerprint line openssl prints for the first certificate of what shell runs.
std::string fingerprint(const std::string& shell) {
  const Outcome o =
      RunTool("/bin/sh", {"-c", shell + " | openssl x509 -noout -fingerprint -sha256 >&2"});
  return o.status == 0 ? o.err : "openssl failed: " + o.err;
}

// The leaf certificate's fingerprint in the PEM file at path.
std::string fileFingerprint(const std::string& path) { return fingerprint("cat " + path); }

// The fingerprint of the certificate served on 127.0.0.1:port, offering alpn when not empty.
std::string servedFingerprint(int port, const std::string& alpn) {
  return fingerprint(
      Sprintf("timeout 30 openssl s_client -connect 127.0.0.1:%d -servername "
              "localhost %s </dev/null 2>/dev/null",
              port, alpn.empty() ? "" : ("-alpn " + alpn).c_str()));
}

bool logged(const Daemon& d, const std::string& text) {
  return daemontest::WaitUntil([&] { return d.Stderr().find(text) != std::string::npos; });
}

TEST(Reload, EveryDoorServesTheRotatedKeyPair) {
  const grpctest::TestCerts& first = grpctest::LocalhostCerts();
  const grpctest::TestCerts second = grpctest::NewCerts();
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "ws://" : "tcp");
    daemontest::TempDir dir;
    const std::string cert = dir.Write("cert.pem", first.chainPem, 0644);
    const std::string key = dir.Write("key.pem", first.keyPem, 0600);
    const std::string firstLeaf = dir.Write("first.pem", first.certPem, 0644);
    const std::string secondLeaf = dir.Write("second.pem", second.certPem, 0644);
    const int api = daemontest::FreePort();
    Daemon d({"-ssl-key-cert-file", cert, "-ssl-key-file", key, "-influxdb-listen-address",
              Sprintf("127.0.0.1:%d", api)},
             websocket ? "/metrics" : "",
             {"/usr/bin/env", "-u", "QUELT_SSL_KEY_CERT", "-u", "QUELT_SSL_KEY"});
    ASSERT_TRUE(d.Listening()) << d.Stderr();
    ASSERT_TRUE(d.Process().WaitListening(api)) << d.Stderr();
    const std::string m = Measurement(websocket ? "reload_ws" : "reload");
    // Trusting both authorities, it is served before, during and after the rotation.
    Steady good(d.Address(), m,
                [&](metricsdb::ClientConfig& c) { c.SSLCert = first.caPem + second.caPem; });
    ASSERT_TRUE(good.WaitCalls(1)) << d.Stderr();

    // What each door serves to a new connection.
    auto served = [&](const grpctest::TestCerts& want, const std::string& wantLeaf) {
      const std::string fp = fileFingerprint(wantLeaf);
      ASSERT_THAT(fp, StartsWith("sha256 Fingerprint=")) << fp;
      EXPECT_EQ(fp, servedFingerprint(api, "")) << "the HTTPS write API";
      if (!websocket) {
        EXPECT_EQ(fp, servedFingerprint(d.Port(), "h2")) << "the gRPC port";
      } else {
        // Inside the tunnel: a client that trusts only the authority of want is served.
        EXPECT_EQ("", SubmitOnce(d.Address(), m + "_probe", 0, 1, 30000,
                                 [&](metricsdb::ClientConfig& c) { c.SSLCert = want.caPem; }))
            << "the WebSocket tunnel";
      }
    };
    ASSERT_NE(fileFingerprint(firstLeaf), fileFingerprint(secondLeaf));
    served(first, firstLeaf);

    // A key of another certificate: every door keeps the pair loaded before.
    dir.Write("cert.pem", second.chainPem, 0644);
    d.Process().Signal(SIGHUP);
    ASSERT_TRUE(logged(d, "Keeping the key pair loaded before: tls: private key does not match"))
        << d.Stderr();
    served(first, firstLeaf);

    dir.Write("key.pem", second.keyPem, 0600);
    d.Process().Signal(SIGHUP);
    ASSERT_TRUE(logged(d, "Reloaded the key pair from " + cert + " and " + key)) << d.Stderr();
    served(second, secondLeaf);

    EXPECT_TRUE(d.Alive());
    EXPECT_TRUE(good.Failures().empty()) << good.Failures().front();
    EXPECT_THAT(d.Stderr(), ::testing::Not(HasSubstr("PRIVATE KEY")));
    ExpectStoredAfterInterrupt(d, good, m);
  }
}

}  // namespace
}  // namespace quelt::attack
