#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "log/escape.h"
#include "metrics/fieldtypes.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/influxlisten/influxlisten.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/otlp/otlp.h"
#include "metrics/refusal.h"
#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/url/url.h"

namespace quelt::influxlisten {
namespace {

using lineprotocol::Precision;

constexpr char kJSON[] = "application/json";

// A refused line is quoted in the answer up to this many bytes.
constexpr size_t kMaxQuotedLine = 1024;

std::string quoteJSON(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorBody(std::string_view message) {
  return "{\"error\":" + quoteJSON(message) + "}\n";
}

void setCommonHeaders(http::Header& h) {
  h.Set("X-Influxdb-Build", "OSS");
  h.Set("X-Influxdb-Version", kVersion);
}

void answer(http::ResponseWriter& w, int code, std::string_view body = {}) {
  setCommonHeaders(w.Headers());
  if (!body.empty()) w.Headers().Set("Content-Type", kJSON);
  w.WriteHeader(code);
  if (!body.empty()) (void)w.WriteString(body);
}

void answerError(http::ResponseWriter& w, int code, std::string_view message) {
  answer(w, code, errorBody(message));
}

http::Refusal refuse(int code, std::string_view message) {
  http::Refusal r{code, errorBody(message), {}};
  r.header.Set("Content-Type", kJSON);
  setCommonHeaders(r.header);
  return r;
}

// The first value of key, empty when absent.
std::string param(const url::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

url::Values queryValues(const http::Request& r) {
  // A pair that does not decode is left out, as InfluxDB's Go server leaves it out.
  return url::ParseQuery(r.rawQuery).value;
}

Result<Precision> parsePrecision(std::string_view text) {
  if (text.empty() || text == "n" || text == "ns") return {Precision::kNanosecond, {}};
  if (text == "u" || text == "us") return {Precision::kMicrosecond, {}};
  if (text == "ms") return {Precision::kMillisecond, {}};
  if (text == "s") return {Precision::kSecond, {}};
  if (text == "m") return {Precision::kMinute, {}};
  if (text == "h") return {Precision::kHour, {}};
  return {Precision::kNanosecond,
          Errorf("invalid precision %q: it must be n, ns, u, us, ms, s, m or h", text)};
}

// The credentials a request presents, any of which may carry a token: the password of Basic
// authorization, the p parameter, and the token of "Authorization: Token <t>" (or, with bearer,
// of "Bearer <t>", as OTLP exporters send it).
bool presentsToken(const http::Request& r, const url::Values& values,
                   const std::function<bool(std::string_view)>& authorize, bool bearer) {
  bool ok = false;
  // Every candidate is checked, so the time taken does not say which one matched.
  auto check = [&](std::string_view candidate) {
    if (!candidate.empty() && authorize(candidate)) ok = true;
  };
  check(param(values, "p"));
  for (const std::string& value : r.header.Values("Authorization")) {
    std::string_view v = ascii::TrimSpace(value);
    const size_t space = v.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view scheme = v.substr(0, space);
    const std::string_view rest = ascii::TrimSpace(v.substr(space + 1));
    if (ascii::EqualFold(scheme, "Token") || (bearer && ascii::EqualFold(scheme, "Bearer"))) {
      check(rest);
    } else if (ascii::EqualFold(scheme, "Basic")) {
      std::string decoded;
      if (!Base64Decode(rest, decoded)) continue;
      const size_t colon = decoded.find(':');
      if (colon != std::string::npos) check(std::string_view(decoded).substr(colon + 1));
    }
  }
  return ok;
}

// A share of a budget of bytes held by all requests, given back by the destructor.
class budgetShare {
 public:
  budgetShare(std::atomic<size_t>& held, size_t budget) : held_(held), budget_(budget) {}
  ~budgetShare() { held_.fetch_sub(n_); }
  budgetShare(const budgetShare&) = delete;
  budgetShare& operator=(const budgetShare&) = delete;

  // Takes n more bytes; false (nothing taken) when that would go over the budget.
  bool take(size_t n) {
    if (budget_ > 0 && held_.fetch_add(n) + n > budget_) {
      held_.fetch_sub(n);
      return false;
    }
    if (budget_ == 0) held_.fetch_add(n);
    n_ += n;
    return true;
  }

 private:
  std::atomic<size_t>& held_;
  const size_t budget_;
  size_t n_ = 0;
};

// How inflating a gzip body ended.
struct inflated {
  bool tooLarge = false;    // over the bound of one body
  bool overBudget = false;  // over the bytes all requests may hold inflated
  Error err;                // the body does not inflate
};

// Inflates a gzip body into out, at most limit bytes, each step of the output taken from share
// first.
inflated gunzip(std::string_view in, size_t limit, budgetShare& share, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return {false, false, errors::New("inflate: no memory")};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  inflated result;
  // The output grows a step at a time, never past limit plus one step: the bound holds however
  // far the body would inflate.
  constexpr size_t kStep = 256 << 10;
  while (true) {
    if (out.size() > limit) {
      result.tooLarge = true;
      break;
    }
    if (!share.take(kStep)) {
      result.overBudget = true;
      break;
    }
    const size_t have = out.size();
    out.resize(have + kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(kStep);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(have + (kStep - z.avail_out));
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members are one body, as gzip itself reads them.
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        result.err = errors::New("gzip: invalid member");
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      result.err = errors::New("gzip: unexpected end of the body");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result.err = Errorf("gzip: %s", z.msg ? z.msg : "invalid data");
      break;
    }
  }
  if (out.size() > limit) result.tooLarge = true;
  inflateEnd(&z);
  return result;
}

// The body of r in body, inflated into inflatedBody (its bytes taken from share) when it is
// gzipped; false when it was refused, and answered.
bool readBody(http::ResponseWriter& w, const http::Request& r, const Config& config, Stats& stats,
              budgetShare& share, std::string& inflatedBody, std::string_view& body) {
  body = r.body;
  if (!ascii::EqualFold(ascii::TrimSpace(r.header.Get("Content-Encoding")), "gzip")) return true;
  auto [tooLarge, overBudget, err] = gunzip(r.body, config.maxBodyBytes, share, inflatedBody);
  if (overBudget) {
    stats.CountRefused(http::Refused::kBudget, 503);
    answerError(w, 503, "too many request bodies being inflated at once: try again later");
    return false;
  }
  if (tooLarge) {
    stats.CountRefused(http::Refused::kBodyTooLarge, 413);
    answerError(w, 413,
                Sprintf("request body too large: over %d bytes inflated",
                        static_cast<uint64_t>(config.maxBodyBytes)));
    return false;
  }
  if (err) {
    stats.badRequests.fetch_add(1, std::memory_order_relaxed);
    answerError(w, 400, err.Message());
    return false;
  }
  body = inflatedBody;
  return true;
}

// The statements of a query that the front door answers, case and spacing aside.
std::vector<std::string> splitStatements(std::string_view q) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : q) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  out.push_back(current);
  std::vector<std::string> statements;
  for (const auto& s : out) {
    if (!strconv::TrimSpace(s).empty()) statements.emplace_back(strconv::TrimSpace(s));
  }
  return statements;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a statement, white space between them collapsed.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// An identifier as InfluxQL writes it: bare, or in double quotes with \" and \\ escaped.
std::string identifier(std::string_view word) {
  if (word.size() < 2 || word.front() != '"' || word.back() != '"') return std::string(word);
  std::string out;
  for (size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] == '\\' && i + 2 < word.size()) ++i;
    out += word[i];
  }
  return out;
}

}  // namespace

