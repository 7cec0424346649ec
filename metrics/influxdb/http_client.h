#pragma once

// The HTTP side of the InfluxDB writer: one POST /write per call, over keep-alive connections
// that libcurl handles keep between calls.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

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
class WriteError final : public ErrorImpl {
 public:
  WriteError(long status, std::string text, Duration retryAfter, bool temporary, Error cause = {})
      : status_(status),
        text_(std::move(text)),
        retryAfter_(retryAfter),
        temporary_(temporary),
        cause_(std::move(cause)) {}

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
};

// The longest part of a reply's body that a WriteError keeps.
inline constexpr size_t kMaxErrorBody = 512;

// body as a gzip stream (at the writer's fast level) into out, replacing what it held; false
// when zlib fails.
bool gzipInto(std::string& out, std::string_view body);

struct httpConfig {
  std::string baseURL;  // "http://host:port", parsed as a URL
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
// whatever the environment says.
class httpClient {
 public:
  // A base address that does not parse gives the URL error.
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

 private:
  struct handle;
  // base is the server's address with its path, without a trailing '/'.
  httpClient(httpConfig config, std::string base);
  std::unique_ptr<handle> acquire();
  void release(std::unique_ptr<handle> h);

  const httpConfig config_;
  const std::string base_;
  const std::string url_;
  curl_slist* headers_ = nullptr;  // constant after construction

  std::mutex m_;
  std::vector<std::unique_ptr<handle>> idle_;  // guarded by m_
  bool closed_ = false;                        // guarded by m_
};

}  // namespace quelt::influxdb
