/*
 * Tests the TLS connections and the engine beneath them, mostly over loopback TCP with
 * certificates made at run time. One authority and one localhost leaf are created on first use and
 * shared by the tests, so the default server and client configurations trust each other. TLSPair
 * joins both ends and runs the server's handshake on its own thread; its Handshake must return
 * before a test touches the server side. sClient replaces the client with the openssl command,
 * which must be on the shell's path. The last test passes bytes between two engines in memory
 * instead.
 */
#include "platform/net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/net/net.h"
#include "platform/testing/polling.h"

namespace quelt::net {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Throw-away certificates: an authority and leaves it signs, EC P-256, PEM encoded.
class Authority {
 public:
  // Self-signed: with no issuer, newCert takes the new certificate as its own issuer, and key_
  // serves both as the certified key and as the signing key.
  explicit Authority(const std::string& name) : key_(newKey()) {
    cert_ = newCert(name, key_.get(), nullptr, key_.get(), "", true);
  }
  // cert_ is a raw owning pointer freed by the destructor, so a copy would free it twice.
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority() { X509_free(cert_); }

  std::string CertPEM() const { return certPEM(cert_); }

  // A leaf for the given subject alternative names ("DNS:localhost,IP:127.0.0.1").
  struct Leaf {
    // certPEM holds the leaf alone. A caller that wants to present a chain appends the authority's
    // CertPEM, leaf first, as serverConfig does.
    std::string certPEM, keyPEM;
  };
  // usage is the extended key usage ("serverAuth", "clientAuth"); rsa makes an RSA key instead
  // of an EC one.
  Leaf Issue(const std::string& sans, const std::string& usage = "serverAuth",
             bool rsa = false) const {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA bit count as a size_t, so the literal needs
    // that exact type; a plain int would be undefined behaviour.
    auto key = rsa ? Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})) : newKey();
    X509* cert = newCert("leaf", key.get(), cert_, key_.get(), sans, false, usage);
    Leaf leaf{certPEM(cert), keyPEM(key.get())};
    X509_free(cert);
    return leaf;
  }

  // No cipher or passphrase is given, so the key is written unencrypted. Public because tests also
  // need the PEM of a key that belongs to no certificate.
  static std::string keyPEM(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(b);
  }

  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  static Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

 private:
  // Takes ownership of b. BIO_get_mem_data yields a pointer into the BIO's own buffer, so the
  // bytes must be copied out before BIO_free.
  static std::string drain(BIO* b) {
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(len));
    BIO_free(b);
    return s;
  }
  static std::string certPEM(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return drain(b);
  }
  // Builds and signs a certificate that the caller must release with X509_free. A null issuer
  // makes it self-signed, in which case issuerKey must be the same as key. sans and usage take
  // effect only for a leaf (ca false).
  static X509* newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& sans, bool ca, const std::string& usage = "") {
    // Shared by all authorities, so certificates made in one run have distinct serial numbers. The
    // counter is not atomic: issue certificates from one thread at a time.
    static long serial = 1;
    X509* x = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3, the version that permits the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago until two days ahead (2 * 86400 = 172800 seconds), both relative to
    // now, so a small clock difference does not make a new certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    // This points into x, so adding the CN edits the certificate in place. It has to happen before
    // the issuer name is set, because a self-signed certificate copies this same name as its
    // issuer.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    // X509_add_ext stores a copy (-1 appends it), so the extension made here is still ours to
    // free.
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      EXPECT_NE(nullptr, ext) << value;
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    // Verifiers accept a certificate as an issuer only if it is marked as a CA and, where key
    // usage is present, may sign certificates. A leaf gets CA:FALSE and an extended key usage,
    // which ties it to the server or the client role.
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_ext_key_usage, usage);
      if (!sans.empty()) add(NID_subject_alt_name, sans);
    }
    // Must stay the last step, since the signature covers everything set above. X509_sign returns
    // the signature's length, or 0 on failure.
    EXPECT_GT(X509_sign(x, issuerKey, EVP_sha256()), 0);
    return x;
  }

  Key key_;
  X509* cert_ = nullptr;
};