std::string Stats::String() const {
  auto n = [](const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); };
  return Sprintf(
      "%d writes; %d points; %d lines refused; answered 400 %d, 401 %d, 404 %d, 405 %d, "
      "413 %d, 503 %d",
      n(writes), n(points), n(refusedLines), n(badRequests) + n(refusedWrites), n(unauthorized),
      n(notFound), n(badMethod), n(tooLarge), n(unavailable));
}

void Stats::CountRefused(http::Refused reason, int status) {
  refused[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  std::atomic<int64_t>* byStatus = nullptr;
  switch (status) {
    case 400:
      byStatus = &badRequests;
      break;
    case 408:
      byStatus = &timedOut;
      break;
    case 413:
      byStatus = &tooLarge;
      break;
    case 431:
      byStatus = &headTooLarge;
      break;
    case 501:
      byStatus = &unsupported;
      break;
    case 503:
      byStatus = &unavailable;
      break;
    default:
      break;
  }
  if (byStatus) byStatus->fetch_add(1, std::memory_order_relaxed);
}

Handler::Handler(Config config) : config_(std::move(config)) {
  if (config_.database.empty()) Panic("influxlisten: no database");
  if (!config_.endpoint) Panic("influxlisten: no endpoint");
}

http::Refusal Handler::Screen(const http::Request& head) {
  const bool write = head.path == "/write";
  const bool otlpPath = config_.otlp && head.path == otlp::kHTTPPath;
  bool allowed = false;
  if (head.path == "/ping") {
    allowed = head.method == "GET" || head.method == "HEAD";
  } else if (write || otlpPath) {
    allowed = head.method == "POST";
  } else if (head.path == "/query") {
    allowed = head.method == "GET" || head.method == "POST";
  } else {
    stats_.notFound.fetch_add(1, std::memory_order_relaxed);
    return {404, "404 page not found\n", {}};
  }
  if (!allowed) {
    stats_.badMethod.fetch_add(1, std::memory_order_relaxed);
    http::Refusal r = refuse(405, "method not allowed");
    r.header.Set("Allow", write || otlpPath      ? "POST"
                          : head.path == "/ping" ? "GET, HEAD"
                                                 : "GET, POST");
    return r;
  }
  if (head.path == "/ping") return {};

  const url::Values values = queryValues(head);
  if (config_.authorize && !presentsToken(head, values, config_.authorize, otlpPath)) {
    stats_.unauthorized.fetch_add(1, std::memory_order_relaxed);
    http::Refusal r = refuse(401, "authorization failed");
    r.header.Set("WWW-Authenticate", "Basic realm=\"InfluxDB\"");
    return r;
  }
  if (!write && !otlpPath) return {};
  const std::string db = param(values, "db");
  if (write && db.empty()) {
    stats_.badRequests.fetch_add(1, std::memory_order_relaxed);
    return refuse(400, "database is required");
  }
  if (write && db != config_.database) {
    stats_.notFound.fetch_add(1, std::memory_order_relaxed);
    return refuse(404, Sprintf("database not found: %q", db));
  }
  if (auto [p, err] = parsePrecision(param(values, "precision")); err) {
    stats_.badRequests.fetch_add(1, std::memory_order_relaxed);
    return refuse(400, err.Message());
  }
  const std::string encoding =
      ascii::ToLower(ascii::TrimSpace(head.header.Get("Content-Encoding")));
  if (!encoding.empty() && encoding != "gzip" && encoding != "identity") {
    stats_.badRequests.fetch_add(1, std::memory_order_relaxed);
    return refuse(
        400, Sprintf("unsupported Content-Encoding %q: it must be gzip or identity", encoding));
  }
  const std::string length = head.header.Get("Content-Length");
  if (auto [n, err] = strconv::ParseUint(length, 64); !err && n > config_.maxBodyBytes) {
    stats_.CountRefused(http::Refused::kBodyTooLarge, 413);
    return refuse(413, Sprintf("request body too large: over %d bytes",
                               static_cast<uint64_t>(config_.maxBodyBytes)));
  }
  return {};
}

void Handler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  // Screen has refused every other path and method.
  if (r.path == "/ping") {
    answer(w, 204);
  } else if (r.path == "/write") {
    serveWrite(w, r);
  } else if (r.path == otlp::kHTTPPath) {
    budgetShare share(inflated_, config_.maxBytesInFlight);
    std::string inflatedBody;
    std::string_view body;
    if (readBody(w, r, config_, stats_, share, inflatedBody, body))
      config_.otlp->ServeHTTP(w, r, body);
  } else {
    serveQuery(w, r);
  }
}

