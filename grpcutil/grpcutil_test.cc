/*
 * Exercises error conversion, TLS credentials, token files and bearer-token checks, mostly through
 * real handshakes and gRPC calls on the loopback interface. Certificates come from selfSigned or
 * from the platform's test authority. The helpers handshake and handshakeWith test TLS alone, over
 * a socket and in memory; callEcho and callCollect send a unary and a streaming call through a
 * whole client. These helpers hand back the client's error or its text, which the tests compare
 * with expected wording. Key pairs, servers and folders are made by the tests themselves, except
 * for localhostPair and LocalhostCerts, which several tests share.
 */
#include "grpcutil/grpcutil.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "grpcutil/auth.h"
#include "grpcutil/server_tls.h"
#include "log/testing/recorder.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/client.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/echo.pb.h"
#include "platform/grpc/testing/echo_service.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::grpcutil {
namespace {

// A grpcError whose status is absent.
class noStatusError final : public ErrorImpl, public grpcError {
 public:
  std::string Message() const override { return "no status"; }
  // With a null status the conversion has no code to read, so the "null status" case fails if the
  // pointer is used unchecked.
  const grpc::Status* GRPCStatus() const override { return nullptr; }
};

TEST(ConvertError, MapsOnlyCancellationAndDeadline) {
  const Error unavailable = grpc::NewStatusError(grpc::Code::Unavailable, "down");
  const Error plain = errors::New("plain");
  const Error noStatus = errors::Make<noStatusError>();
  // The Canceled status sits in the wrapped cause, not in the outer error. The case below expects
  // the outer error back untouched, so the conversion must not search the chain of causes.
  const Error wrappedCanceled =
      Errorf("send: %w", grpc::NewStatusError(grpc::Code::Canceled, "gone"));
  struct Case {
    const char* name;
    Error in;
    Error want;
  };
  const Case cases[] = {
      {"null", Error(), Error()},
      {"canceled", grpc::NewStatusError(grpc::Code::Canceled, "x"), Canceled()},
      {"deadline", grpc::NewStatusError(grpc::Code::DeadlineExceeded, "x"), DeadlineExceeded()},
      {"unavailable", unavailable, unavailable},
      {"plain", plain, plain},
      {"null status", noStatus, noStatus},
      {"status only in a cause", wrappedCanceled, wrappedCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ConvertError(c.in));  // by identity
  }
  // The status text "x" is dropped in favour of the context error's own message.
  EXPECT_EQ("context canceled", ConvertError(grpc::Errorf(grpc::Code::Canceled, "x")).Message());
}

// OpenSSL objects freed at the end of a scope.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct bioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};

struct keyPair {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate for the DNS name host, as `openssl req -x509` makes one.
keyPair selfSigned(const std::string& host) {
  // Every call makes a new key, so two certificates for the same host are still unrelated. The
  // mismatch and trust tests depend on that.
  std::unique_ptr<EVP_PKEY, pkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, x509Free> cert(X509_new());
  if (!key || !cert) Panic("selfSigned: allocation failed");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts an hour before now and ends 24 hours after it, so a certificate is already
  // valid when the handshake that follows checks it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer and subject being equal is what makes the certificate self-issued. The call copies the
  // name, so it has to follow the CN entry.
  X509_set_issuer_name(cert.get(), name);
  // Order matters: the authority key identifier is copied from the subject key identifier of the
  // issuer, here the same certificate, so that one must already be attached. The "hash" value in
  // turn needs the public key set above.
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_subject_alt_name, "DNS:" + host},
  };
  for (const auto& [nid, value] : exts) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext appends a copy, so the extension made here stays ours and is freed right after.
    if (!ext || X509_add_ext(cert.get(), ext, -1) != 1) Panic("selfSigned: extension failed");
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set so far, so no field may change after it. X509_sign returns
  // the signature's length, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Panic("selfSigned: sign failed");