// Created once and never deleted, so references to it stay valid until the process exits, whatever
// the order of static destruction.
const Authority& testCA() {
  static const Authority* ca = new Authority("Quelt Test CA");
  return *ca;
}

// The name and both loopback addresses are listed because an IP literal is matched against IP
// entries, not DNS ones. VerificationFailures expects these entries in its error texts, so a
// change here must be made there too.
const Authority::Leaf& localhostLeaf() {
  static const Authority::Leaf* leaf =
      new Authority::Leaf(testCA().Issue("DNS:localhost,IP:127.0.0.1,IP:::1"));
  return *leaf;
}

std::shared_ptr<const TLSServerConfig> serverConfig(std::vector<std::string> alpn = DefaultALPN()) {
  const auto& leaf = localhostLeaf();
  auto [cfg, err] = TLSServerConfig::New(leaf.certPEM + testCA().CertPEM(), leaf.keyPEM, alpn);
  EXPECT_FALSE(err) << err;
  return cfg;
}

std::shared_ptr<const TLSClientConfig> clientConfig(std::vector<std::string> alpn = DefaultALPN()) {
  return TLSClientConfig::FromPEM(testCA().CertPEM(), std::move(alpn));
}

// A TCP connection pair with TLS on both ends; the server's handshake runs on a thread of its
// own, started at once.
struct TLSPair {
  std::shared_ptr<Listener> listener;
  // server and serverErr are written by the serverHandshake thread without a lock: read them only
  // after that thread has been joined.
  std::shared_ptr<TLSConn> client, server;
  std::thread serverHandshake;
  Error serverErr;

  // Port 0 lets the system pick a free port, which the client then takes from the listener's
  // address. The thread captures this, so the object must stay where it was built. The client's
  // handshake is not started here, which leaves the server waiting until Handshake is called.
  TLSPair(std::shared_ptr<const TLSServerConfig> scfg, std::shared_ptr<const TLSClientConfig> ccfg,
          const std::string& serverName = "localhost") {
    auto [l, lerr] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(lerr) << lerr;
    listener = l;
    serverHandshake = std::thread([this, scfg] {
      auto [c, err] = listener->Accept();
      if (err) {
        serverErr = err;
        return;
      }
      server = TLSServer(c, scfg);
      serverErr = server->Handshake();
    });
    auto [c, err] = DialTCP(Background(), l->Addr()->String());
    EXPECT_FALSE(err) << err;
    client = TLSClient(c, ccfg, serverName);
  }
  // The client's handshake, then the server's result.
  std::pair<Error, Error> Handshake() {
    // A client that failed is closed before the join, as the server might otherwise wait for bytes
    // that will never come. Call this once per pair: the thread cannot be joined a second time.
    Error clientErr = client->Handshake();
    if (clientErr) (void)client->Close();
    serverHandshake.join();
    return {clientErr, serverErr};
  }
  ~TLSPair() {
    // Still joinable means that Handshake was not called; closing the client ends the server's
    // wait so that the join returns. Only after that may server be looked at.
    if (serverHandshake.joinable()) {
      (void)client->Close();
      serverHandshake.join();
    }
    if (server) (void)server->Close();
    (void)client->Close();
  }
};

// The bytes repeat every 251 positions, a prime, so a lost or repeated block of a power-of-two
// size shifts the pattern and is noticed: 65536 % 251 = 25. With seed 1 the string starts with the
// values 1, 32, 63.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Reads exactly n bytes, capping each Read at what is still missing so that nothing beyond n is
// consumed. Bytes that arrive together with an error are kept; after an error the result is
// shorter than n and the test is marked as failed.
std::string readN(Conn& c, size_t n) {
  std::string out;
  std::vector<char> buf(50000);
  while (out.size() < n) {
    auto [k, err] = c.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    out.append(buf.data(), k);
    if (err) {
      ADD_FAILURE() << err;
      break;
    }
  }
  return out;
}

