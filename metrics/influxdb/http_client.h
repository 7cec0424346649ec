#pragma once

// The HTTP side of the InfluxDB writer: one POST /write per call, over keep-alive connections
// that libcurl handles keep between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"

struct curl_slist;

namespace quelt::influxdb {

// The failure of one write, found with errors::As. Status is the reply's HTTP status, or 0 when
// no reply came; then the error wraps the url::URLError "Post \"<url>\": <libcurl's text>" and
// has its text. With a reply its text is the reply's body, cut after 512 bytes with "... (N
// bytes)" (N the whole length), or "HTTP <status> <reason>" for an empty body.
//
// Temporary says whether the same write may succeed later: a 5xx or 429 reply, or a connection
// refused, reset or timed out. RetryAfter is the wait the server asked for (its Retry-After
// header, in seconds or as a date), or zero.
//
// Kind tells the three apart: kReply (a status came), kTransport (no answer: refused, reset,
// timed out, cancelled), and kTLS: the TLS handshake failed for a reason that no retry mends, so
// that nothing of the request reached the server (the server's certificate not trusted, not
// valid, or not for the server's name; our client certificate refused; no protocol version or
// suite in common; a server that does not speak TLS). A kTLS error is never temporary, and its
// text reads "Post \"<url>\": TLS handshake refused: <libcurl's text>[ (certificate verify
// result: <OpenSSL's text>)]".
class WriteError final : public ErrorImpl {
 public:
  enum class Kind { kReply, kTransport, kTLS };

  WriteError(long status, std::string text, Duration retryAfter, bool temporary, Error cause = {},
             Kind kind = Kind::kReply)
      : status_(status),
        text_(std::move(text)),
        retryAfter_(retryAfter),
        temporary_(temporary),
        cause_(std::move(cause)),
        kind_(status == 0 && kind == Kind::kReply ? Kind::kTransport : kind) {}

  Kind kind() const { return kind_; }
  long Status() const { return status_; }
  Duration RetryAfter() const { return retryAfter_; }
  bool Temporary() const { return temporary_; }
  // For a 400 "partial write" answer whose text names how many points InfluxDB dropped
  // ("... dropped=N"): N, the others of the request stored. -1 otherwise.
  int64_t PartialDropped() const;
  // Whether InfluxDB refused the request for the content of some of its lines (a 400 for a
  // field type conflict, an unparsable line, or a partial write): the other lines may be
  // written on their own.
  bool RefusedContent() const;

  std::string Message() const override { return cause_ ? cause_.Message() : text_; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*influxdb.WriteError"; }

 private:
  const long status_;
  const std::string text_;
  const Duration retryAfter_;
  const bool temporary_;
  const Error cause_;
  const Kind kind_;
};

// The longest part of a reply's body that a WriteError keeps.
inline constexpr size_t kMaxErrorBody = 512;

// body as a gzip stream (at the writer's fast level) into out, replacing what it held; false
// when zlib fails.
bool gzipInto(std::string& out, std::string_view body);

// The TLS of an HTTPS client, PEM text. Each Source names where its part came from (a file), for
// the errors of TLSHolder; empty, "the CA certificates", "the client certificate" and "the
// client key" stand in.
struct TLSConfig {
  // The authorities the server's certificate must be issued by; none: the system's trust store.
  std::optional<std::string> ca = std::nullopt;
  // The client certificate chain (leaf first) and its private key, presented to a server that
  // asks for one: both or neither (a part with a source is there, even when empty).
  std::string cert = {};
  std::string key = {};
  std::string caSource = {};
  std::string certSource = {};
  std::string keySource = {};
};

// The TLS configuration that HTTPS clients use, checked, and replaced for all of them at once by
// Reload. Connections made after a Reload returns use the new configuration; connections kept
// open from before are closed when their handle is next taken or given back. Safe from any
// thread. The key's text is wiped when the configuration holding it goes.
class TLSHolder {
 public:
  // Checks config: the authorities hold at least one certificate and every certificate block
  // parses; a client certificate comes with its key, which parses (PKCS#1, PKCS#8 or SEC 1) and
  // matches the leaf. Errors name the part: "<caSource>: no certificate found", "<certSource>:
  // x509: malformed certificate: ...", "<keySource>: no private key found", "<keySource>: the
  // private key does not match the certificate of <certSource>", "<certSource>: a client
  // certificate needs its key" (and the converse).
  static Result<std::shared_ptr<TLSHolder>> New(TLSConfig config);