  keyPair kp;
  std::unique_ptr<BIO, bioFree> certBio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, bioFree> keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // This yields a pointer into the BIO's own buffer, not a copy, so the text is assigned to the
  // string while the BIO is still alive.
  long n = BIO_get_mem_data(certBio.get(), &data);
  kp.certPem.assign(data, static_cast<size_t>(n));
  n = BIO_get_mem_data(keyBio.get(), &data);
  kp.keyPem.assign(data, static_cast<size_t>(n));
  return kp;
}

const keyPair& localhostPair() {
  // Made on first use and deliberately not deleted, so the reference stays valid until the process
  // ends. Sharing one pair also spares each test a new key.
  static const keyPair* kp = new keyPair(selfSigned("localhost"));
  return *kp;
}

TEST(NewServerTLS, RefusesAKeyOfAnotherCertificate) {
  const keyPair& a = localhostPair();
  // Both certificates name localhost and both keys are well formed, which leaves the mismatch
  // between key and certificate as the cause of the error.
  const keyPair b = selfSigned("localhost");
  auto [creds, err] = NewServerTLS(a.certPem, b.keyPem);
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, creds);
  // The TLS library's own error, word for word.
  auto [cfg, tlsErr] = net::TLSServerConfig::New(a.certPem, b.keyPem);
  ASSERT_TRUE(tlsErr);
  EXPECT_EQ(tlsErr.Message(), err.Message());
  // A search limited to position 0 finds the text just when the message begins with it; whatever
  // follows the prefix is left open.
  EXPECT_EQ(0u, err.Message().rfind("tls: private key does not match public key", 0))
      << err.Message();
}

TEST(NewServerTLS, RefusesTextWithoutPEM) {
  auto [creds, err] = NewServerTLS("not a certificate", localhostPair().keyPem);
  EXPECT_EQ(nullptr, creds);
  EXPECT_EQ("tls: failed to find any PEM data in certificate input", err.Message());
}

// Runs one TLS handshake over loopback between NewServerTLS(pair) and NewClientTLS(trusted),
// the client verifying the name host; the client's error.
Error handshake(const keyPair& pair, const std::string& trusted, const std::string& host) {
  auto [serverCreds, err] = NewServerTLS(pair.certPem, pair.keyPem);
  if (err) return err;
  auto clientCreds = NewClientTLS(trusted);
  auto [lis, lisErr] = net::ListenTCP("127.0.0.1:0");
  if (lisErr) return lisErr;
  // The thread holds its own handle on the listener but refers to serverCreds on this stack, so no
  // return may come between here and the Join.
  Thread server([&, lis = lis, &serverCreds = serverCreds] {
    auto [conn, acceptErr] = lis->Accept();
    if (acceptErr) return;
    auto tls = net::TLSServer(conn, serverCreds->TLS());
    (void)tls->Handshake();
    (void)tls->Close();
  });
  // One deadline of ten seconds covers both the dial and the client's handshake.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  auto [conn, dialErr] = net::DialTCP(ctx, lis->Addr()->String());
  Error result = dialErr;
  if (!dialErr) {
    // The dial goes to a numeric address while the certificate is checked against host, so the
    // name under test does not depend on how the server was reached.
    auto tls = net::TLSClient(conn, clientCreds->TLS(), host);
    result = tls->Handshake(ctx);
    (void)tls->Close();
  }
  (void)lis->Close();
  // The listener is closed before this join, for the case of a failed dial, where the thread may
  // still be waiting in Accept.
  server.Join();
  cancel();
  return result;
}

TEST(NewClientTLS, TrustsTheSystemRootsAndTheGivenCertificates) {
  const keyPair& pair = localhostPair();
  // Plain text, a public key and a private key, with no certificate among them. Alone they must
  // add no trust and raise no error of their own; around a certificate they must not hide it.
  const std::string otherBlocks =
      "some text\n-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + pair.keyPem;
  struct Case {
    const char* name;
    std::string trusted;
    bool accepted;
  };
  // The last case puts another certificate first, also for localhost but with a different key, so
  // it passes only if reading goes on after the first certificate.
  const Case cases[] = {
      {"no certificates: only what the system trusts", "", false},
      {"text and other blocks only", otherBlocks, false},
      {"the self-signed certificate", pair.certPem, true},
      {"among other blocks", otherBlocks + pair.certPem + otherBlocks, true},
      {"after another certificate", selfSigned("localhost").certPem + pair.certPem, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = handshake(pair, c.trusted, "localhost");
    if (c.accepted) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_EQ("tls: failed to verify certificate: x509: certificate signed by unknown authority",
                err.Message());
    }
  }
}