TEST(TLS, HandshakeAndEchoWithALPNh2) {
  TLSPair p(serverConfig(), clientConfig());
  auto [cerr, serr] = p.Handshake();
  ASSERT_FALSE(cerr) << cerr;
  ASSERT_FALSE(serr) << serr;
  EXPECT_EQ("h2", p.client->NegotiatedProtocol());
  EXPECT_EQ("h2", p.server->NegotiatedProtocol());

  // Each side writes a large stream while reading the other's: one Read and one Write at once
  // on every connection.
  const std::string up = pattern(3 << 20, 1), down = pattern(2 << 20, 2);
  std::string gotUp, gotDown;
  std::thread serverWriter([&] {
    // 2 << 20 is 2097152 bytes, which makes 21 writes: twenty of 100000 and a last one that substr
    // clips to 97152.
    for (size_t i = 0; i < down.size(); i += 100000) {
      auto [n, err] = p.server->Write(std::string_view(down).substr(i, 100000));
      ASSERT_FALSE(err) << err;
    }
  });
  std::thread serverReader([&] { gotUp = readN(*p.server, up.size()); });
  std::thread clientReader([&] { gotDown = readN(*p.client, down.size()); });
  // One call with 3145728 bytes, which tlsConn::Write encrypts in 12 slices of 256 KiB. The
  // readers must already be running: with nobody reading, the socket buffers would fill and the
  // writers would block.
  auto [n, err] = p.client->Write(up);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(up.size(), n);
  serverWriter.join();
  serverReader.join();
  clientReader.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // Close sends close_notify: the peer reads the end of the stream.
  EXPECT_FALSE(p.client->Close());
  char buf[10];
  EXPECT_EQ(ErrEOF(), p.server->Read(buf).err);
  // The handshake is complete, so Write gets past it and fails on the closed flag that Close has
  // set.
  EXPECT_TRUE(errors::Is(p.client->Write(std::string("x")).err, ErrClosed()));
}

TEST(TLS, IPLiteralServerName) {
  TLSPair p(serverConfig(), clientConfig(), "127.0.0.1");
  auto [cerr, serr] = p.Handshake();
  EXPECT_FALSE(cerr) << cerr;
  EXPECT_FALSE(serr) << serr;
}

TEST(TLS, ALPNRefused) {
  {
    SCOPED_TRACE("client without ALPN");
    TLSPair p(serverConfig(), clientConfig({}));
    auto [cerr, serr] = p.Handshake();
    // The server decides here. The client can name the reason because the failed handshake still
    // flushes the queued alert.
    EXPECT_EQ("tls: client offered no application protocol h2", serr.Message());
    EXPECT_EQ("tls: tlsv1 alert no application protocol", cerr.Message());
  }
  {
    SCOPED_TRACE("client offering only http/1.1");
    TLSPair p(serverConfig(), clientConfig({"http/1.1"}));
    auto [cerr, serr] = p.Handshake();
    EXPECT_EQ("tls: client offered no application protocol h2", serr.Message());
    EXPECT_EQ("tls: tlsv1 alert no application protocol", cerr.Message());
  }
  {
    SCOPED_TRACE("server without ALPN");
    TLSPair p(serverConfig({}), clientConfig());
    auto [cerr, serr] = p.Handshake();
    // Now the client is the one that refuses, since it insists on a protocol being selected; the
    // server's result is left unchecked.
    EXPECT_EQ("tls: server selected no application protocol", cerr.Message());
  }
}

