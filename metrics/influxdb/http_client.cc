/*
 * Posts line protocol to an InfluxDB server's /write through libcurl and sends GET requests to the
 * same base address. Write borrows a handle from the idle list or sets up a new one, gzips the
 * body if configured, runs the transfer, turns a failure into an error with a kind and a temporary
 * flag, and puts the handle back. The idle list and the closed flag are shared between threads
 * under m_, while a borrowed handle belongs to one request. A TLSHolder pairs its configuration
 * with a generation number, and a handle set up under an earlier generation is dropped instead of
 * reused.
 */
#include "metrics/influxdb/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/pem/pem.h"
#include "platform/pem/x509.h"
#include "platform/url/url.h"

namespace quelt::influxdb {
namespace {

// libcurl's global setup has to come before the first easy handle. httpClient::New calls this each
// time, and call_once makes clients created at the same moment wait for a single run.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Query escaping as in a form: unreserved bytes stay, a space becomes "+", others %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char would give a negative index into kHex. The UTF-8 bytes C3 A9
  // become "%C3%A9": 0xC3 >> 4 is 12, "C", and 0xC3 & 15 is 3.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Gzip of text like line protocol: the fastest level keeps most of the gain (measured in
// bench/influxdb_bench.cc) at a fraction of the default level's time.
constexpr int kGzipLevel = 1;

// What a reply tells besides its status: the reason phrase, Retry-After, and the body up to
// kMaxErrorBody bytes (its whole length counted).
struct reply {
  std::string reason;
  std::string retryAfter;
  std::string body;
  // Counts the bytes not kept as well, so a length above body.size() tells statusError that the
  // text was cut.
  size_t bodyLength = 0;

