/*
 * Runs TLS through OpenSSL without touching a socket: the caller moves the bytes. A server or
 * client config owns one SSL_CTX, set up once, and an engine made from it keeps that config alive.
 * Ciphertext goes in through FeedCiphertext, Handshake, ReadPlaintext and WritePlaintext work on
 * it, and whatever OpenSSL wants to send waits until TakeOutput fetches it. An empty error
 * therefore often means "feed more input", so callers repeat take, feed and call until
 * HandshakeDone. Callbacks leave what they learn in tlsCallbackState, and failure turns that into
 * an error which stays with the engine.
 */
#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/pem/pem.h"

namespace quelt::net {

// Filled by the OpenSSL callbacks while a handshake runs and read afterwards by failure and
// verifyFailure. The callbacks get only the SSL, so they reach this state through its app data.
struct tlsCallbackState {
  // Set when the client sends no ALPN or shares no protocol with the server, so that failure can
  // list the protocols instead of giving OpenSSL's general reason.
  bool alpnRefused = false;
  // The leaf's alternative names, recorded when it does not match the server name.
  std::vector<std::string> names;
};

namespace {

// The reason of the oldest error in the thread's OpenSSL queue, which it then empties.
std::string openSSLReason() {
  // Callers empty the queue before the work they report on; an entry left by an earlier call on
  // this thread would otherwise be the oldest and be blamed instead.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Builds the ALPN wire form, in which a one-byte length precedes each name: {"h2", "http/1.1"}
// becomes 02 "h2" 08 "http/1.1", 12 bytes in all. An empty list gives an empty string.
std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    // One length byte can hold no more than 255, and the protocol does not allow an empty name. A
    // bad name counts as a programming error, so it panics rather than returning an error.
    if (p.empty() || p.size() > 255) Panic("net: invalid ALPN protocol name \"" + p + "\"");
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// Joins for error texts: {"h2", "http/1.1"} gives "h2, http/1.1". verifyFailure also uses it for
// certificate names.
std::string joinProtocols(const std::vector<std::string>& protocols) {
  std::string s;
  for (const std::string& p : protocols) s += (s.empty() ? "" : ", ") + p;
  return s;
}

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// The BIO reads straight from data without copying it, so data must outlive the returned pointer.
bioPtr memBIO(std::string_view data) {
  return bioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a pass phrase (an encrypted key then fails to load).
int noPassword(char*, int, int, void*) { return 0; }

// Chooses the server's most preferred protocol that the client offers.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // The argument is the config's alpnWire_, registered in TLSServerConfig::New.
  auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // The server's list is passed first, and its order decides: with a server list of h2, http/1.1
  // and a client offering http/1.1, h2, the result is h2. Without overlap OpenSSL still points
  // selected at a fallback, so the return value has to be checked before selected is used.
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    static_cast<tlsCallbackState*>(SSL_get_app_data(ssl))->alpnRefused = true;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The selection callback does not run for a client that sends no ALPN at all; refuse it here.
int requireALPN(SSL* ssl, int* alert, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  // Zero means that the extension is absent. Its content is not examined here; that is left to
  // selectALPN.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) == 0) {
    static_cast<tlsCallbackState*>(SSL_get_app_data(ssl))->alpnRefused = true;
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only (RFC 7540 9.2.2 forbids
// the others under h2); TLS 1.3 has nothing else.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Shared by both sides. The caller owns the result and hands it to a config, whose destructor
// frees it. Failures here panic because they do not depend on the caller's input.
SSL_CTX* newContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) Panic("net: SSL_CTX_new: " + openSSLReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    Panic("net: SSL_CTX_set_cipher_list: " + openSSLReason());
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Connections are long-lived and never resumed: no session tickets, no cache.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // SSL_OP_NO_TICKET alone does not stop a TLS 1.3 server from sending session tickets; a count of
  // zero does.
  SSL_CTX_set_num_tickets(ctx, 0);
  // An idle connection keeps no record buffers (about 33 KiB each otherwise).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Turns the bracketed form of an IPv6 host into the bare address: "[::1]" becomes "::1". Other
// names come back unchanged, and "[]" becomes empty, which TLSEngine::Client rejects.
std::string stripBrackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    return std::string(name.substr(1, name.size() - 2));
  }
  return std::string(name);
}

// The buffer has the size of an IPv6 address, 16 bytes, which also holds the 4 bytes of an IPv4
// one. Brackets must be gone already, since inet_pton does not accept them.
bool isIPLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The DNS names (ips false) or IP addresses (ips true) of a certificate's alternative names.
std::vector<std::string> altNames(X509* cert, bool ips) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension yields an empty list, for which verifyFailure has its own
  // wording.
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (!ips && gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (ips && gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gn->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        out.emplace_back(buf);
      }
    }
  }
  // The decoded list belongs to this function; the strings in out are copies and survive it.
  GENERAL_NAMES_free(names);
  return out;
}

// OpenSSL drops the peer's certificate when verification fails; keep its names for the error.
int recordNames(int ok, X509_STORE_CTX* x) {
  int code = X509_STORE_CTX_get_error(x);
  if (ok == 0 && (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    if (ssl != nullptr && leaf != nullptr) {
      // An address mismatch records the IP addresses and a host mismatch the DNS names, so the
      // error lists the kind of name that was compared.
      static_cast<tlsCallbackState*>(SSL_get_app_data(ssl))->names =
          altNames(leaf, code == X509_V_ERR_IP_ADDRESS_MISMATCH);
    }
  }
  // Passing ok through unchanged leaves the verdict to OpenSSL. Returning 1 here would accept a
  // certificate that failed verification.
  return ok;
}

// Loads a certificate chain (leaf first) and the leaf's private key into ctx, with the errors
// TLSServerConfig::New promises.
Error useKeyPair(SSL_CTX* ctx, std::string_view certChainPEM, std::string_view keyPEM) {
  ERR_clear_error();
  // Decide "no PEM data" first, so that the errors do not depend on OpenSSL's wording for it.
  auto hasBlock = [](std::string_view text, bool key) {
    for (auto d = pem::Decode(text); d.block; d = pem::Decode(d.rest)) {
      const std::string& type = d.block->type;
      // The suffix test covers "PRIVATE KEY" as well as forms such as "RSA PRIVATE KEY" and "EC
      // PRIVATE KEY". "ENCRYPTED PRIVATE KEY" passes too and fails later, when the key is read
      // without a pass phrase.
      if (key ? type.size() >= 11 && type.ends_with("PRIVATE KEY") : type == "CERTIFICATE") {
        return true;
      }
    }
    return false;
  };
  if (!hasBlock(certChainPEM, false)) {
    return errors::New("tls: failed to find any PEM data in certificate input");
  }
  if (!hasBlock(keyPEM, true)) return errors::New("tls: failed to find any PEM data in key input");

  bioPtr certs = memBIO(certChainPEM);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, noPassword, nullptr);
  if (leaf == nullptr) return errors::New("tls: " + openSSLReason());
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference to the leaf, so this one is released whether or not the
  // call succeeded.
  X509_free(leaf);
  if (ok != 1) return errors::New("tls: " + openSSLReason());
  while (X509* ca = PEM_read_bio_X509(certs.get(), nullptr, noPassword, nullptr)) {
    // Unlike the leaf, a chain certificate passes to the context on success. It may be freed here
    // only when the call fails.
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return errors::New("tls: " + openSSLReason());
    }
  }
  // The loop ends at the end of the input, which OpenSSL records as "no start line".
  unsigned long last = ERR_peek_last_error();
  // Any other reason means that a later block was damaged. Without this test the chain would be
  // cut short there and the loading would still succeed.
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return errors::New("tls: " + openSSLReason());
  }
  ERR_clear_error();