void Handler::serveWrite(http::ResponseWriter& w, const http::Request& r) {
  const url::Values values = queryValues(r);
  const Precision precision = parsePrecision(param(values, "precision")).value;

  // Declared before the inflated body, so that its share is given back after the body is gone.
  budgetShare share(inflated_, config_.maxBytesInFlight);
  std::string inflatedBody;
  std::string_view body;
  if (!readBody(w, r, config_, stats_, share, inflatedBody, body)) return;

  const Time now = config_.clock->Now();
  std::vector<metrics::Point> slice;
  slice.reserve(std::min<size_t>(kSliceSize, body.size() / 16 + 1));
  std::string refusals;
  size_t firstRefusal = 0;  // the length of the first entry of refusals
  size_t refused = 0, dropped = 0;
  int64_t accepted = 0;
  auto refuseLine = [&](std::string_view line, const Error& err) {
    ++refused;
    if (refused > kMaxListedErrors) return;
    if (!refusals.empty()) refusals += '\n';
    refusals += "unable to parse '";
    if (line.size() > kMaxQuotedLine) {
      refusals.append(line.substr(0, kMaxQuotedLine));
      refusals += "...";
    } else {
      refusals.append(line);
    }
    refusals += "': ";
    refusals += err.Message();
    if (refused == 1) firstRefusal = refusals.size();
  };
  auto submit = [&]() -> Error {
    if (slice.empty()) return {};
    const int64_t n = static_cast<int64_t>(slice.size());
    std::vector<metrics::Point> points;
    points.swap(slice);
    slice.reserve(kSliceSize);
    if (Error err = metrics::SubmitSlice(Background(), config_.endpoint, std::move(points))) {
      return err;
    }
    accepted += n;
    return {};
  };

  // Of this body's points only: InfluxDB refuses a whole request whose lines give a field two
  // types, and the lists of many requests and calls are written together.
  metrics::FieldTypes types(config_.unsignedSuffix);
  Error submitErr;
  bool gone = false;
  size_t nextCheck = kClientCheckBytes;
  for (size_t at = 0; at < body.size() && !submitErr;) {
    if (at >= nextCheck) {
      nextCheck = at + kClientCheckBytes;
      if (w.ClientGone()) {
        gone = true;
        break;
      }
    }
    const size_t end = lineprotocol::RecordEnd(body, at);
    std::string_view record = body.substr(at, end - at);
    at = end;
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    lineprotocol::Parsed p =
        lineprotocol::ParseRecord(record, precision, now, config_.maxKeysPerLine);
    if (p.err) {
      refuseLine(record, p.err);
      continue;
    }
    if (!p.point) continue;
    if (Error err = influxdb::checkPoint(p.point, config_.unsignedSuffix, &config_.addedTags)) {
      ++dropped;
      refuseLine(record, Errorf("error converting point format: %w", err));
      continue;
    }
    if (Error err = types.Check(p.point)) {
      ++dropped;
      refuseLine(record, Errorf("error converting point format: %w", err));
      continue;
    }
    slice.push_back(std::move(p.point));
    if (slice.size() >= kSliceSize) submitErr = submit();
  }
  if (!submitErr && !gone) submitErr = submit();
  stats_.points.fetch_add(accepted, std::memory_order_relaxed);
  stats_.refusedLines.fetch_add(static_cast<int64_t>(refused), std::memory_order_relaxed);
  if (gone) {
    stats_.abandoned.fetch_add(1, std::memory_order_relaxed);
    answerError(w, 503,
                Sprintf("the client closed the connection: the write was abandoned after %d "
                        "points",
                        accepted));
    return;
  }

  if (submitErr) {
    stats_.unavailable.fetch_add(1, std::memory_order_relaxed);
    const metrics::RefusalError* refusal = metrics::RefusalOf(submitErr);
    if (refusal && metrics::Retryable(refusal->Kind())) {
      // InfluxDB's clients retry a 503, after Retry-After when it is given.
      w.Headers().Set("Retry-After", "1");
      answerError(w, 503,
                  refusal->Kind() == metrics::Refused::kQueueFull ? "queue full: try again later"
                                                                  : "spool full: try again later");
      return;
    }
    answerError(w, 503, Sprintf("unable to accept the points: %v", submitErr));
    return;
  }
  if (refused == 0) {
    stats_.writes.fetch_add(1, std::memory_order_relaxed);
    answer(w, 204);
    return;
  }
  if (config_.log) {
    // The first refusal only: a line of the log, not the whole answer.
    config_.log->Printf("Refused %d line(s) of a write from %s; the first: %s",
                        static_cast<uint64_t>(refused),
                        r.remoteAddr ? r.remoteAddr->String() : std::string("an unknown peer"),
                        log::Escape(std::string_view(refusals).substr(0, firstRefusal)));
  }
  if (refused > kMaxListedErrors) {
    refusals += Sprintf("\nand %d more lines", static_cast<uint64_t>(refused - kMaxListedErrors));
  }
  if (accepted > 0) {
    refusals = Sprintf("partial write: %s dropped=%d", refusals, static_cast<uint64_t>(dropped));
  }
  stats_.refusedWrites.fetch_add(1, std::memory_order_relaxed);
  answerError(w, 400, refusals);
}