  // Handles are reused, so a reason or Retry-After left behind would be credited to the next
  // reply.
  void clear() {
    reason.clear();
    retryAfter.clear();
    body.clear();
    bodyLength = 0;
  }
};

// The end also loses CR and LF, because libcurl passes header lines with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only s is folded, so prefix must be given in lower case: "Retry-After: 5" matches
// "retry-after:".
bool startsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// No exception may leave a libcurl callback: a failure to store ends the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* userdata) {
  try {
    auto* r = static_cast<reply*>(userdata);
    const size_t len = size * n;
    if (r->body.size() < kMaxErrorBody) {
      r->body.append(data, std::min(len, kMaxErrorBody - r->body.size()));
    }
    r->bodyLength += len;
    // The full length is returned even when part of it was not stored; any other count makes
    // libcurl abort the transfer.
    return len;
  } catch (...) {
    return 0;
  }
}

size_t collectHeader(char* data, size_t size, size_t n, void* userdata) {
  try {
    auto* r = static_cast<reply*>(userdata);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a status line starts a new reply
      r->clear();
      std::string_view rest = line;
      // "HTTP/1.1 400 Bad Request" shrinks to "400 Bad Request", then to "Bad Request". A line
      // without a reason phrase runs out of spaces and leaves the reason empty.
      for (int field = 0; field < 2; ++field) {  // skip the version and the status
        const size_t sp = rest.find(' ');
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      r->reason = std::string(trim(rest));
    } else if (startsWithFolded(line, "retry-after:")) {
      r->retryAfter = std::string(trim(line.substr(12)));
    }
    return size * n;
  } catch (...) {
    return 0;
  }
}

// libcurl's progress callback, called at least once a second: a non-zero return ends the
// transfer once the context is done.
int checkContext(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Write sets the data to null between requests, and null lets the transfer go on. A non-zero
  // return makes curl_easy_perform fail, after which Write and Get report the context's own error.
  return ctx != nullptr && static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// libcurl reads 0 as no limit, so a zero or negative duration means unlimited and a positive one
// is rounded up: 1ns gives 1 and 1.5ms gives 2. Rounding down would turn the shortest limits into
// none.
long timeoutMillis(Duration d) {
  if (d <= Duration()) return 0;
  const int64_t ms = (d.Nanoseconds() + 999999) / 1000000;  // never below 1ms
  return static_cast<long>(std::min<int64_t>(ms, std::numeric_limits<long>::max()));
}

// A request's own time limit, shortened to the context's deadline.
Duration requestTimeout(const Context& ctx, Duration timeout) {
  // A deadline already passed still leaves one millisecond, since zero would mean no limit further
  // on. With a timeout of 10s and 3s left the result is 3s; with no timeout of its own the request
  // also gets 3s.
  if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
    const Duration left =
        std::max(SubSteady(*deadline, ctx.DeadlineClock().SteadyNow()), kMillisecond);
    if (timeout <= Duration() || left < timeout) timeout = left;
  }
  return timeout;
}

// A request that failed before any answer: "<Method> \"<address>\": <cause>".
Error transportError(std::string_view method, const std::string& address, Error cause,
                     bool temporary, WriteError::Kind kind = WriteError::Kind::kTransport) {
  // The URLError serves twice: its message becomes the WriteError's text, and the error itself is
  // handed over as the cause. Status 0 marks a failure that carries no HTTP status.
  Error u = errors::Make<url::URLError>(std::string(method), address, std::move(cause));
  return errors::Make<WriteError>(0, u.Message(), Duration(), temporary, u, kind);
}

// The server's address with its path, without a trailing '/'.
Result<std::string> baseAddress(const httpConfig& config) {
  // Scheme and TLS configuration must agree both ways, because setCommonOptions picks the allowed
  // protocol from config_.tls alone. Trailing slashes go because callers append paths that start
  // with one: a path of "/influx//" becomes "/influx", and "/" becomes empty.
  auto [uri, err] = url::ParseRequestURI(config.baseURL);
  if (err) return {{}, err};
  if (uri.Scheme != "http" && uri.Scheme != "https") {
    return {{}, Errorf("unsupported scheme %s", uri.Scheme)};
  }
  if (uri.Scheme == "https" && !config.tls) {
    return {{}, errors::New("https needs a TLS configuration")};
  }
  if (uri.Scheme == "http" && config.tls) return {{}, errors::New("TLS needs an https address")};
  std::string path = uri.EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {uri.Scheme + "://" + uri.Host + path, {}};
}

// TLS 1.2's suites: ECDHE key exchange and AEAD ciphers only, as the daemon's own doors (TLS 1.3
// has nothing else).
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Whether a failed handshake's text tells of a refusal rather than of a connection that broke:
// the peer's alert about a certificate or the protocol, or the connection that never was TLS.
bool tlsRefusal(std::string_view text) {
  // Text that matches none of these counts as a refusal, so an unfamiliar handshake error is
  // classed as kTLS and not reported as temporary.
  for (std::string_view broke : {"reset by peer", "SSL_ERROR_SYSCALL", "unexpected eof",
                                 "Connection timed out", "Broken pipe"}) {
    if (text.find(broke) != std::string_view::npos) return false;
  }
  return true;
}

// The default is the reverse of tlsRefusal's: text that is not recognized stays an ordinary
// transport failure. Both the word "alert" and one of the causes are needed, so "alert certificate
// required" matches and "Connection reset by peer" does not.
bool certificateAlert(std::string_view text) {
  if (text.find("alert") == std::string_view::npos) return false;
  for (std::string_view what : {"certificate", "unknown ca", "access denied", "handshake failure",
                                "protocol version", "insufficient security"}) {
    if (text.find(what) != std::string_view::npos) return true;
  }
  return false;
}

// The kind of a transfer's failure that came before any reply.
WriteError::Kind failureKind(CURLcode code, std::string_view text) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      // These codes name a TLS cause by themselves, so the text is not consulted.
      return WriteError::Kind::kTLS;
    case CURLE_SSL_CONNECT_ERROR:
      return tlsRefusal(text) ? WriteError::Kind::kTLS : WriteError::Kind::kTransport;
    // Under TLS 1.3 a server refuses a client certificate after the client's side of the
    // handshake is done: the alert is what the first read or write gets.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return certificateAlert(text) ? WriteError::Kind::kTLS : WriteError::Kind::kTransport;
    default:
      return WriteError::Kind::kTransport;
  }
}

