#pragma once

// TLS over any Conn, on OpenSSL 3: immutable server and client configurations, an engine that
// does no I/O of its own (memory BIOs: the owner moves ciphertext between it and the wire), and
// blocking Conn adapters built on the engine.
//
// TLS 1.2 is the minimum version, with ECDHE key exchange and AEAD suites only (AES-GCM and
// ChaCha20-Poly1305); TLS 1.3 with OpenSSL's suites. ALPN is required by default: a server selects
// "h2" and refuses a client that does not offer it; a client offers "h2" and fails the handshake
// when the server does not select it.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"
#include "platform/pem/x509.h"

namespace quelt::net {

struct tlsCallbackState;

// The application protocols a side offers or accepts, most preferred first. Empty: no ALPN
// (nothing is offered or required).
inline const std::vector<std::string>& DefaultALPN() {
  static const auto* const kProtocols = new std::vector<std::string>{"h2"};
  return *kProtocols;
}

// A server's certificate and key with its TLS settings. Immutable and safe to share between
// threads and connections.
class TLSServerConfig {
 public:
  // From a PEM certificate chain (leaf first; blocks of other types are skipped) and the leaf's
  // PEM private key (PKCS#1, PKCS#8 or SEC 1; blocks of other types are skipped). Errors carry
  // OpenSSL's reason: "tls: failed to find any PEM data in certificate input",
  // "tls: failed to find any PEM data in key input", "tls: private key does not match public
  // key: <reason>", "tls: <reason>" for a malformed block.
  //
  // With clientCAsPEM empty, client certificates are not requested. Otherwise every handshake
  // requires a client certificate issued by one of the CERTIFICATE blocks of clientCAsPEM (other
  // blocks and text are skipped; "tls: failed to find any certificate in client authority
  // input" when none parses). A server engine then fails a client without a certificate with
  // "tls: client certificate required" and one from another authority with "tls: failed to
  // verify client certificate: x509: certificate signed by unknown authority".
  static Result<std::shared_ptr<const TLSServerConfig>> New(
      std::string_view certChainPEM, std::string_view keyPEM,
      std::vector<std::string> alpn = DefaultALPN(), std::string_view clientCAsPEM = {});

  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  const std::vector<std::string>& ALPN() const { return alpn_; }
  // Whether handshakes require a client certificate.
  bool RequiresClientCertificate() const { return clientAuth_; }
  // The OpenSSL context, owned by the config. Do not modify it.
  SSL_CTX* Native() const { return ctx_; }

  // For New.
  TLSServerConfig(SSL_CTX* ctx, std::vector<std::string> alpn);

 private:
  SSL_CTX* const ctx_;
  const std::vector<std::string> alpn_;
  const std::string alpnWire_;  // alpn_ in the TLS wire form, for the selection callback
  bool clientAuth_ = false;     // set by New only
};

// The roots a client trusts and its TLS settings. Immutable and safe to share between threads
// and connections; the server name to verify is given per connection.
class TLSClientConfig {
 public:
  // Trusts the system's certificate authorities (none when they cannot be loaded) plus the given
  // certificates. Never fails (a failure to allocate OpenSSL's context panics).
  static std::shared_ptr<const TLSClientConfig> New(
      const std::vector<pem::Certificate>& extraRoots = {},
      std::vector<std::string> alpn = DefaultALPN());
  // As New, with the roots taken from every CERTIFICATE block of pemCerts that parses; other
  // blocks and text are skipped.
  static std::shared_ptr<const TLSClientConfig> FromPEM(
      std::string_view pemCerts, std::vector<std::string> alpn = DefaultALPN());
  // As FromPEM, and presents the certificate chain certChainPEM (leaf first) with the leaf's
  // private key keyPEM to a server that asks for a client certificate. A pair that does not
  // load fails with the errors of TLSServerConfig::New.
  static Result<std::shared_ptr<const TLSClientConfig>> WithClientCertificate(
      std::string_view pemCerts, std::string_view certChainPEM, std::string_view keyPEM,
      std::vector<std::string> alpn = DefaultALPN());
  // Trusts only the given certificates, not the system's (tests).
  static std::shared_ptr<const TLSClientConfig> WithRootsOnly(
      const std::vector<pem::Certificate>& roots, std::vector<std::string> alpn = DefaultALPN());

  ~TLSClientConfig();
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;

  const std::vector<std::string>& ALPN() const { return alpn_; }
  // The OpenSSL context, owned by the config. Do not modify it.
  SSL_CTX* Native() const { return ctx_; }

  // For the factories.
  TLSClientConfig(SSL_CTX* ctx, std::vector<std::string> alpn);

 private:
  SSL_CTX* const ctx_;
  const std::vector<std::string> alpn_;
};

// One side of one TLS connection with no I/O of its own: ciphertext from the peer is fed in,
// ciphertext for the peer is taken out, plaintext goes through ReadPlaintext and
// WritePlaintext. No call blocks or touches a socket.
//
// Not thread-safe: the owner serialises every call (typically under its connection's lock, with
// the socket reads and writes done outside it). After ANY call, ciphertext may be waiting in
// PendingOutput (handshake messages, alerts, session tickets, close_notify): the owner must
// send it.
//
// Errors are sticky: once the handshake or a record fails, every later call returns the same
// error (after which PendingOutput may still hold an alert worth sending).
class TLSEngine {
 public:
  // A server side for cfg.
  static std::unique_ptr<TLSEngine> Server(std::shared_ptr<const TLSServerConfig> cfg);
  // A client side for cfg that verifies the server's certificate for serverName: a DNS name
  // (also sent as SNI) or an IP literal (matched against the certificate's IP addresses). An
  // empty serverName is a programmer error (panics).
  static std::unique_ptr<TLSEngine> Client(std::shared_ptr<const TLSClientConfig> cfg,
                                           std::string_view serverName);