  bioPtr keyBIO = memBIO(keyPEM);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, noPassword, nullptr);
  if (key == nullptr) return errors::New("tls: " + openSSLReason());
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The key is checked against the leaf loaded above, so the certificate has to go in first.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return errors::New("tls: private key does not match public key: " + openSSLReason());
  }
  ERR_clear_error();
  return {};
}

// Every CERTIFICATE block of text that parses; other blocks and text are skipped.
std::vector<pem::Certificate> pemCertificates(std::string_view text) {
  std::vector<pem::Certificate> out;
  for (auto d = pem::Decode(text); d.block; d = pem::Decode(d.rest)) {
    // Blocks with PEM headers are passed over as well, as are certificates that do not parse:
    // three blocks with one damaged give two certificates. The caller has to decide whether an
    // empty result is an error.
    if (d.block->type != "CERTIFICATE" || !d.block->headers.empty()) continue;
    auto [cert, err] = pem::ParseCertificate(d.block->bytes);
    if (!err) out.push_back(std::move(cert));
  }
  return out;
}

// Makes ctx require a client certificate issued by one of the authorities in pemCAs.
Error requireClientCertificates(SSL_CTX* ctx, std::string_view pemCAs) {
  std::vector<pem::Certificate> cas = pemCertificates(pemCAs);
  // Authorities were asked for, so input without a usable one is an error rather than a server
  // that refuses every client.
  if (cas.empty()) {
    return errors::New("tls: failed to find any certificate in client authority input");
  }
  // This store belongs to the context and starts empty. The server side does not load the system's
  // roots, so these authorities are the only ones accepted.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const pem::Certificate& c : cas) {
    // The names go into the certificate request, so that a client can pick its certificate.
    if (X509_STORE_add_cert(store, c.Native()) != 1 ||
        SSL_CTX_add_client_CA(ctx, c.Native()) != 1) {
      return errors::New("tls: " + openSSLReason());
    }
  }
  // SSL_VERIFY_PEER alone would merely request a certificate and let a client without one connect;
  // the second flag makes the handshake fail in that case.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  ERR_clear_error();
  return {};
}

}  // namespace

