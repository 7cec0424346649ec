#include "metrics/influxdb/http_client.h"

#include <curl/curl.h>

#include <algorithm>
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

size_t collect(char* data, size_t size, size_t n, void* userdata) {
  // No exception may leave a libcurl callback: a failure to store ends the transfer.
  try {
    static_cast<std::string*>(userdata)->append(data, size * n);
    return size * n;
  } catch (...) {
    return 0;
  }
}

long timeoutMillis(Duration d) {
  if (d <= Duration()) return 0;
  const int64_t ms = (d.Nanoseconds() + 999999) / 1000000;  // never below 1ms
  return static_cast<long>(std::min<int64_t>(ms, std::numeric_limits<long>::max()));
}

// libcurl's progress callback: a non-zero return ends the transfer.
int abortWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return ctx != nullptr && static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

struct httpClient::handle {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string reply;

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Result<std::unique_ptr<httpClient>> httpClient::New(httpConfig config) {
  auto [uri, err] = url::ParseRequestURI(config.baseURL);
  if (err) return {nullptr, err};
  std::string path = uri.EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string target = uri.Scheme + "://" + uri.Host + path +
                       "/write?consistency=&db=" + queryEscape(config.database) +
                       "&precision=ns&rp=";
  globalInit();
  return {std::unique_ptr<httpClient>(new httpClient(std::move(config), std::move(target))), {}};
}

httpClient::httpClient(httpConfig config, std::string url)
    : config_(std::move(config)), url_(std::move(url)) {
  // "Name;" sends the header with an empty value, "Name:" removes one libcurl would add.
  headers_ = curl_slist_append(headers_, "Content-Type;");
  headers_ = curl_slist_append(headers_, "Expect:");
  headers_ = curl_slist_append(headers_, "Accept:");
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
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_USERAGENT,
                   config_.userAgent.empty() ? "InfluxDBClient" : config_.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMillis(config_.timeout));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h->reply);
  if (!config_.username.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.password.c_str());
  }
  return h;
}

void httpClient::release(std::unique_ptr<handle> h) {
  std::lock_guard lock(m_);
  if (!closed_) idle_.push_back(std::move(h));
}

Error httpClient::Write(const Context& ctx, std::string_view body) {
  if (Error err = ctx.Err()) return errors::Make<url::URLError>("Post", url_, err);
  std::unique_ptr<handle> h = acquire();
  if (!h) return errors::New("the InfluxDB client is closed");
  auto fail = [&](std::string text) {
    return errors::Make<url::URLError>("Post", url_, errors::New(std::move(text)));
  };
  if (!h->easy) return fail("unable to create a libcurl handle");
  h->errbuf[0] = '\0';
  h->reply.clear();
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The context's deadline shortens the request's own time-out; a cancellation is seen by the
  // progress callback, which libcurl calls at least once a second.
  Duration timeout = config_.timeout;
  if (const auto deadline = ctx.Deadline()) {
    const Duration left = SubSteady(*deadline, ctx.DeadlineClock().SteadyNow());
    if (timeout <= Duration() || left < timeout) timeout = std::max(left, Duration(1));
  }
  curl_easy_setopt(h->easy, CURLOPT_TIMEOUT_MS, timeoutMillis(timeout));
  curl_easy_setopt(h->easy, CURLOPT_XFERINFOFUNCTION, abortWhenDone);
  curl_easy_setopt(h->easy, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h->easy, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(h->easy);
  curl_easy_setopt(h->easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h->easy, CURLOPT_XFERINFODATA, nullptr);
  Error err;
  if (Error done = ctx.Err(); code != CURLE_OK && done) {
    err = errors::Make<url::URLError>("Post", url_, done);
  } else if (code != CURLE_OK) {
    err = fail(h->errbuf[0] ? h->errbuf : curl_easy_strerror(code));
  } else {
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 204 && status != 200) err = errors::New(std::move(h->reply));
  }
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, "");
  h->reply.clear();
  release(std::move(h));
  return err;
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
