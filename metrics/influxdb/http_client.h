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

struct httpConfig {
  std::string baseURL;  // "http://host:port", parsed as a URL
  std::string database;
  std::string username;  // Basic authorization only when not empty
  std::string password;
  std::string userAgent;  // empty: "InfluxDBClient"
  Duration timeout;       // for a request as a whole; zero or less: none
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

  // Posts the body (line protocol). Status 204 or 200 succeeds; another status gives the reply's
  // body as the error's whole text; a transport failure gives a url::URLError "Post \"<url>\":
  // <libcurl's text>". The request also ends when ctx is done (within about a second of a
  // cancellation, at the deadline itself), with "Post \"<url>\": <ctx's error>".
  Error Write(const Context& ctx, std::string_view body);

  // Releases the idle connections. Writes still running finish; their handles are released as
  // they return. Later writes fail.
  void Close();

  // The address every write posts to, with its query.
  const std::string& writeURL() const { return url_; }

 private:
  struct handle;
  httpClient(httpConfig config, std::string url);
  std::unique_ptr<handle> acquire();
  void release(std::unique_ptr<handle> h);

  const httpConfig config_;
  const std::string url_;
  curl_slist* headers_ = nullptr;  // constant after construction

  std::mutex m_;
  std::vector<std::unique_ptr<handle>> idle_;  // guarded by m_
  bool closed_ = false;                        // guarded by m_
};

}  // namespace quelt::influxdb