// The text of a failed transfer: libcurl's, and for a refused handshake the certificate
// verification's result when libcurl's text does not hold it.
std::string failureText(CURL* e, CURLcode code, const char* errbuf, WriteError::Kind kind) {
  // The buffer is empty before the transfer, and libcurl does not fill it for every failure; the
  // code's generic text then stands in.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (kind != WriteError::Kind::kTLS) return text;
  text = "TLS handshake refused: " + text;
  long verify = X509_V_OK;
  if (curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != X509_V_OK) {
    const std::string why = X509_verify_cert_error_string(verify);
    if (text.find(why) == std::string::npos) text += " (certificate verify result: " + why + ")";
  }
  return text;
}

// Names a part of the TLS configuration in error messages, with a general name when no source was
// given.
std::string sourceOr(const std::string& source, const char* fallback) {
  return source.empty() ? fallback : source;
}

// The certificates of PEM text (every CERTIFICATE block, in order; other blocks skipped).
Result<std::vector<pem::Certificate>> certificates(std::string_view text) {
  // Text without any certificate gives an empty list and no error, so callers check for emptiness
  // themselves.
  std::vector<pem::Certificate> out;
  for (;;) {
    pem::DecodeResult d = pem::Decode(text);
    if (!d.block) return {std::move(out), {}};
    text = d.rest;
    if (d.block->type != "CERTIFICATE") continue;
    auto [c, err] = pem::ParseCertificate(d.block->bytes);
    if (err) return {{}, err};
    out.push_back(std::move(c));
  }
}

// Runs before a configuration is taken into use, both in TLSHolder::New and in Reload, so that bad
// PEM shows up there with its source named and not in a later handshake.
Error checkTLS(const TLSConfig& c) {
  const std::string ca = sourceOr(c.caSource, "the CA certificates");
  const std::string cert = sourceOr(c.certSource, "the client certificate");
  const std::string key = sourceOr(c.keySource, "the client key");
  // Authorities that are set but hold no certificate are an error, not a fallback to the system's.
  if (c.ca) {
    auto [roots, err] = certificates(*c.ca);
    if (err) return Errorf("%s: %w", ca, err);
    if (roots.empty()) return Errorf("%s: no certificate found", ca);
  }
  // A part named by its source is there, however empty.
  const bool hasCert = !c.cert.empty() || !c.certSource.empty();
  const bool hasKey = !c.key.empty() || !c.keySource.empty();
  if (hasCert != hasKey) {
    return hasKey ? Errorf("%s: a client key needs its certificate", key)
                  : Errorf("%s: a client certificate needs its key", cert);
  }
  // Here both parts are present or both are missing, so testing one is enough. Having neither is
  // valid and means no client certificate.
  if (!hasCert) return {};
  auto [chain, err] = certificates(c.cert);
  if (err) return Errorf("%s: %w", cert, err);
  if (chain.empty()) return Errorf("%s: no certificate found", cert);
  std::string_view text = c.key;
  // Blocks of other types, such as "EC PARAMETERS", are passed over. The first private key block
  // decides the result; later ones are not tried.
  for (;;) {
    pem::DecodeResult d = pem::Decode(text);
    if (!d.block) return Errorf("%s: no private key found", key);
    text = d.rest;
    if (!d.block->type.ends_with("PRIVATE KEY")) continue;
    auto [k, kerr] = pem::ParsePrivateKey(d.block->bytes);
    // Wiped before the parse error is looked at, so the decoded key is cleared on both paths.
    OPENSSL_cleanse(d.block->bytes.data(), d.block->bytes.size());
    if (kerr) return Errorf("%s: %w", key, kerr);
    // The key is compared with the first certificate, so the client's own certificate must come
    // before its intermediates.
    if (!pem::KeyMatchesCertificate(chain.front(), k)) {
      return Errorf("%s: the private key does not match the certificate of %s", key, cert);
    }
    return {};
  }
}