// TLSServerConfig

TLSServerConfig::TLSServerConfig(SSL_CTX* ctx, std::vector<std::string> alpn)
    : ctx_(ctx), alpn_(std::move(alpn)), alpnWire_(alpnWire(alpn_)) {}

// OpenSSL counts references to a context, so this gives up the config's own reference.
TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::New(std::string_view certChainPEM,
                                                                    std::string_view keyPEM,
                                                                    std::vector<std::string> alpn,
                                                                    std::string_view clientCAsPEM) {
  using R = Result<std::shared_ptr<const TLSServerConfig>>;
  // The config takes over the context at once, so the early returns below free it through the
  // destructor.
  auto cfg = std::make_shared<TLSServerConfig>(newContext(TLS_server_method()), std::move(alpn));
  SSL_CTX* ctx = cfg->ctx_;
  if (Error err = useKeyPair(ctx, certChainPEM, keyPEM)) return R{nullptr, err};
  if (!clientCAsPEM.empty()) {
    if (Error err = requireClientCertificates(ctx, clientCAsPEM)) return R{nullptr, err};
    cfg->clientAuth_ = true;
  }
  // Without protocols neither callback is installed, and clients are accepted whether or not they
  // send ALPN.
  if (!cfg->alpn_.empty()) {
    // OpenSSL keeps this pointer, not a copy. It stays valid because the config lives on the heap
    // and engines hold a reference to it. The const_cast only satisfies the void* parameter;
    // selectALPN does not write to the string.
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, const_cast<std::string*>(&cfg->alpnWire_));
    SSL_CTX_set_client_hello_cb(ctx, requireALPN, nullptr);
  }
  ERR_clear_error();
  return R{std::move(cfg), {}};
}

// TLSClientConfig

TLSClientConfig::TLSClientConfig(SSL_CTX* ctx, std::vector<std::string> alpn)
    : ctx_(ctx), alpn_(std::move(alpn)) {
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, recordNames);
  if (!alpn_.empty()) {
    // OpenSSL copies the list, so a local string is enough here, whereas the server's callback
    // needs a lasting one.
    std::string wire = alpnWire(alpn_);
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
}