TEST(TLS, VerificationFailures) {
  struct Case {
    std::string name;
    std::shared_ptr<const TLSClientConfig> cfg;
    std::string serverName, want;
  };
  Authority other("Other CA");
  std::vector<Case> cases = {
      {"untrusted authority", TLSClientConfig::FromPEM(other.CertPEM()), "localhost",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"no extra roots", TLSClientConfig::New(), "localhost",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong host name", clientConfig(), "example.com",
       "tls: failed to verify certificate: x509: certificate is valid for localhost, not "
       "example.com"},
      {"wrong IP address", clientConfig(), "10.1.2.3",
       "tls: failed to verify certificate: x509: certificate is valid for 127.0.0.1, ::1, not "
       "10.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSPair p(serverConfig(), c.cfg, c.serverName);
    auto [cerr, serr] = p.Handshake();
    EXPECT_EQ(c.want, cerr.Message());
    EXPECT_TRUE(serr);  // the client's alert
    // The error sticks.
    char buf[1];
    // Read starts with Handshake, which returns the stored error before any I/O. So the
    // verification error is reported even though TLSPair::Handshake has closed this client.
    EXPECT_EQ(c.want, p.client->Read(buf).err.Message());
  }
}

TEST(TLSServerConfig, Errors) {
  const auto& leaf = localhostLeaf();
  // The temporary key lives until the end of the full expression, so keyPEM has finished with it
  // before it is freed.
  auto otherKey = Authority::keyPEM(Authority::newKey().get());
  struct Case {
    std::string name, cert, key, want;
  };
  const Case cases[] = {
      {"key of another certificate", leaf.certPEM, otherKey,
       "tls: private key does not match public key: "},
      {"no certificate", "", leaf.keyPEM, "tls: failed to find any PEM data in certificate input"},
      {"key given as certificate", leaf.keyPEM, leaf.keyPEM,
       "tls: failed to find any PEM data in certificate input"},
      {"no key", leaf.certPEM, leaf.certPEM, "tls: failed to find any PEM data in key input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = TLSServerConfig::New(c.cert, c.key);
    EXPECT_EQ(nullptr, cfg);
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // Text and other blocks around the PEM are skipped.
  auto [cfg, err] =
      TLSServerConfig::New("chain:\n" + leaf.certPEM, "junk\n" + leaf.certPEM + leaf.keyPEM);
  EXPECT_FALSE(err) << err;
}

TEST(TLSClientConfig, FromPEMSkipsWhatIsNotACertificate) {
  auto cfg = TLSClientConfig::FromPEM(
      "garbage\n" + localhostLeaf().keyPEM +
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + testCA().CertPEM());
  // FromPEM returns no error to check, so the proof is a handshake that succeeds only if the
  // authority at the end of the bundle was found.
  TLSPair p(serverConfig(), cfg);
  auto [cerr, serr] = p.Handshake();
  EXPECT_FALSE(cerr) << cerr;
  EXPECT_FALSE(serr) << serr;
}

TEST(TLS, HandshakeBoundedByContext) {
  // A server that accepts and never answers.
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr;
  auto [c, derr] = DialTCP(Background(), l->Addr()->String());
  ASSERT_FALSE(derr) << derr;
  // The accepted connection is held until the test ends; if it were dropped, the client would see
  // the stream end instead of running into its deadline.
  auto [accepted, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr;
  auto client = TLSClient(c, clientConfig(), "localhost");
  auto [ctx, cancel] = WithTimeout(Background(), 50 * kMillisecond);
  Error err = client->Handshake(ctx);
  cancel();
  // The expired context closes the inner connection, and Handshake replaces the resulting read
  // error with the context's own. The second call has no deadline, yet returns the same error
  // because the first result is stored.
  EXPECT_EQ(DeadlineExceeded(), err);
  EXPECT_EQ(DeadlineExceeded(), client->Handshake());
}

TEST(TLS, CloseUnblocksRead) {
  TLSPair p(serverConfig(), clientConfig());
  auto [cerr, serr] = p.Handshake();
  ASSERT_FALSE(cerr) << cerr;
  Error readErr;
  std::atomic<pid_t> readerID{0};
  std::thread reader([&] {
    // Zero means that the reader has not started. Its thread ID lets the test wait until the
    // thread is blocked in the poll, so that Close interrupts a Read in progress instead of
    // preceding it.
    readerID = testnet::ThreadID();
    char buf[10];
    readErr = p.server->Read(buf).err;
  });
  while (readerID == 0) std::this_thread::yield();
  EXPECT_TRUE(testnet::WaitUntilPolling(readerID));
  EXPECT_FALSE(p.server->Close());
  reader.join();
  EXPECT_TRUE(errors::Is(readErr, ErrClosed())) << readErr;
}

// What `openssl s_client` (an independent TLS implementation's client) reports when it connects
// to a server of cfg with the given options, and what the server's handshake gave.
struct sClientRun {
  int status = -1;
  std::string out;
  Error serverErr;
};

sClientRun sClient(std::shared_ptr<const TLSServerConfig> cfg, const std::string& options) {
  sClientRun r;
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(lerr) << lerr;
  // Preset to a failure, because an empty Error means success: a client that never connects must
  // not pass for a completed handshake.
  r.serverErr = errors::New("no connection");
  std::thread server([l = l, cfg, &r] {
    auto [c, err] = l->Accept();
    if (err) return;
    auto tls = TLSServer(c, cfg);
    r.serverErr = tls->Handshake();
    if (!r.serverErr) {
      char buf[1];
      (void)tls->Read(buf);  // until the client leaves
    }
    (void)tls->Close();
  });
  // Empty standard input makes s_client leave once it is connected, and 2>&1 puts its messages
  // into the pipe that is read below.
  const std::string cmd = "openssl s_client -connect " + l->Addr()->String() +
                          " -servername localhost -alpn h2 -brief " + options + " </dev/null 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  EXPECT_NE(nullptr, f) << cmd;
  char buf[512];
  while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) r.out += buf;
  // pclose waits for the client to exit, which ends the server's Read. The listener is closed
  // next, to end an Accept still waiting, and only then can the join return and serverErr be read.
  r.status = f != nullptr ? pclose(f) : -1;
  (void)l->Close();  // in case the client never connected
  server.join();
  return r;
}

TEST(TLS, OnlyForwardSecretAEADSuites) {
  // An RSA key, so that the suites with RSA key exchange would be possible at all.
  const Authority::Leaf leaf = testCA().Issue("DNS:localhost", "serverAuth", true);
  auto [cfg, err] = TLSServerConfig::New(leaf.certPEM, leaf.keyPEM);
  ASSERT_FALSE(err) << err;
  struct Case {
    std::string options;
    bool accepted;
  };
  const Case cases[] = {
      {"-tls1_2 -cipher AES128-SHA", false},
      {"-tls1_2 -cipher AES256-SHA256", false},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false},          // AEAD, no forward secrecy
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},    // forward secret, not AEAD
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},  // finite-field DH
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
      {"-tls1_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = sClient(cfg, c.options);
    if (c.accepted) {
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_THAT(r.out, HasSubstr("CONNECTION ESTABLISHED"));
      EXPECT_FALSE(r.serverErr) << r.serverErr;
    } else {
      EXPECT_NE(0, r.status) << r.out;
      EXPECT_THAT(r.out, testing::Not(HasSubstr("CONNECTION ESTABLISHED")));
      // Holds also when s_client gives up before connecting, because sClient then leaves its
      // preset error in place.
      EXPECT_TRUE(r.serverErr);
    }
  }
}

TEST(TLS, ClientCertificates) {
  // The server accepts clients signed by clientCA only. Certificates from other are well formed,
  // so their authority is the sole reason for refusal; testCA still signs the server's side.
  Authority clientCA("Client CA"), other("Other CA");
  const auto& leaf = localhostLeaf();
  auto [scfg, err] = TLSServerConfig::New(leaf.certPEM + testCA().CertPEM(), leaf.keyPEM,
                                          DefaultALPN(), "text first\n" + clientCA.CertPEM());
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(scfg->RequiresClientCertificate());

  // Fresh client configurations, limited to TLS 1.2 when tls12 is set.
  auto limit = [](std::shared_ptr<const TLSClientConfig> cfg, bool tls12) {
    // The limit changes the SSL_CTX inside the configuration itself, so a configuration shared
    // between cases would carry it into the TLS 1.3 round.
    if (tls12) SSL_CTX_set_max_proto_version(cfg->Native(), TLS1_2_VERSION);
    return cfg;
  };
  auto withCert = [&](const Authority& ca, bool tls12) {
    const Authority::Leaf c = ca.Issue("DNS:client", "clientAuth");
    auto [cfg, err] =
        TLSClientConfig::WithClientCertificate(testCA().CertPEM(), c.certPEM, c.keyPEM);
    EXPECT_FALSE(err) << err;
    return limit(cfg, tls12);
  };
  for (bool tls12 : {true, false}) {
    struct Case {
      std::string name;
      std::shared_ptr<const TLSClientConfig> cfg;
      std::string serverErr;  // empty: served
    };
    const Case cases[] = {
        {"no certificate", limit(clientConfig(), tls12), "tls: client certificate required"},
        {"another authority", withCert(other, tls12),
         "tls: failed to verify client certificate: x509: certificate signed by unknown "
         "authority"},
        {"the right authority", withCert(clientCA, tls12), ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls12 ? "TLS 1.2: " : "TLS 1.3: ") + c.name);
      TLSPair p(scfg, c.cfg);
      auto [cerr, serr] = p.Handshake();
      if (c.serverErr.empty()) {
        ASSERT_FALSE(cerr) << cerr;
        ASSERT_FALSE(serr) << serr;
        // A finished client handshake alone does not prove acceptance under TLS 1.3, so a byte is
        // sent through to the server as well.
        ASSERT_EQ(1u, p.client->Write(std::string("x")).value);
        EXPECT_EQ("x", readN(*p.server, 1));
        continue;
      }
      EXPECT_EQ(c.serverErr, serr.Message());
      // Under TLS 1.3 the client finishes first and learns of the refusal from the alert.
      char buf[1];
      // When the client's handshake succeeded, TLSPair::Handshake left the connection open, so
      // this Read can still fetch the alert.
      Error clientSide = cerr ? cerr : p.client->Read(buf).err;
      EXPECT_THAT(clientSide.Message(), StartsWith("tls: ")) << clientSide;
    }
  }

  // The same through openssl s_client, an independent client.
  const Authority::Leaf goodLeaf = clientCA.Issue("DNS:client", "clientAuth");
  const Authority::Leaf badLeaf = other.Issue("DNS:client", "clientAuth");
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/tls_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string p = std::string(dir) + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it.
    std::ofstream(p) << text;
    return p;
  };
  const std::string goodArgs = "-cert " + write("good.crt", goodLeaf.certPEM) + " -key " +
                               write("good.key", goodLeaf.keyPEM);
  const std::string badArgs =
      "-cert " + write("bad.crt", badLeaf.certPEM) + " -key " + write("bad.key", badLeaf.keyPEM);
  struct Peer {
    std::string options, serverErr;
  };
  const Peer peers[] = {
      {"-tls1_2", "tls: client certificate required"},
      {"-tls1_3", "tls: client certificate required"},
      {"-tls1_2 " + badArgs,
       "tls: failed to verify client certificate: x509: certificate signed by unknown authority"},
      {"-tls1_3 " + badArgs,
       "tls: failed to verify client certificate: x509: certificate signed by unknown authority"},
      {"-tls1_2 " + goodArgs, ""},
      {"-tls1_3 " + goodArgs, ""},
  };
  for (const Peer& c : peers) {
    SCOPED_TRACE("openssl s_client " + c.options);
    auto r = sClient(scfg, c.options);
    // Only the server's verdict is compared: under TLS 1.3 s_client may report an established
    // connection before the refusal reaches it.
    EXPECT_EQ(c.serverErr, r.serverErr.Message()) << r.out;
  }
  (void)std::system(("rm -rf " + std::string(dir)).c_str());

  auto [none, noneErr] =
      TLSServerConfig::New(leaf.certPEM, leaf.keyPEM, DefaultALPN(), "no certificates here");
  // Client authority text without a certificate gives an error, not a server that silently does
  // without client certificates.
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ("tls: failed to find any certificate in client authority input", noneErr.Message());
  // A client key pair that does not load: the server's error texts.
  auto [bad, badErr] = TLSClientConfig::WithClientCertificate("", leaf.certPEM, "not a key");
  EXPECT_EQ(nullptr, bad);
  EXPECT_EQ("tls: failed to find any PEM data in key input", badErr.Message());
}

