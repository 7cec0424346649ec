#include "metrics/influxdb/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/url/url.h"

namespace quelt::influxdb {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Query escaping as in a form: unreserved bytes stay, a space becomes "+", others %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
  size_t bodyLength = 0;

  void clear() {
    reason.clear();
    retryAfter.clear();
    body.clear();
    bodyLength = 0;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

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
  return ctx != nullptr && static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

long timeoutMillis(Duration d) {
  if (d <= Duration()) return 0;
  const int64_t ms = (d.Nanoseconds() + 999999) / 1000000;  // never below 1ms
  return static_cast<long>(std::min<int64_t>(ms, std::numeric_limits<long>::max()));
}

// A request's own time limit, shortened to the context's deadline.
Duration requestTimeout(const Context& ctx, Duration timeout) {
  if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
    const Duration left =
        std::max(SubSteady(*deadline, ctx.DeadlineClock().SteadyNow()), kMillisecond);
    if (timeout <= Duration() || left < timeout) timeout = left;
  }
  return timeout;
}

// A request that failed before any answer: "<Method> \"<address>\": <cause>".
Error transportError(std::string_view method, const std::string& address, Error cause,
                     bool temporary) {
  Error u = errors::Make<url::URLError>(std::string(method), address, std::move(cause));
  return errors::Make<WriteError>(0, u.Message(), Duration(), temporary, u);
}

// The server's address with its path, without a trailing '/'.
Result<std::string> baseAddress(const std::string& baseURL) {
  auto [uri, err] = url::ParseRequestURI(baseURL);
  if (err) return {{}, err};
  std::string path = uri.EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return {uri.Scheme + "://" + uri.Host + path, {}};
}

// The options every request sets: protocols, HTTP/1.1, the user agent, no proxy, no signals, the
// error buffer, the context check (its data set per request), Basic authorization.
void setCommonOptions(CURL* e, const httpConfig& config, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT,
                   config.userAgent.empty() ? "InfluxDBClient" : config.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, checkContext);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (!config.username.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config.password.c_str());
  }
}

// The wait a Retry-After value asks for: delta-seconds or an HTTP date; zero when absent, in the
// past or unreadable.
Duration retryAfter(const std::string& value) {
  if (value.empty()) return {};
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return {};  // longer than any wait worth keeping
    return std::stoll(value) * kSecond;
  }
  const time_t at = curl_getdate(value.c_str(), nullptr);
  const time_t now = std::time(nullptr);
  if (at == -1 || at <= now) return {};
  return static_cast<int64_t>(at - now) * kSecond;
}

bool temporaryTransport(CURLcode code) {
  switch (code) {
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

bool WriteError::RefusedContent() const {
  return status_ == 400 && (text_.find("field type conflict") != std::string::npos ||
                            text_.find("unable to parse") != std::string::npos ||
                            text_.find("partial write") != std::string::npos);
}

namespace {

Error statusError(long status, const reply& r) {
  std::string text;
  if (r.bodyLength == 0) {
    text = "HTTP " + std::to_string(status);
    if (!r.reason.empty()) text += " " + r.reason;
  } else {
    text = r.body;
    if (r.bodyLength > r.body.size()) {
      text += "... (" + std::to_string(r.bodyLength) + " bytes)";
    }
  }
  const bool temporary = status >= 500 || status == 429;
  return errors::Make<WriteError>(status, std::move(text), retryAfter(r.retryAfter), temporary);
}

}  // namespace

bool gzipInto(std::string& out, std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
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

struct httpClient::handle {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  reply answer;
  std::string gzipped;

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Result<std::unique_ptr<httpClient>> httpClient::New(httpConfig config) {
  auto [base, err] = baseAddress(config.baseURL);
  if (err) return {nullptr, err};
  globalInit();
  return {std::unique_ptr<httpClient>(new httpClient(std::move(config), std::move(base))), {}};
}

httpClient::httpClient(httpConfig config, std::string base)
    : config_(std::move(config)),
      base_(std::move(base)),
      url_(base_ + "/write?consistency=&db=" + queryEscape(config_.database) +
           "&precision=ns&rp=") {
  // "Name;" sends the header with an empty value, "Name:" removes one libcurl would add.
  headers_ = curl_slist_append(headers_, "Content-Type;");
  headers_ = curl_slist_append(headers_, "Expect:");
  headers_ = curl_slist_append(headers_, "Accept:");
  if (config_.gzip) headers_ = curl_slist_append(headers_, "Content-Encoding: gzip");
}

httpClient::~httpClient() {
  Close();
  curl_slist_free_all(headers_);
}

std::unique_ptr<httpClient::handle> httpClient::acquire() {
  {
    std::lock_guard lock(m_);
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<handle>();
  h->easy = curl_easy_init();
  if (!h->easy) return h;
  CURL* e = h->easy;
  setCommonOptions(e, config_, h->errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h->answer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h->answer);
  return h;
}

void httpClient::release(std::unique_ptr<handle> h) {
  std::lock_guard lock(m_);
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
    body = h->gzipped;
  }
  h->errbuf[0] = '\0';
  h->answer.clear();
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMillis(timeout));
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(e);
  Error err;
  if (Error done = ctx.Err(); code != CURLE_OK && done) {
    err = fail(done, false);
  } else if (code != CURLE_OK) {
    err = fail(errors::New(h->errbuf[0] ? h->errbuf : curl_easy_strerror(code)),
               temporaryTransport(code));
  } else {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 204 && status != 200) err = statusError(status, h->answer);
  }
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  h->answer.clear();
  if (h->gzipped.capacity() > (1u << 20)) std::string().swap(h->gzipped);
  release(std::move(h));
  return err;
}

namespace {

struct getState {
  httpClient::GetReply reply;
  bool tooLong = false;
};

size_t getBody(char* data, size_t size, size_t n, void* userdata) {
  auto* g = static_cast<getState*>(userdata);
  const size_t len = size * n;
  try {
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

Result<httpClient::GetReply> httpClient::Get(const Context& ctx, std::string_view target) {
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
  setCommonOptions(e, config_, h.errbuf);
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, getBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &g);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, getHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &g);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMillis(timeout));
  const CURLcode code = curl_easy_perform(e);
  if (Error done = ctx.Err(); code != CURLE_OK && done) return fail(done, false);
  if (g.tooLong) return fail(errors::New("reply body too large"), false);
  if (code != CURLE_OK) {
    return fail(errors::New(h.errbuf[0] ? h.errbuf : curl_easy_strerror(code)),
                temporaryTransport(code));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &g.reply.status);
  return {std::move(g.reply), {}};
}

void httpClient::Close() {
  std::vector<std::unique_ptr<handle>> idle;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    idle.swap(idle_);
  }
}

}  // namespace quelt::influxdb