// Our server made with NewServerTLS and the Echo service, behind FromGRPCServer, serving on a
// thread of its own until stopped through the interface.
class echoServer {
 public:
  explicit echoServer(const keyPair& pair) {
    auto [creds, err] = NewServerTLS(pair.certPem, pair.keyPem);
    if (err) Panic(err.Message());
    auto s = std::make_shared<grpc::Server>(std::vector<grpc::ServerOption>{grpc::Creds(creds)});
    s->RegisterService(grpctest::EchoService());
    server_ = FromGRPCServer(s);
    auto [lis, lisErr] = net::ListenTCP("127.0.0.1:0");
    if (lisErr) Panic(lisErr.Message());
    // The listener was opened on port 0, so the number clients need is known only from the bound
    // address.
    port_ = std::to_string(static_cast<const net::TCPAddr&>(*lis->Addr()).Port());
    // The port is already listening here, so a client may connect before Serve gets to its first
    // Accept. The lambda keeps this, which ties the thread to the object's address.
    serving_ = Thread([this, lis = lis] { served_ = server_->Serve(lis); });
  }
  // GracefulStop through the interface; what Serve returned.
  Error Stop() {
    server_->GracefulStop();
    serving_.Join();
    // The serving thread writes this field, and the Join just before makes reading it here free of
    // a race.
    return served_;
  }
  ~echoServer() {
    // After an explicit Stop the thread is no longer joinable, so the server is not stopped a
    // second time. Without one, the thread is ended here, before the members it uses are
    // destroyed.
    if (serving_.Joinable()) (void)Stop();
  }
  const std::string& Port() const { return port_; }

 private:
  std::shared_ptr<Server> server_;
  std::string port_;
  Error served_;
  Thread serving_;
};

// A unary Echo call to target with NewClientTLS(trusted), sending md; the call's error.
Error callEcho(const std::string& target, const std::string& trusted, grpc::Metadata md = {}) {
  auto [cc, err] = grpc::Dial(target, {grpc::WithTransportCredentials(NewClientTLS(trusted))});
  if (err) return err;
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  quelt::test::EchoRequest req;
  req.set_text("hello");
  quelt::test::EchoResponse resp;
  err = cc->Invoke(ctx, "/quelt.test.Echo/Unary", req, &resp, {grpc::AppendMetadata(md)});
  // A reply with the wrong text counts as an error too, so a test expecting no error has also
  // checked the echo.
  if (!err && resp.text() != "hello") err = errors::New("wrong reply: " + resp.text());
  cancel();
  (void)cc->Close();
  return err;
}

// The credentials as a gRPC client and server use them: the name verified is the host of the
// target the client dials.
TEST(NewClientTLS, VerifiesTheDialledHostThroughGRPC) {
  const keyPair& pair = localhostPair();
  echoServer server(pair);
  EXPECT_FALSE(callEcho("localhost:" + server.Port(), pair.certPem));

  // With no certificate given, only the system's roots are trusted, and the self-signed one is not
  // among them. The failed handshake reaches the caller as Unavailable, with the TLS cause in its
  // message.
  Error untrusted = callEcho("localhost:" + server.Port(), "");
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(untrusted)) << untrusted;
  EXPECT_NE(std::string::npos, untrusted.Message().find("certificate signed by unknown authority"))
      << untrusted;

  // The certificate names localhost only.
  Error wrongName = callEcho("127.0.0.1:" + server.Port(), pair.certPem);
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(wrongName)) << wrongName;
  EXPECT_NE(std::string::npos,
            wrongName.Message().find("x509: cannot validate certificate for 127.0.0.1"))
      << wrongName;

  // A graceful stop is a normal end, so Serve is expected to have returned no error.
  EXPECT_FALSE(server.Stop());
}

