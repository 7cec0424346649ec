/*
 * Turns options into a checked base URL and one httpClient, then reads that client's replies back
 * into values or errors. WriteBody passes its lines and httpClient's error through untouched, so a
 * refused write keeps the raw reply body. Ping and Databases go another way: they get the reply
 * whatever its status and hand a refusal to replyError, which prefers InfluxDB's own error text.
 * Only WriteBody and Close use the lock and isClosed_.
 */
#include "metrics/influxdb/influxdb.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::influxdb {

Result<std::shared_ptr<Client>> New(std::string_view database, const Options& options) {
  if (database.empty()) {
    return {nullptr, errors::New("the InfluxDB database name must not be empty")};
  }
  clientOptions o = parseOptions(options);
  if (o.Port < 1 || o.Port > 65535) {
    return {nullptr, Errorf("the port number (%d) must be in the range 1-65535", o.Port)};
  }
  // An IPv6 address as the host of a URL (Host("::1") or Host("[::1]")).
  const std::string host = o.Host.find(':') != std::string::npos && !o.Host.starts_with('[')
                               ? "[" + o.Host + "]"
                               : o.Host;
  auto [c, err] = httpClient::New({
      .baseURL = (o.TLS ? "https://" : "http://") + host + ":" + std::to_string(o.Port),
      .tls = o.TLS,
      .database = std::string(database),
      .username = o.Username,
      .password = o.Password,
      .userAgent = o.UserAgent,
      .timeout = o.Timeout,
      .gzip = o.Gzip,
  });
  if (err) return {nullptr, Errorf("unable to create new client connection to InfluxDB: %w", err)};
  // The constructor is private and New is a friend, so std::make_shared could not call it.
  return {
      std::shared_ptr<Client>(new Client(std::move(c), std::string(database), o.UnsignedSuffix)),
      {}};
}

Error Client::WriteBody(const Context& ctx, std::string_view lines) {
  std::shared_lock lock(m_);
  if (isClosed_) {
    // Built once, on the first write after Close, and never destroyed, so it stays valid for
    // threads still running at exit.
    static const Error* const err =
        new Error(errors::Sentinel("attempting to submit metric after Close has been called"));
    return *err;
  }
  return c_->Write(ctx, lines);
}

std::string ErrorText(std::string_view body) {
  // The false turns exceptions off: text that is not JSON gives a discarded value, is_object() is
  // false, and the body itself is returned. {"error":"authorization failed"} gives authorization
  // failed.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return std::string(strconv::TrimSpace(json["error"].get<std::string>()));
  }
  return std::string(strconv::TrimSpace(body));
}

namespace {

// A reply's status as a WriteError: InfluxDB's own "error" text when the body is its JSON, else
// the body's start, or "HTTP <status>".
Error replyError(const httpClient::GetReply& r) {
  std::string text = ErrorText(r.body);
  // The limit applies to the extracted text, not to the JSON around it.
  if (text.size() > kMaxErrorBody) text.resize(kMaxErrorBody);
  if (text.empty()) text = "HTTP " + std::to_string(r.status);
  const bool temporary = r.status >= 500 || r.status == 429;
  // GetReply carries no Retry-After, so the wait is zero even for a 429 or 503.
  return errors::Make<WriteError>(r.status, std::move(text), Duration(), temporary);
}

}  // namespace

Result<std::string> Client::Ping(const Context& ctx) {
  auto [r, err] = c_->Get(ctx, "/ping");
  if (err) return {{}, err};
  if (r.status != 204 && r.status != 200) return {{}, replyError(r)};
  return {std::move(r.version), {}};
}

Result<std::vector<std::string>> Client::Databases(const Context& ctx) {
  auto [r, err] = c_->Get(ctx, "/query?q=SHOW+DATABASES");
  if (err) return {{}, err};
  if (r.status != 200) return {{}, replyError(r)};
  auto unexpected = [&](std::string_view why) -> Result<std::vector<std::string>> {
    return {{}, Errorf("unexpected reply to SHOW DATABASES: %s", why)};
  };
  // {"results":[{"series":[{"values":[["metrics"],["a"]]}]}]} gives metrics and a. Each member is
  // tested with contains first, because operator[] on a const json must not be given an absent
  // key.
  const auto json = nlohmann::json::parse(r.body, nullptr, false);
  if (!json.is_object() || !json.contains("results") || !json["results"].is_array() ||
      json["results"].empty()) {
    return unexpected("no results");
  }
  const auto& result = json["results"][0];
  // A statement can fail inside a reply of status 200, so the status alone does not settle
  // success.
  if (result.contains("error") && result["error"].is_string()) {
    return unexpected(result["error"].get<std::string>());
  }
  std::vector<std::string> names;
  if (!result.contains("series")) return {names, {}};  // no database at all
  if (!result["series"].is_array() || result["series"].empty() ||
      !result["series"][0].contains("values") || !result["series"][0]["values"].is_array()) {
    return unexpected("no series");
  }
  // One malformed row fails the whole call; a partial list is not returned.
  for (const auto& row : result["series"][0]["values"]) {
    if (!row.is_array() || row.empty() || !row[0].is_string())
      return unexpected("a row without a name");
    names.push_back(row[0].get<std::string>());
  }
  return {std::move(names), {}};
}

Error Client::Close() {
  std::unique_lock lock(m_);
  if (!isClosed_) {
    isClosed_ = true;
    c_->Close();
    closeErr_ = {};
  }
  return closeErr_;
}

}  // namespace quelt::influxdb