TLSClientConfig::~TLSClientConfig() { SSL_CTX_free(ctx_); }

namespace {

// The common path of the client factories. Certificates that cannot be added are skipped without
// an error, so a config may end up with few or no roots; verification then fails during the
// handshake, not here.
std::shared_ptr<const TLSClientConfig> clientConfig(const std::vector<pem::Certificate>& roots,
                                                    std::vector<std::string> alpn, bool system) {
  ERR_clear_error();
  auto cfg = std::make_shared<TLSClientConfig>(newContext(TLS_client_method()), std::move(alpn));
  // Without the system's roots the set is simply smaller; that is no error.
  if (system) (void)SSL_CTX_set_default_verify_paths(cfg->Native());
  X509_STORE* store = SSL_CTX_get_cert_store(cfg->Native());
  for (const pem::Certificate& c : roots) {
    if (c) (void)X509_STORE_add_cert(store, c.Native());
  }
  ERR_clear_error();
  return cfg;
}

}  // namespace

std::shared_ptr<const TLSClientConfig> TLSClientConfig::New(
    const std::vector<pem::Certificate>& extraRoots, std::vector<std::string> alpn) {
  return clientConfig(extraRoots, std::move(alpn), true);
}

// Text without a usable certificate is no error; the system's roots alone then apply.
std::shared_ptr<const TLSClientConfig> TLSClientConfig::FromPEM(std::string_view pemCerts,
                                                                std::vector<std::string> alpn) {
  return clientConfig(pemCertificates(pemCerts), std::move(alpn), true);
}

// Also gives the client a certificate of its own to present when a server asks for one. Bad roots
// are skipped, but a bad chain or key is returned as an error.
Result<std::shared_ptr<const TLSClientConfig>> TLSClientConfig::WithClientCertificate(
    std::string_view pemCerts, std::string_view certChainPEM, std::string_view keyPEM,
    std::vector<std::string> alpn) {
  using R = Result<std::shared_ptr<const TLSClientConfig>>;
  auto cfg = clientConfig(pemCertificates(pemCerts), std::move(alpn), true);
  if (Error err = useKeyPair(cfg->Native(), certChainPEM, keyPEM)) return R{nullptr, err};
  return R{std::move(cfg), {}};
}

// Leaves out the system's roots, so a server must chain to one of the given certificates.
std::shared_ptr<const TLSClientConfig> TLSClientConfig::WithRootsOnly(
    const std::vector<pem::Certificate>& roots, std::vector<std::string> alpn) {
  return clientConfig(roots, std::move(alpn), false);
}

// TLSEngine

TLSEngine::TLSEngine(SSL* ssl, std::shared_ptr<const void> cfg,
                     const std::vector<std::string>* alpn, std::string serverName)
    : ssl_(ssl),
      cfg_(std::move(cfg)),
      alpn_(alpn),
      serverName_(std::move(serverName)),
      callbacks_(std::make_unique<tlsCallbackState>()) {
  // in_ carries ciphertext from the peer and out_ ciphertext for it.
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) Panic("net: BIO_new: " + openSSLReason());
  // An empty input means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  // The SSL takes ownership of both BIOs here. in_ and out_ remain as plain pointers for feeding
  // and draining and must not be freed separately.
  SSL_set_bio(ssl_, in_, out_);
  // Has to be set before the handshake starts, because the callbacks use this pointer without a
  // null check.
  SSL_set_app_data(ssl_, callbacks_.get());
}

// Frees both BIOs along with the SSL. Members are destroyed after this body, so the callback state
// and the config are still there while it runs.
TLSEngine::~TLSEngine() { SSL_free(ssl_); }