// A folder of its own for one test, removed with everything in it at the end.
class tempDir {
 public:
  tempDir() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/grpcutil_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Panic("mkdtemp failed");
    path_ = tmpl;
  }
  ~tempDir() { (void)std::system(("rm -rf " + path_).c_str()); }
  // Writes text to the file name with the given mode; its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which writes the text out
    // before the mode changes or a caller reads the file.
    std::ofstream(p, std::ios::trunc) << text;
    // Set explicitly because the mode at creation is cut by the umask, and rewriting an existing
    // file keeps its old mode. TokenAuth's reload test writes one file as 0644 and then as 0600.
    if (chmod(p.c_str(), mode) != 0) Panic("chmod failed");
    return p;
  }

 private:
  std::string path_;
};

TEST(TokenFile, ReadsOneTokenPerLineForItsOwnerOnly) {
  tempDir dir;
  // Seven lines giving three tokens: comments and blank lines are skipped, and surrounding spaces,
  // tabs and the carriage return are trimmed. The space inside "beta two" stays, and the last line
  // counts without a newline.
  const std::string good =
      dir.Write("good", "# the writers\n\n  alpha-1 \r\n\tbeta two\n#gamma\n   \ndelta");
  auto [tokens, err] = ReadTokenFile(good);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ((std::vector<std::string>{"alpha-1", "beta two", "delta"}), tokens);
  auto [set, setErr] = LoadTokenFile(good);
  ASSERT_FALSE(setErr) << setErr;
  EXPECT_EQ(3u, set->Size());
  for (const char* t : {"alpha-1", "beta two", "delta"}) EXPECT_TRUE(set->Contains(t)) << t;
  // Contains matches whole tokens exactly: no prefix such as "alpha", no trimming of the text
  // asked for, and nothing from a comment line.
  for (const char* t : {"", "alpha", "alpha-1 ", "#gamma", "gamma", "beta"}) {
    EXPECT_FALSE(set->Contains(t)) << t;
  }

  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"readable by others", dir.Write("world", "secret-1\n", 0644),
       "/world: token file must not be accessible by others, nor by the group "
       "unless root owns it and the group only reads (mode 0644)"},
      {"writable by the group", dir.Write("group", "secret-1\n", 0620),
       "/group: token file must not be accessible by others, nor by the group "
       "unless root owns it and the group only reads (mode 0620)"},
      {"comments only", dir.Write("empty", "# none yet\n\n"), "/empty: token file holds no token"},
      {"missing", dir.Write("x", "") + ".missing", "/x.missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [none, e] = LoadTokenFile(c.path);
    EXPECT_EQ(nullptr, none);
    // The expected text starts with the random folder, so it is cut from the path: "/tmp/D/world"
    // gives "/tmp/D", and want adds "/world: ...".
    EXPECT_EQ(c.path.substr(0, c.path.rfind('/')) + c.want, e.Message());
    // The first two files hold "secret-1", so this fails if an error quotes the file's content.
    EXPECT_EQ(std::string::npos, e.Message().find("secret")) << e;
  }
}