// A configuration whose key text is wiped when it goes.
std::shared_ptr<const TLSConfig> keep(TLSConfig config) {
  // The deleter runs when the last holder lets go. A configuration replaced by Reload therefore
  // lives until a handle setup still reading it has finished, and is wiped then.
  return std::shared_ptr<const TLSConfig>(new TLSConfig(std::move(config)), [](TLSConfig* c) {
    OPENSSL_cleanse(c->key.data(), c->key.capacity());
    delete c;
  });
}

// CURL_BLOB_COPY makes libcurl take its own copy, so the blob structs and the configuration may go
// away once the option is set.
curl_blob blobOf(const std::string& s) {
  return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY};
}

// HTTPS's options: the version and suites, verification of the certificate and of the name,
// the authorities (instead of the system's when given) and the client certificate.
void setTLSOptions(CURL* e, const TLSConfig& c) {
  // This value is a minimum: TLS 1.2 or later.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTLS12Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (c.ca) {
    curl_blob ca = blobOf(*c.ca);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    // Clears libcurl's built-in bundle and directory, which could otherwise bring the system's
    // authorities in beside the given ones.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // checkTLS has already made sure that a certificate comes with a matching key, so both are set
  // together.
  if (!c.cert.empty()) {
    curl_blob cert = blobOf(c.cert), key = blobOf(c.key);
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// The wait a Retry-After value asks for: delta-seconds or an HTTP date; zero when absent, in the
// past or unreadable.
Duration retryAfter(const std::string& value) {
  if (value.empty()) return {};
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits are at most 999999999 seconds, about 10^18 nanoseconds, which still fits 64
    // bits. The limit also keeps stoll from throwing.
    if (value.size() > 9) return {};  // longer than any wait worth keeping
    return std::stoll(value) * kSecond;
  }
  const time_t at = curl_getdate(value.c_str(), nullptr);
  // A date is measured against this machine's clock, so a difference from the server's clock
  // lengthens or shortens the wait.
  const time_t now = std::time(nullptr);
  if (at == -1 || at <= now) return {};
  return static_cast<int64_t>(at - now) * kSecond;
}

bool temporaryTransport(CURLcode code, WriteError::Kind kind) {
  // The kind must be tested first: the handshake, send and receive codes below can also stand for
  // a TLS refusal, which is not temporary.
  if (kind == WriteError::Kind::kTLS) return false;
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:  // the connection broke during the handshake
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives -1 unless the reply is a 400 for a partial write with a readable count. The last
// "dropped=" is used, so text ending in "dropped=3" gives 3. Reading stops after 18 digits, which
// keeps n within int64_t.
int64_t WriteError::PartialDropped() const {
  if (status_ != 400 || text_.find("partial write") == std::string::npos) return -1;
  const size_t at = text_.rfind("dropped=");
  if (at == std::string::npos) return -1;
  int64_t n = 0;
  size_t i = at + 8;
  const size_t start = i;
  for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9' && i - start < 18; ++i) {
    n = n * 10 + (text_[i] - '0');
  }
  return i == start ? -1 : n;
}

// Tells a 400 caused by the points themselves from other 400 replies, by the server's wording. A
// partial write counts too, so true does not mean that no point was stored.
bool WriteError::RefusedContent() const {
  return status_ == 400 && (text_.find("field type conflict") != std::string::npos ||
                            text_.find("unable to parse") != std::string::npos ||
                            text_.find("partial write") != std::string::npos);
}

namespace {

Error statusError(long status, const reply& r) {
  std::string text;
  // Without a body the status line has to serve, as in "HTTP 503 Service Unavailable".
  if (r.bodyLength == 0) {
    text = "HTTP " + std::to_string(status);
    if (!r.reason.empty()) text += " " + r.reason;
  } else {
    text = r.body;
    if (r.bodyLength > r.body.size()) {
      text += "... (" + std::to_string(r.bodyLength) + " bytes)";
    }
  }
  // Server errors and 429 (too many requests) may pass with time; other statuses, such as 400 or
  // 401, are reported as lasting.
  const bool temporary = status >= 500 || status == 429;
  return errors::Make<WriteError>(status, std::move(text), retryAfter(r.retryAfter), temporary);
}

}  // namespace

// Replaces the contents of out. An empty body still produces a complete gzip stream, so the result
// is not empty.
bool gzipInto(std::string& out, std::string_view body) {
  z_stream z{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound gives the worst case for this stream, so a single deflate call with Z_FINISH can
  // complete and no output loop is needed.
  out.resize(deflateBound(&z, body.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Takes the configuration unchecked; New runs checkTLS before coming here.
TLSHolder::TLSHolder(TLSConfig config) : config_(keep(std::move(config))) {}

Result<std::shared_ptr<TLSHolder>> TLSHolder::New(TLSConfig config) {
  if (Error err = checkTLS(config)) {
    // The key has not reached keep and its wiping deleter yet, so the failure path clears it
    // itself.
    OPENSSL_cleanse(config.key.data(), config.key.capacity());
    return {nullptr, err};
  }
  return {std::shared_ptr<TLSHolder>(new TLSHolder(std::move(config))), {}};
}

// A configuration that fails the check changes nothing: the current one stays in force under the
// same generation.
Error TLSHolder::Reload(TLSConfig config) {
  if (Error err = checkTLS(config)) {
    OPENSSL_cleanse(config.key.data(), config.key.capacity());
    return err;
  }
  // Declared before the lock, so it is destroyed after the unlock. After the swap it holds the old
  // configuration, whose wiping then happens outside the lock.
  std::shared_ptr<const TLSConfig> fresh = keep(std::move(config));
  MutexLock lock(m_);
  config_.swap(fresh);
  // Raised under the same lock as the swap, so current() cannot pair a new configuration with an
  // old number.
  ++generation_;
  return {};
}

// The returned pointer keeps its configuration alive after the unlock, even if a Reload replaces
// it meanwhile.
TLSHolder::Current TLSHolder::current() const {
  MutexLock lock(m_);
  return {config_, generation_};
}

// An easy handle together with the buffers its options point to. libcurl keeps the addresses of
// errbuf and answer, so a handle must not be copied or moved; passing on the unique_ptr leaves
// them in place.
struct httpClient::handle {
  CURL* easy = nullptr;
  uint64_t tlsGeneration = 0;  // of the TLS configuration the handle was set up with
  char errbuf[CURL_ERROR_SIZE] = {};
  reply answer;
  // Kept between requests for its capacity; during a gzipped write libcurl reads the body straight
  // from it.
  std::string gzipped;

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Result<std::unique_ptr<httpClient>> httpClient::New(httpConfig config) {
  auto [base, err] = baseAddress(config);
  if (err) return {nullptr, err};
  globalInit();
  return {std::unique_ptr<httpClient>(new httpClient(std::move(config), std::move(base))), {}};
}

// The later initializers read config_ and base_ because the parameters have been moved from. Those
// two members must therefore stay declared before url_. A database called "my db" appears as
// "db=my+db".
httpClient::httpClient(httpConfig config, std::string base)
    : config_(std::move(config)),
      base_(std::move(base)),
      url_(base_ + "/write?consistency=&db=" + queryEscape(config_.database) +
           "&precision=ns&rp=") {
  // "Name;" sends the header with an empty value, "Name:" removes one libcurl would add.
  headers_ = curl_slist_append(headers_, "Content-Type;");
  // For larger bodies libcurl would otherwise send "Expect: 100-continue" and hold the body back
  // while waiting for the server's go-ahead.
  headers_ = curl_slist_append(headers_, "Expect:");
  headers_ = curl_slist_append(headers_, "Accept:");
  if (config_.gzip) headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
}

// Close comes first because idle handles still point to headers_. No request may be running by
// now, since it would use the list as well.
httpClient::~httpClient() {
  Close();
  curl_slist_free_all(headers_);
}

// The options every request sets: protocols, HTTP/1.1, the user agent, no proxy, no signals, the
// error buffer, the context check (its data set per request), Basic authorization, TLS.
void httpClient::setCommonOptions(handle& h) const {
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, config_.tls ? "https" : "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT,
                   config_.userAgent.empty() ? "InfluxDBClient" : config_.userAgent.c_str());
  // The empty string also overrides proxies named in environment variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, checkContext);
  // Progress reporting is off by default, and checkContext would not be called without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (!config_.username.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.password.c_str());
  }
  if (config_.tls) {
    // One snapshot supplies both the options and the number. If a Reload comes in between, the
    // handle carries the older number and is dropped at the next check.
    const TLSHolder::Current tls = config_.tls->current();
    setTLSOptions(e, *tls.config);
    h.tlsGeneration = tls.generation;
  }
}

// Without TLS a handle does not go stale. acquire calls this with m_ held, so the holder's lock is
// taken inside the client's and must not be held while taking m_.
bool httpClient::current(const handle& h) const {
  return !config_.tls || config_.tls->current().generation == h.tlsGeneration;
}

// Returns null once the client is closed, but a handle with a null easy when libcurl cannot create
// one; Write tells the two apart.
std::unique_ptr<httpClient::handle> httpClient::acquire() {
  std::unique_ptr<handle> stale;  // closed outside the lock
  {
    MutexLock lock(m_);
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      // The handle returned last goes out first, as its connection is the likeliest to be still
      // open.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      if (current(*h)) return h;
      // At most one stale handle is dropped per call, and a new one is built in its place. Others
      // further down stay until they are popped or Close empties the list.
      stale = std::move(h);
    }
  }
  stale.reset();
  auto h = std::make_unique<handle>();
  h->easy = curl_easy_init();
  if (!h->easy) return h;
  CURL* e = h->easy;
  setCommonOptions(*h);
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy this list, so it must outlive the handle; the URL string, by contrast,
  // is copied.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h->answer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h->answer);
  return h;
}

// A handle that is not kept is destroyed with the parameter, after the lock is gone, so
// connections are not closed under m_. This is also how a handle still in use during Close gets
// freed.
void httpClient::release(std::unique_ptr<handle> h) {
  if (!current(*h)) return;  // a connection of the TLS configuration before
  MutexLock lock(m_);
  if (!closed_) idle_.push_back(std::move(h));
}

Error httpClient::Write(const Context& ctx, std::string_view body) {
  auto fail = [&](Error cause, bool temporary) {
    return transportError("Post", url_, std::move(cause), temporary);
  };
  const Duration timeout = requestTimeout(ctx, config_.timeout);
  if (Error err = ctx.Err()) return fail(err, false);
  std::unique_ptr<handle> h = acquire();
  if (!h) return errors::New("the InfluxDB client is closed");
  if (!h->easy) return fail(errors::New("unable to create a libcurl handle"), false);
  if (config_.gzip) {
    if (!gzipInto(h->gzipped, body)) {
      release(std::move(h));
      return fail(errors::New("unable to gzip the body"), false);
    }
    // From here body refers to the handle's own buffer, which must stay unchanged until the
    // transfer ends.
    body = h->gzipped;
  }
  h->errbuf[0] = '\0';
  h->answer.clear();
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMillis(timeout));
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  // libcurl keeps only the pointer, so the bytes must live until curl_easy_perform returns. Null
  // would make it ask a read callback for the body, hence "" for an empty one. The explicit size
  // is needed because gzip output can contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(e);
  Error err;
  // A transfer stopped by checkContext or by the deadline fails with a libcurl code, but the
  // context's error is the real cause and wins. A transfer that succeeded counts even if the
  // context ended meanwhile.
  if (Error done = ctx.Err(); code != CURLE_OK && done) {
    err = fail(done, false);
  } else if (code != CURLE_OK) {
    const WriteError::Kind kind = failureKind(code, h->errbuf);
    err = transportError("Post", url_, errors::New(failureText(e, code, h->errbuf, kind)),
                         temporaryTransport(code, kind), kind);
  } else {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 3xx reply is an error here too.
    if (status != 204 && status != 200) err = statusError(status, h->answer);
  }
  // The body and the context belong to the caller, so an idle handle must not keep pointers to
  // them.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  h->answer.clear();
  // Above 1 MiB the buffer is given back, so one huge batch does not stay allocated in an idle
  // handle. Swapping frees the memory, which clear() would not.
  if (h->gzipped.capacity() > (1u << 20)) std::string().swap(h->gzipped);
  release(std::move(h));
  return err;
}

namespace {

struct getState {
  httpClient::GetReply reply;
  // Tells an oversized body from a failed allocation, as getBody returns 0 for both.
  bool tooLong = false;
};

size_t getBody(char* data, size_t size, size_t n, void* userdata) {
  auto* g = static_cast<getState*>(userdata);
  const size_t len = size * n;
  try {
    // An oversized reply fails as a whole instead of being cut as in collectBody; a body of
    // exactly the limit is accepted.
    if (g->reply.body.size() + len > httpClient::kMaxGetBody) {
      g->tooLong = true;
      return 0;
    }
    g->reply.body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

size_t getHeader(char* data, size_t size, size_t n, void* userdata) {
  try {
    auto* g = static_cast<getState*>(userdata);
    const std::string_view line(data, size * n);
    if (startsWithFolded(line, "x-influxdb-version:")) {
      g->reply.version = std::string(trim(line.substr(19)));
    }
    return size * n;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Uses a handle of its own for each call and looks at neither the idle list nor closed_, so it
// also works after Close. Any HTTP status counts as success here, and the caller has to judge
// reply.status.
Result<httpClient::GetReply> httpClient::Get(const Context& ctx, std::string_view target) {
  // The target is appended unescaped and should start with "/", since base_ does not end in one.
  const std::string address = base_ + std::string(target);
  auto fail = [&](Error cause, bool temporary) -> Result<GetReply> {
    return {{}, transportError("Get", address, std::move(cause), temporary)};
  };
  const Duration timeout = requestTimeout(ctx, config_.timeout);
  if (Error err = ctx.Err()) return fail(err, false);
  handle h;
  h.easy = curl_easy_init();
  if (!h.easy) return fail(errors::New("unable to create a libcurl handle"), false);
  getState g;
  CURL* e = h.easy;
  setCommonOptions(h);
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, getBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &g);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, getHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &g);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMillis(timeout));
  const CURLcode code = curl_easy_perform(e);
  if (Error done = ctx.Err(); code != CURLE_OK && done) return fail(done, false);
  // Must come before the general check, which would report the abort from getBody as a plain write
  // error of libcurl.
  if (g.tooLong) return fail(errors::New("reply body too large"), false);
  if (code != CURLE_OK) {
    const WriteError::Kind kind = failureKind(code, h.errbuf);
    return {{},
            transportError("Get", address, errors::New(failureText(e, code, h.errbuf, kind)),
                           temporaryTransport(code, kind), kind)};
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &g.reply.status);
  return {std::move(g.reply), {}};
}

void httpClient::Close() {
  // Declared outside the locked block, so the connections are closed after the unlock. Writes in
  // progress are not waited for; release frees their handles on seeing closed_. A second call
  // finds an empty list.
  std::vector<std::unique_ptr<handle>> idle;
  {
    MutexLock lock(m_);
    closed_ = true;
    idle.swap(idle_);
  }
}

}  // namespace quelt::influxdb
