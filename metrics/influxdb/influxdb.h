#pragma once

// The InfluxDB writer: the client of one database of an InfluxDB 1.x server, posting bodies of
// line protocol (HTTP POST /write) and asking the server about itself (GET /ping, SHOW
// DATABASES). The metrics endpoint over it, where every submission becomes one write, is
// Endpoint (metrics/influxdb/endpoint.h, a library of its own).

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/options.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::influxdb {

// Writes to one database. Any number of threads may write at once: the closed test and the
// request run under the shared side of a lock, so writes go out in parallel; Close takes the
// exclusive side and so waits for writes in progress.
//
// A failed request leaves nothing behind: no retry, and the client stays usable; its error is a
// WriteError (http_client.h) that tells whether a retry may succeed. A request ends at the
// Timeout option or when the write's context is done, whichever comes first.
class Client final {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits for writes in progress and releases the connections. Idempotent: every call returns
  // the first call's result (no error). Later writes fail with "attempting to submit metric
  // after Close has been called".
  Error Close();

  // Posts lines already encoded (appendPoint's output, any number of whole lines) as one
  // request, bounded by ctx's deadline and abandoned when ctx is cancelled (see
  // httpClient::Write). Failures are WriteErrors; after Close the closed error above.
  Error WriteBody(const Context& ctx, std::string_view lines);

  // GET /ping: the server's version (empty when it sends none). A reply other than 204 is a
  // WriteError with its status and text, as a write's.
  Result<std::string> Ping(const Context& ctx);
  // The names of the databases that SHOW DATABASES lists for the configured user. A refusal
  // (401 for credentials, 403) is a WriteError with its status; a reply that is not the expected
  // JSON fails with "unexpected reply to SHOW DATABASES: ...".
  Result<std::vector<std::string>> Databases(const Context& ctx);
  // The database every write goes to.
  const std::string& database() const { return database_; }
  // Whether points are to be encoded in the unsigned form (the UnsignedSuffix option).
  bool unsignedSuffix() const { return unsignedSuffix_; }

  // The address every write posts to.
  const std::string& writeURL() const { return c_->writeURL(); }
  // The server's address: "http://host:port" or "https://host:port".
  const std::string& serverURL() const { return c_->serverURL(); }

 private:
  friend Result<std::shared_ptr<Client>> New(std::string_view database, const Options& options);
  Client(std::unique_ptr<httpClient> c, std::string database, bool unsignedSuffix)
      : c_(std::move(c)), database_(std::move(database)), unsignedSuffix_(unsignedSuffix) {}

  const std::unique_ptr<httpClient> c_;
  const std::string database_;
  const bool unsignedSuffix_;

  std::shared_mutex m_;
  bool isClosed_ = false;  // guarded by m_
  Error closeErr_;         // guarded by m_
};

// InfluxDB's own text of an error answer: the "error" member when body is its JSON, else body;
// either without the white space around it.
std::string ErrorText(std::string_view body);

// A client for the database (never empty) of the server that the options name. In order:
// "the InfluxDB database name must not be empty"; the options applied over the defaults
// (localhost:8086, no user, 60s Timeout); "the port number (%d) must be in the range 1-65535";
// "unable to create new client connection to InfluxDB: %w" when "http://host:port" (https with
// the HTTPS option) does not parse as a URL. No request is sent: the server is first contacted by
// the first write.
Result<std::shared_ptr<Client>> New(std::string_view database, const Options& options = {});

}  // namespace quelt::influxdb