TEST(TokenAuth, ChecksTheBearerTokenAndReloads) {
  tempDir dir;
  const std::string path = dir.Write("tokens", "first\n");
  auto [auth, err] = TokenAuth::Load(path);
  ASSERT_FALSE(err) << err;
  struct Case {
    std::string name;
    grpc::Metadata md;
    std::string want;  // empty: allowed
  };
  // A header that carries no token counts as missing, not invalid. The scheme is matched without
  // regard to case, and the extra space before the token in the last case is accepted.
  const Case cases[] = {
      {"no header", {{"x-other", "Bearer first"}}, "missing bearer token"},
      {"another scheme", {{"authorization", "Basic first"}}, "missing bearer token"},
      {"no token", {{"authorization", "Bearer "}}, "missing bearer token"},
      {"wrong token", {{"authorization", "Bearer second"}}, "invalid bearer token"},
      {"a prefix of the token", {{"authorization", "Bearer firs"}}, "invalid bearer token"},
      {"right token", {{"authorization", "Bearer first"}}, ""},
      {"scheme in another case", {{"authorization", "bearer  first"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = auth->Check(c.md);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e;
    } else {
      EXPECT_EQ(grpc::Code::Unauthenticated, grpc::CodeOf(e)) << e;
      EXPECT_EQ("rpc error: code = Unauthenticated desc = " + c.want, e.Message());
    }
  }

  // A file that fails keeps the old set; a good one replaces it.
  (void)dir.Write("tokens", "second\n", 0644);
  Error reloadErr = auth->Reload();
  EXPECT_EQ(path +
                ": token file must not be accessible by others, nor by the group "
                "unless root owns it and the group only reads (mode 0644)",
            reloadErr.Message());
  // The refused file already held "second", yet "first" still works: the set in use survives a
  // failed reload.
  EXPECT_FALSE(auth->Check({{"authorization", "Bearer first"}}));
  (void)dir.Write("tokens", "second\n", 0600);
  EXPECT_FALSE(auth->Reload());
  EXPECT_FALSE(auth->Check({{"authorization", "Bearer second"}}));
  // A reload replaces the set instead of adding to it, so the earlier token is now refused.
  EXPECT_TRUE(auth->Check({{"authorization", "Bearer first"}}));
}

// A Collect call (client streaming) to the Echo server at target with creds, sending the given
// metadata and two messages; the call's error.
Error callCollect(const std::string& target, std::shared_ptr<const grpc::ClientCredentials> creds,
                  grpc::Metadata md = {}) {
  auto [cc, err] = grpc::Dial(target, {grpc::WithTransportCredentials(std::move(creds))});
  if (err) return err;
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  // Only the last flag is set, since messages stream from the client alone. The client's side
  // needs no handler, hence the null.
  static const grpc::StreamDesc kCollect{"Collect", nullptr, false, true};
  auto [s, serr] = cc->NewStream(ctx, kCollect, "/quelt.test.Echo/Collect",
                                 {grpc::AppendMetadata(std::move(md))});
  err = serr;
  if (!err) {
    quelt::test::EchoRequest req;
    req.set_text("m");
    // A refused call may end before the messages go out: its status is what counts.
    (void)s->SendMsg(req);
    (void)s->SendMsg(req);
    quelt::test::EchoResponse resp;
    err = s->CloseAndRecv(&resp);
  }
  cancel();
  (void)cc->Close();
  return err;
}

TEST(TokenAuth, RefusesCallsBeforeTheirMessagesThroughGRPC) {
  tempDir dir;
  const std::string secret = "s3cr3t-token-value";
  auto [auth, err] = TokenAuth::Load(dir.Write("tokens", "# writers\n" + secret + "\n"));
  ASSERT_FALSE(err) << err;
  auto lg = std::make_shared<logtest::Recorder>();
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  // Streams and unary calls pass through separate interceptors, so both are installed, and each
  // refusal below is tried with both kinds of call.
  grpctest::EchoServer server(
      certs, {grpc::ChainStreamInterceptor({auth->StreamInterceptor()}),
              grpc::ChainUnaryInterceptor({auth->UnaryInterceptor()}), grpcutil::ErrorLog(lg)});
  const std::string target = "localhost:" + std::to_string(server.Port());
  auto creds = NewClientTLS(certs.caPem);

  struct Case {
    std::string name;
    grpc::Metadata md;
    std::string want;
  };
  // The wrong token contains the real one, so a log line quoting what the caller sent would be
  // caught by the search at the end.
  const Case refused[] = {
      {"no token", {}, "missing bearer token"},
      {"wrong token", {{"authorization", "Bearer " + secret + "x"}}, "invalid bearer token"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    for (Error e : {callCollect(target, creds, c.md), callEcho(target, certs.caPem, c.md)}) {
      EXPECT_EQ(grpc::Code::Unauthenticated, grpc::CodeOf(e)) << e;
      EXPECT_EQ("rpc error: code = Unauthenticated desc = " + c.want, e.Message());
    }
  }
  // No handler ran for them, so no stream message of theirs was read.
  EXPECT_EQ(0, server.Probe().MaxRunning());

  EXPECT_FALSE(callEcho(target, certs.caPem, {{"authorization", "Bearer " + secret}}));
  EXPECT_FALSE(callCollect(target, creds, {{"authorization", "Bearer " + secret}}));
  // Waits up to ten seconds for both handlers to be recorded as ended. The calls ran one after the
  // other, so the unary one comes first.
  auto calls = server.Probe().WaitEnded(2, std::chrono::seconds(10));
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("/quelt.test.Echo/Unary", calls[0].method);
  EXPECT_EQ("/quelt.test.Echo/Collect", calls[1].method);
  EXPECT_EQ(2, calls[1].messages);

  for (const std::string& line : lg->Lines()) {
    EXPECT_EQ(std::string::npos, line.find(secret)) << line;
  }
}

// ServerOptions checks every method but the exempt ones, streams and unary calls alike.
TEST(TokenAuth, ServerOptionsExemptTheNamedMethods) {
  tempDir dir;
  auto [auth, err] = TokenAuth::Load(dir.Write("tokens", "t0ken\n"));
  ASSERT_FALSE(err) << err;
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  // The predicate returns true for methods that need no token; here that is Unary, while Collect
  // stays checked.
  grpctest::EchoServer server(certs, auth->ServerOptions([](std::string_view method) {
    return method == "/quelt.test.Echo/Unary";
  }));
  const std::string target = "localhost:" + std::to_string(server.Port());
  EXPECT_FALSE(callEcho(target, certs.caPem, {})) << "exempt: no token needed";
  const Error refused = callCollect(target, NewClientTLS(certs.caPem), {});
  EXPECT_EQ("rpc error: code = Unauthenticated desc = missing bearer token", refused.Message());
  EXPECT_FALSE(callCollect(target, NewClientTLS(certs.caPem), {{"authorization", "Bearer t0ken"}}));
}

// A self-signed client certificate and the credentials that present it to a server verified
// against the test authority.
struct clientIdentity {
  keyPair pair;
  std::shared_ptr<const grpc::ClientCredentials> creds;

  // Being self-signed, the certificate is its own authority: a server accepts this client when
  // given pair.certPem as its client authority.
  explicit clientIdentity(const std::string& name) : pair(selfSigned(name)) {
    auto [c, err] =
        NewClientTLSWithCertificate(grpctest::LocalhostCerts().caPem, pair.certPem, pair.keyPem);
    if (err) Panic(err.Message());
    creds = c;
  }
};

TEST(NewServerTLS, RequiresClientCertificatesOfTheGivenAuthoritiesAndSwapsThem) {
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  const clientIdentity a("client-a"), b("client-b");
  auto [creds, err] = NewServerTLS(certs.chainPem, certs.keyPem, a.pair.certPem);
  ASSERT_FALSE(err) << err;
  grpctest::EchoServer server(certs, {grpc::Creds(creds)});
  const std::string target = "localhost:" + std::to_string(server.Port());

  // Expects a call to fail at the TLS layer; the wording after "tls: " is left open, as the
  // reasons for refusal differ.
  auto refused = [&](const std::shared_ptr<const grpc::ClientCredentials>& c) {
    Error e = callCollect(target, c);
    EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(e)) << e;
    EXPECT_NE(std::string::npos, e.Message().find("tls: ")) << e;
  };
  {
    SCOPED_TRACE("authority a");
    refused(NewClientTLS(certs.caPem));  // no certificate
    refused(b.creds);
    EXPECT_FALSE(callCollect(target, a.creds));
  }

  // New connections use the new authorities.
  auto [next, nextErr] =
      net::TLSServerConfig::New(certs.chainPem, certs.keyPem, net::DefaultALPN(), b.pair.certPem);
  ASSERT_FALSE(nextErr) << nextErr;
  // The running server holds this same credentials object, so it needs no restart. The whole
  // configuration is replaced, which is why the protocols were passed again above. Each
  // callCollect dials anew and so meets the new one.
  creds->Set(next);
  {
    SCOPED_TRACE("authority b");
    // Accepted a moment ago and now refused: the authorities were replaced, not joined.
    refused(a.creds);
    EXPECT_FALSE(callCollect(target, b.creds));
  }

  auto [bad, badErr] = NewClientTLSWithCertificate(certs.caPem, a.pair.certPem, b.pair.keyPem);
  EXPECT_EQ(nullptr, bad);
  EXPECT_EQ(0u, badErr.Message().rfind("tls: private key does not match public key", 0)) << badErr;
}

// One handshake in memory between a server engine on cfg and a client trusting caPem and
// offering alpn; the client's error, else the protocol the server chose ("-" for none).
std::string handshakeWith(const std::shared_ptr<const net::TLSServerConfig>& cfg,
                          const std::string& caPem, std::vector<std::string> alpn) {
  auto server = net::TLSEngine::Server(cfg);
  auto client = net::TLSEngine::Client(net::TLSClientConfig::FromPEM(caPem, alpn), "localhost");
  // Each round carries one flight of bytes each way, without sockets or threads. The limit of ten
  // ends a handshake that makes no progress.
  for (int round = 0; round < 10; ++round) {
    // An untrusted server shows up here one round late: round 0 brings in its certificate, and the
    // call in round 1 returns the verification error.
    if (Error err = client->Handshake()) return err.Message();
    std::string flight;
    client->TakeOutput(flight);
    server->FeedCiphertext(flight);
    (void)server->Handshake();
    flight.clear();
    server->TakeOutput(flight);
    client->FeedCiphertext(flight);
    if (client->HandshakeDone() && server->HandshakeDone()) {
      const std::string p = server->NegotiatedProtocol();
      return p.empty() ? "-" : p;
    }
  }
  return "no handshake";
}

// Both doors' configurations come from one key pair, each with its own protocols; a reload
// replaces both, and a failed one neither.
TEST(ServerTLS, ReloadsTheConfigurationOfEveryDoorTogether) {
  const grpctest::TestCerts& first = grpctest::LocalhostCerts();
  const grpctest::TestCerts second = grpctest::NewCerts();
  auto [tls, err] = ServerTLS::New(first.chainPem, first.keyPem);
  ASSERT_FALSE(err) << err;
  // Kept across the reloads below, so each later creds->TLS() shows what a gRPC server holding
  // this object would use.
  const std::shared_ptr<grpc::ServerCredentials> creds = tls->GRPC();
  EXPECT_EQ("h2", handshakeWith(creds->TLS(), first.caPem, {"h2"}));
  EXPECT_EQ("-", handshakeWith(tls->HTTP(), first.caPem, {}));

  // A key of another certificate: the error of NewServerTLS, and the pair before stays.
  const Error bad = tls->Reload(second.chainPem, first.keyPem);
  ASSERT_TRUE(bad);
  EXPECT_EQ(NewServerTLS(second.chainPem, first.keyPem).err.Message(), bad.Message());
  EXPECT_EQ("h2", handshakeWith(creds->TLS(), first.caPem, {"h2"}));
  EXPECT_EQ("-", handshakeWith(tls->HTTP(), first.caPem, {}));

  ASSERT_FALSE(tls->Reload(second.chainPem, second.keyPem));
  EXPECT_EQ(creds, tls->GRPC()) << "the gRPC server keeps its credentials object";
  EXPECT_EQ("h2", handshakeWith(creds->TLS(), second.caPem, {"h2"}));
  EXPECT_EQ("-", handshakeWith(tls->HTTP(), second.caPem, {}));
  // The client offers each configuration's own protocols, so the old authority is the one thing
  // that can make these handshakes fail.
  for (const auto& cfg : {creds->TLS(), tls->HTTP()}) {
    EXPECT_EQ("tls: failed to verify certificate: x509: certificate signed by unknown authority",
              handshakeWith(cfg, first.caPem, cfg->ALPN()));
  }

  // Client authorities come with the pair.
  ASSERT_FALSE(tls->Reload(second.chainPem, second.keyPem, first.caPem));
  // The reloads before passed no authorities; adding them makes both doors ask for a client
  // certificate.
  EXPECT_TRUE(creds->TLS()->RequiresClientCertificate());
  EXPECT_TRUE(tls->HTTP()->RequiresClientCertificate());
}

}  // namespace
}  // namespace quelt::grpcutil