  ~TLSEngine();
  TLSEngine(const TLSEngine&) = delete;
  TLSEngine& operator=(const TLSEngine&) = delete;

  // Takes ciphertext received from the peer (all of it; nothing is lost).
  void FeedCiphertext(std::span<const char> in);

  // Advances the handshake with the ciphertext fed so far. Null when the handshake is done or
  // needs more input (see HandshakeDone); an error when it failed: "tls: failed to verify
  // certificate: x509: certificate signed by unknown authority", "... x509: certificate is
  // valid for a, b, not c", "tls: client offered no application protocol h2" (a server refusing a
  // client), "tls: server selected no application protocol" (a client), "tls: tlsv1 alert no
  // application protocol", "tls: <OpenSSL reason>".
  Error Handshake();
  bool HandshakeDone() const;
  // The protocol ALPN selected ("h2"), empty before the handshake is done or without ALPN.
  std::string NegotiatedProtocol() const;

  // Decrypts into buf what the ciphertext fed so far holds (running the handshake first if it is
  // not done). {0, null}: nothing available yet, feed more. ErrEOF(): the peer sent close_notify
  // and all data before it was returned. Other errors: a bad record or a failed handshake.
  Result<size_t> ReadPlaintext(std::span<char> buf);

  // Encrypts all of data into PendingOutput. The handshake must be done (an error otherwise);
  // after Shutdown, fails with ErrClosed().
  Error WritePlaintext(std::span<const char> data);

  // The ciphertext waiting to be sent, in bytes.
  size_t PendingOutput() const;
  // Moves all waiting ciphertext to the end of out; returns how many bytes were moved.
  size_t TakeOutput(std::string& out);

  // Queues a close_notify alert (once); later writes fail with ErrClosed().
  void Shutdown();

  // The OpenSSL connection (tests and diagnostics).
  SSL* Native() const { return ssl_; }

 private:
  TLSEngine(SSL* ssl, std::shared_ptr<const void> cfg, const std::vector<std::string>* alpn,
            std::string serverName);
  Error failure(int ret);
  Error verifyFailure() const;

  SSL* const ssl_;
  BIO* in_ = nullptr;   // the peer's ciphertext, read by OpenSSL; owned by ssl_
  BIO* out_ = nullptr;  // ciphertext for the peer, written by OpenSSL; owned by ssl_
  const std::shared_ptr<const void> cfg_;       // keeps the configuration (and its ALPN) alive
  const std::vector<std::string>* const alpn_;  // the configuration's
  const std::string serverName_;                // a client's; empty for a server
  Error err_;
  // What OpenSSL's callbacks report, through the SSL's app data.
  const std::unique_ptr<tlsCallbackState> callbacks_;
  bool handshakeDone_ = false;
  bool shutdown_ = false;
  bool peerClosed_ = false;
};

// A Conn that runs TLS over another Conn (TCP, a WebSocket adapter, ...), which it owns and
// closes.
//
// Thread safety: as Conn; one Read and one Write may run at once. The engine is used under a
// mutex that is never held during I/O on the inner connection. The handshake runs on the first
// Read or Write or an explicit Handshake; deadlines apply to the inner connection and so bound
// the handshake as well.
class TLSConn : public Conn {
 public:
  // Runs the handshake now, bounded by ctx as well as by the connection's deadlines. Null when
  // done (at once if it was done before); the handshake's error otherwise, which every later
  // call repeats.
  virtual Error Handshake(const Context& ctx = Context()) = 0;
  // The protocol ALPN selected, empty before the handshake.
  virtual std::string NegotiatedProtocol() const = 0;
};

// Optional capability of a TLS connection made by TLSServer or TLSClient (probed with
// dynamic_cast): an event loop may run its TLS itself, with the engine, over the socket of the
// connection below (net::socketLender), instead of calling Read and Write. It is not a
// socketLender itself, so that nothing that knows no TLS takes its socket.
class tlsLender {
 public:
  virtual ~tlsLender() = default;
  struct Lent {
    int fd = -1;
    std::unique_ptr<TLSEngine> engine;
  };
  // The socket of the connection below and the engine, until ReturnTLS; {-1, null} when they
  // cannot be lent (the connection was read, written, shaken hands on or closed, or the one
  // below lends no socket). While lent, Read, Write and Handshake must not be called; Close and
  // the rest work as socketLender says. Once per connection.
  virtual Lent LendTLS() = 0;
  // Ends the loan: the engine comes back (null when the loop lost it: later calls fail with
  // ErrClosed()), and Read and Write go on from its state; the socket goes back below.
  virtual void ReturnTLS(std::unique_ptr<TLSEngine> engine) = 0;
  // The ciphertext the loop read, for the connection below (socketLender::Received).
  virtual Result<size_t> Received(std::span<const char> bytes) = 0;
};

// Server and client sides over conn. They never fail: a handshake error is reported by the
// first call that needs the handshake. Close of the result sends close_notify (when the
// handshake was done, without waiting longer than the write deadline) and closes conn.
std::shared_ptr<TLSConn> TLSServer(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<const TLSServerConfig> cfg);
std::shared_ptr<TLSConn> TLSClient(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<const TLSClientConfig> cfg,
                                   std::string_view serverName);

}  // namespace quelt::net