void Handler::serveQuery(http::ResponseWriter& w, const http::Request& r) {
  std::string q = param(queryValues(r), "q");
  if (q.empty() && r.method == "POST" &&
      ascii::HasPrefixFold(r.header.Get("Content-Type"), "application/x-www-form-urlencoded")) {
    q = param(url::ParseQuery(r.body).value, "q");
  }
  if (q.empty()) {
    stats_.badRequests.fetch_add(1, std::memory_order_relaxed);
    answerError(w, 400, "missing required parameter \"q\"");
    return;
  }
  std::string results;
  int id = 0;
  for (const std::string& statement : splitStatements(q)) {
    const std::vector<std::string> ws = words(statement);
    std::string result;
    if (ws.size() == 2 && ascii::EqualFold(ws[0], "SHOW") && ascii::EqualFold(ws[1], "DATABASES")) {
      result = Sprintf(
          "{\"statement_id\":%d,\"series\":[{\"name\":\"databases\",\"columns\":[\"name\"],"
          "\"values\":[[%s]]}]}",
          id, quoteJSON(config_.database));
    } else if (ws.size() == 3 && ascii::EqualFold(ws[0], "CREATE") &&
               ascii::EqualFold(ws[1], "DATABASE") && identifier(ws[2]) == config_.database) {
      // The database exists already: InfluxDB answers CREATE DATABASE of an existing one so.
      result = Sprintf("{\"statement_id\":%d}", id);
    } else {
      stats_.badRequests.fetch_add(1, std::memory_order_relaxed);
      // The statement is not echoed: it may carry a password (CREATE USER ... WITH PASSWORD).
      answerError(w, 400,
                  Sprintf("unsupported query: only SHOW DATABASES and CREATE DATABASE %s are "
                          "answered here",
                          config_.database));
      return;
    }
    if (!results.empty()) results += ',';
    results += result;
    ++id;
  }
  answer(w, 200, "{\"results\":[" + results + "]}\n");
}

}  // namespace quelt::influxlisten