std::unique_ptr<TLSEngine> TLSEngine::Server(std::shared_ptr<const TLSServerConfig> cfg) {
  ERR_clear_error();
  SSL* ssl = SSL_new(cfg->Native());
  if (ssl == nullptr) Panic("net: SSL_new: " + openSSLReason());
  SSL_set_accept_state(ssl);
  // Points into the config, which the engine keeps alive. It must be fetched before the move below
  // leaves cfg null.
  const std::vector<std::string>* alpn = &cfg->ALPN();
  // The empty server name marks the engine as the server side; failure, verifyFailure and
  // Handshake test for it.
  return std::unique_ptr<TLSEngine>(new TLSEngine(ssl, std::move(cfg), alpn, ""));
}

std::unique_ptr<TLSEngine> TLSEngine::Client(std::shared_ptr<const TLSClientConfig> cfg,
                                             std::string_view serverName) {
  std::string name = stripBrackets(serverName);
  // Without a name there would be nothing to match the certificate against, and the engine would
  // take itself for a server.
  if (name.empty()) Panic("net: TLS client without a server name");
  ERR_clear_error();
  SSL* ssl = SSL_new(cfg->Native());
  if (ssl == nullptr) Panic("net: SSL_new: " + openSSLReason());
  SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and is not sent as SNI, which
  // carries host names only.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // A wildcard must fill its whole label: "*.example.com" still matches "a.example.com", but
    // "a*.example.com" does not match "ab.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  ERR_clear_error();
  const std::vector<std::string>* alpn = &cfg->ALPN();
  return std::unique_ptr<TLSEngine>(new TLSEngine(ssl, std::move(cfg), alpn, std::move(name)));
}

// Only stores the bytes. Nothing is decrypted and no error of the peer shows until Handshake or
// ReadPlaintext runs.
void TLSEngine::FeedCiphertext(std::span<const char> in) {
  // Memory BIO writes grow the buffer; they fail only when memory runs out.
  size_t done = 0;
  while (done < in.size()) {
    size_t n = 0;
    if (BIO_write_ex(in_, in.data() + done, in.size() - done, &n) != 1) {
      Panic("net: BIO_write: " + openSSLReason());
    }
    done += n;
  }
}

// Words the stored verification result, with the prefix depending on the side. It relies on
// recordNames having run for the mismatch cases.
Error TLSEngine::verifyFailure() const {
  long code = SSL_get_verify_result(ssl_);
  std::string why;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "x509: certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "x509: certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      bool ip = code == X509_V_ERR_IP_ADDRESS_MISMATCH;
      const std::vector<std::string>& names = callbacks_->names;
      // Gives, for example, "x509: certificate is valid for a.example.com, b.example.com, not
      // c.example.com". For an address mismatch the list holds IP addresses only.
      if (!names.empty()) {
        why = "x509: certificate is valid for " + joinProtocols(names) + ", not " + serverName_;
      } else if (ip) {
        why = "x509: cannot validate certificate for " + serverName_ +
              " because it doesn't contain any IP SANs";
      } else {
        why = "x509: certificate is not valid for any names, but wanted to match " + serverName_;
      }
      break;
    }
    default:
      why = std::string("x509: ") + X509_verify_cert_error_string(code);
  }
  return errors::New(std::string(serverName_.empty() ? "tls: failed to verify client certificate: "
                                                     : "tls: failed to verify certificate: ") +
                     why);
}

// Must directly follow the failed SSL call, since SSL_get_error also looks at the thread's error
// queue. Returns an empty error when OpenSSL merely needs more input; anything else is stored in
// err_ and ends the engine's use.
Error TLSEngine::failure(int ret) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return {};
  // The order matters: a refused protocol or certificate also leaves a general OpenSSL error, so
  // the specific causes are tested first.
  if (callbacks_->alpnRefused) {
    err_ = errors::New("tls: client offered no application protocol " + joinProtocols(*alpn_));
  } else if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    err_ = verifyFailure();
  } else if (serverName_.empty() && code == SSL_ERROR_SSL &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    err_ = errors::New("tls: client certificate required");
  } else if (code == SSL_ERROR_SSL) {
    err_ = errors::New("tls: " + openSSLReason());
  } else {
    err_ = errors::New("tls: " + std::string(code == SSL_ERROR_SYSCALL ? "unexpected end of input"
                                                                       : "internal error"));
  }
  ERR_clear_error();
  return err_;
}