  TLSHolder(const TLSHolder&) = delete;
  TLSHolder& operator=(const TLSHolder&) = delete;

  // New's checks; on success the configuration in use, else the one before stays and the error
  // is returned.
  Error Reload(TLSConfig config);

  struct Current {
    std::shared_ptr<const TLSConfig> config;
    uint64_t generation = 0;  // grows with every successful Reload
  };
  Current current() const;

 private:
  explicit TLSHolder(TLSConfig config);

  mutable Mutex m_;
  std::shared_ptr<const TLSConfig> config_ QUELT_GUARDED_BY(m_);
  uint64_t generation_ QUELT_GUARDED_BY(m_) = 0;
};

struct httpConfig {
  std::string baseURL;  // "http://host:port" or "https://host:port", parsed as a URL
  // HTTPS's configuration, needed by (and only by) an https base address.
  std::shared_ptr<TLSHolder> tls;
  std::string database;
  std::string username;  // Basic authorization only when not empty
  std::string password;
  std::string userAgent;  // empty: "InfluxDBClient"
  Duration timeout;       // for a request as a whole; zero or less: none
  bool gzip = false;      // bodies sent with Content-Encoding: gzip
};

// The write client of one server and database. Write may be called from any number of threads
// at once: each call takes a pooled libcurl handle (a new one when all are busy), so parallel
// writes use parallel connections and sequential ones reuse a connection. No proxy is used,
// whatever the environment says, and no redirect is followed.
//
// Over HTTPS: TLS 1.2 at least (1.2 with ECDHE key exchange and AEAD suites only), the server's
// certificate verified against the configured authorities and the server's name (the address's
// host: a DNS name, or an IP address matched against the certificate's IP addresses), always.
class httpClient {
 public:
  // A base address that does not parse gives the URL error; one of another scheme than http
  // and https "unsupported scheme <scheme>", and an https address without a TLS configuration
  // (or an http one with) "https needs a TLS configuration" ("TLS needs an https address").
  static Result<std::unique_ptr<httpClient>> New(httpConfig config);

  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;
  ~httpClient();

  // Posts the body (line protocol), gzipped when the configuration says so. Status 204 or 200
  // succeeds; anything else is a WriteError. The request also ends when ctx is done (within
  // about a second of a cancellation, at the deadline itself), with a WriteError of status 0,
  // not temporary, whose text is "Post \"<url>\": <ctx's error>"; a ctx done before the start
  // sends nothing.
  Error Write(const Context& ctx, std::string_view body);

  // The answer to a GET of the server (not the database's write address).
  struct GetReply {
    long status = 0;
    std::string version;  // the X-Influxdb-Version header
    std::string body;     // at most kMaxGetBody bytes
  };
  static constexpr size_t kMaxGetBody = 1 << 20;
  // GETs target ("/ping", "/query?q=..."), with the credentials, on a connection of its own,
  // bounded by the configured timeout and ctx. A transport failure is a WriteError of status 0
  // as Write gives; any status is a reply.
  Result<GetReply> Get(const Context& ctx, std::string_view target);
  // Releases the idle connections. Writes still running finish; their handles are released as
  // they return. Later writes fail.
  void Close();

  // The address every write posts to, with its query.
  const std::string& writeURL() const { return url_; }
  // The server's address: "https://host:port".
  const std::string& serverURL() const { return base_; }

 private:
  struct handle;
  // base is the server's address with its path, without a trailing '/'.
  httpClient(httpConfig config, std::string base);
  std::unique_ptr<handle> acquire();
  void release(std::unique_ptr<handle> h);
  // The options of every request, TLS's included, on a new handle.
  void setCommonOptions(handle& h) const;
  // Whether h was set up with the TLS configuration in use now (always without TLS).
  bool current(const handle& h) const;

  const httpConfig config_;
  const std::string base_;
  const std::string url_;
  curl_slist* headers_ = nullptr;  // constant after construction

  Mutex m_;
  std::vector<std::unique_ptr<handle>> idle_ QUELT_GUARDED_BY(m_);
  bool closed_ QUELT_GUARDED_BY(m_) = false;
};

}  // namespace quelt::influxdb