// Two engines joined in memory: no sockets at all.
TEST(TLSEngine, RunsWithoutIO) {
  auto server = TLSEngine::Server(serverConfig());
  auto client = TLSEngine::Client(clientConfig(), "localhost");
  std::string wire;
  // Moves everything one engine has queued into the other. wire is emptied first so that bytes of
  // an earlier transfer are not delivered again.
  auto pump = [&](TLSEngine& from, TLSEngine& to) {
    wire.clear();
    from.TakeOutput(wire);
    to.FeedCiphertext(wire);
    return wire.size();
  };
  // The client goes first because it sends the opening message. Handshake returns no error while
  // it merely needs more input, so progress is judged by HandshakeDone; the limit of 10 passes
  // turns a stalled exchange into a failed assertion below instead of an endless loop.
  for (int i = 0; i < 10 && !(client->HandshakeDone() && server->HandshakeDone()); ++i) {
    ASSERT_FALSE(client->Handshake());
    pump(*client, *server);
    ASSERT_FALSE(server->Handshake());
    pump(*server, *client);
  }
  ASSERT_TRUE(client->HandshakeDone());
  ASSERT_TRUE(server->HandshakeDone());
  EXPECT_EQ(0u, client->PendingOutput());
  EXPECT_EQ("h2", client->NegotiatedProtocol());

  char buf[100];
  // tlsConn::Read depends on this result: zero bytes without an error tells it to fetch more
  // ciphertext from the connection below.
  EXPECT_EQ(0u, server->ReadPlaintext(buf).value);  // nothing yet, no error
  ASSERT_FALSE(client->WritePlaintext(std::string("ping")));
  // A record adds a header and an authentication tag to the 4 bytes of "ping", so the output must
  // be longer than the text.
  EXPECT_GT(client->PendingOutput(), 4u);
  pump(*client, *server);
  auto [n, err] = server->ReadPlaintext(buf);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ("ping", std::string(buf, n));

  // Ends only the client's sending direction: its later writes fail and the server reads the end
  // of the stream, but the server can still send, which the corrupted record below relies on.
  client->Shutdown();
  EXPECT_EQ(ErrClosed(), client->WritePlaintext(std::string("late")));
  pump(*client, *server);
  EXPECT_EQ(ErrEOF(), server->ReadPlaintext(buf).err);

  // A corrupted record is an error that sticks.
  ASSERT_FALSE(server->WritePlaintext(std::string("pong")));
  wire.clear();
  server->TakeOutput(wire);
  // The last byte belongs to the record's authentication tag. Flipping one bit there leaves header
  // and length intact, so the record is taken in whole and then fails authentication.
  wire[wire.size() - 1] ^= 1;
  client->FeedCiphertext(wire);
  Error bad = client->ReadPlaintext(buf).err;
  EXPECT_THAT(bad.Message(), StartsWith("tls: "));
  EXPECT_EQ(bad, client->ReadPlaintext(buf).err);
}

}  // namespace
}  // namespace quelt::net