// An empty error means either finished or waiting for input, and HandshakeDone tells which. Output
// should be taken even after an error, since it may hold the alert that tells the peer why.
Error TLSEngine::Handshake() {
  if (err_ || handshakeDone_) return err_;
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  if (ret != 1) return failure(ret);
  handshakeDone_ = true;
  // A server may ignore ALPN and OpenSSL still completes the handshake, so a client that named
  // protocols has to check for itself. handshakeDone_ stays true here, but err_ makes
  // HandshakeDone report false.
  if (!serverName_.empty() && !alpn_->empty() && NegotiatedProtocol().empty()) {
    err_ = errors::New("tls: server selected no application protocol");
  }
  return err_;
}

bool TLSEngine::HandshakeDone() const { return handshakeDone_ && !err_; }

std::string TLSEngine::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name is not null-terminated, so the length is needed. The result is empty when no protocol
  // was agreed.
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
}

// Zero bytes without an error mean that more ciphertext is needed. One call returns data from at
// most one record, so callers repeat it until it gives zero: after two records are fed at once,
// two reads return data and the third returns zero.
Result<size_t> TLSEngine::ReadPlaintext(std::span<char> buf) {
  // With an error stored, Handshake returns it at once, so this branch also repeats earlier
  // failures.
  if (!handshakeDone_ || err_) {
    if (Error err = Handshake()) return {0, err};
    if (!handshakeDone_) return {0, {}};
  }
  if (peerClosed_) return {0, ErrEOF()};
  if (buf.empty()) return {0, {}};
  ERR_clear_error();
  size_t n = 0;
  int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (ret == 1) return {n, {}};
  // The peer sent close_notify. This is the sole source of the end-of-stream result, and
  // peerClosed_ makes later reads repeat it.
  if (SSL_get_error(ssl_, ret) == SSL_ERROR_ZERO_RETURN) {
    peerClosed_ = true;
    return {0, ErrEOF()};
  }
  // Under TLS 1.3 a client can finish its handshake before the server has judged its certificate,
  // so a refusal may first appear here.
  return {0, failure(ret)};
}

// Encrypts the data into out_, from where TakeOutput must fetch it. Unlike ReadPlaintext it does
// not drive the handshake. Records hold at most 16384 bytes, so 40000 bytes take at least three.
Error TLSEngine::WritePlaintext(std::span<const char> data) {
  if (err_) return err_;
  if (shutdown_) return ErrClosed();
  if (!handshakeDone_) return errors::New("tls: write before the handshake is complete");
  ERR_clear_error();
  size_t done = 0;
  while (done < data.size()) {
    size_t n = 0;
    int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
    if (ret != 1) {
      if (Error err = failure(ret)) return err;
      // Reached when failure sees only a wish to retry. The caller has no way to learn how much
      // was taken, so it gets an error instead of a silent partial write.
      return errors::New("tls: write could not complete");
    }
    done += n;
  }
  return {};
}

size_t TLSEngine::PendingOutput() const { return BIO_ctrl_pending(out_); }

// Appends to out and keeps its content: with 100 bytes in out and 50 pending, it grows to 150 and
// the read starts at offset 100. A failed read restores the old length and returns 0.
size_t TLSEngine::TakeOutput(std::string& out) {
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return 0;
  size_t old = out.size();
  out.resize(old + pending);
  size_t n = 0;
  if (BIO_read_ex(out_, out.data() + old, pending, &n) != 1) n = 0;
  out.resize(old + n);
  return n;
}

// Queues close_notify in out_, so TakeOutput has to follow. Later writes are refused, while reads
// go on until the peer closes its side.
void TLSEngine::Shutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  // OpenSSL does not allow SSL_shutdown during a handshake or after a fatal error. shutdown_ is
  // set by then, so a repeated call does nothing.
  if (!handshakeDone_ || err_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace quelt::net
