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
#include "metrics/promwrite/promwrite.h"
#include "metrics/refusal.h"
#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/base/budget.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/url/url.h"

namespace quelt::influxlisten {
namespace {

using lineprotocol::Precision;

constexpr char kJSON[] = "application/json";

void bump(std::atomic<int64_t>& counter, int64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

int64_t load(const std::atomic<int64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The index of status in kCodes; an unlisted code is counted as 500.
size_t codeIndex(int status) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == status) return i;
  }
  return codeIndex(500);
}

// A ResponseWriter that remembers the status its handler answered with.
class statusWriter final : public http::ResponseWriter {
 public:
  explicit statusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int statusCode) override {
    if (status_ == 0) status_ = statusCode;
    w_.WriteHeader(statusCode);
  }
  Result<size_t> Write(std::span<const char> data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  Result<http::Hijacked> Hijack() override { return w_.Hijack(); }
  bool ClientGone() override { return w_.ClientGone(); }
  // 200 when nothing was written, as the server answers then.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

// A refused line is quoted in the answer up to this many bytes.
constexpr size_t kMaxQuotedLine = 1024;

// The replace handler matters: refused lines are quoted as the client sent them and may be cut in
// the middle of a character. With the library's default handler, dump throws on bytes that are not
// UTF-8.
std::string quoteJSON(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// InfluxDB 2.x's name of the kind of error an answer's status stands for.
std::string_view v2Code(int status) {
  switch (status) {
    case 400:
      return "invalid";
    case 401:
      return "unauthorized";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request too large";
    case 503:
      return "unavailable";
    default:
      return "internal error";
  }
}

std::string errorBody(ErrorForm form, int status, std::string_view message) {
  if (form == ErrorForm::kV2) {
    return "{\"code\":" + quoteJSON(v2Code(status)) + ",\"message\":" + quoteJSON(message) + "}\n";
  }
  return "{\"error\":" + quoteJSON(message) + "}\n";
}

void setCommonHeaders(http::Header& h) {
  h.Set("X-Influxdb-Build", "OSS");
  h.Set("X-Influxdb-Version", kVersion);
}

// Headers go in before WriteHeader. An empty body, as in a 204, gets no Content-Type. A failed
// body write is ignored, since the status has been given by then.
void answer(http::ResponseWriter& w, int code, std::string_view body = {}) {
  setCommonHeaders(w.Headers());
  if (!body.empty()) w.Headers().Set("Content-Type", kJSON);
  w.WriteHeader(code);
  if (!body.empty()) (void)w.WriteString(body);
}

void answerError(http::ResponseWriter& w, ErrorForm form, int code, std::string_view message) {
  answer(w, code, errorBody(form, code, message));
}

http::Refusal refuse(ErrorForm form, int code, std::string_view message) {
  http::Refusal r{code, errorBody(form, code, message), {}};
  r.header.Set("Content-Type", kJSON);
  setCommonHeaders(r.header);
  return r;
}

// Whether method is one of methods ("GET, HEAD").
bool methodAllowed(std::string_view methods, std::string_view method) {
  while (!methods.empty()) {
    const size_t comma = methods.find(',');
    if (ascii::TrimSpace(methods.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return false;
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

// Whether a write's retention policy (rp, or a bucket's "/rp") is the one the daemon's writes
// land in: none, or "autogen", the default policy InfluxDB gives a new database. The daemon
// writes to the database's default policy only, so another one, known to InfluxDB or not, is
// refused rather than stored under a retention that nobody asked for.
bool defaultPolicy(std::string_view rp) { return rp.empty() || rp == "autogen"; }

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

// InfluxDB 2.x's precisions: ns (the default), us, ms and s.
Result<Precision> parseV2Precision(std::string_view text) {
  if (text.empty() || text == "ns") return {Precision::kNanosecond, {}};
  if (text == "us") return {Precision::kMicrosecond, {}};
  if (text == "ms") return {Precision::kMillisecond, {}};
  if (text == "s") return {Precision::kSecond, {}};
  return {Precision::kNanosecond, Errorf("invalid precision %q: it must be ns, us, ms or s", text)};
}

// The credentials a request presents, any of which may carry a token: the password of Basic
// authorization, the p parameter, and the token of "Authorization: Token <t>" (or of
// "Token <user>:<t>").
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
      // InfluxDB 1.8 takes a 2.x client's token as "<user>:<password>".
      const size_t colon = rest.find(':');
      if (colon != std::string_view::npos) check(rest.substr(colon + 1));
    } else if (ascii::EqualFold(scheme, "Basic")) {
      std::string decoded;
      if (!Base64Decode(rest, decoded)) continue;
      const size_t colon = decoded.find(':');
      if (colon != std::string::npos) check(std::string_view(decoded).substr(colon + 1));
    }
  }
  return ok;
}

// How inflating a gzip body ended.
struct inflated {
  bool tooLarge = false;    // over the bound of one body
  bool overBudget = false;  // over the bytes all requests may hold inflated
  Error err;                // the body does not inflate
};

// Inflates a gzip body into out, at most limit bytes, each step of the output taken from share
// first.
inflated gunzip(std::string_view in, size_t limit, BudgetShare& share, std::string& out) {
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
    if (!share.Take(kStep)) {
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

// The answer to a list of points that the endpoint refused.
void answerRefusedList(http::ResponseWriter& w, ErrorForm form, const Error& err) {
  const metrics::RefusalError* refusal = metrics::RefusalOf(err);
  if (refusal && metrics::Retryable(refusal->Kind())) {
    // InfluxDB's clients and Prometheus retry a 503, after Retry-After when it is given.
    w.Headers().Set("Retry-After", "1");
    answerError(w, form, 503,
                refusal->Kind() == metrics::Refused::kQueueFull ? "queue full: try again later"
                                                                : "spool full: try again later");
    return;
  }
  answerError(w, form, 503, Sprintf("unable to accept the points: %v", err));
}

// The body of r in body, inflated into inflatedBody (its bytes taken from share) when it is
// gzipped; false when it was refused, and answered in form.
bool readBody(http::ResponseWriter& w, const http::Request& r, ErrorForm form, const Config& config,
              DoorStats& stats, BudgetShare& share, std::string& inflatedBody,
              std::string_view& body) {
  body = r.body;
  if (!ascii::EqualFold(ascii::TrimSpace(r.header.Get("Content-Encoding")), "gzip")) return true;
  auto [tooLarge, overBudget, err] = gunzip(r.body, config.maxBodyBytes, share, inflatedBody);
  if (overBudget) {
    bump(stats.refused[static_cast<size_t>(http::Refused::kBudget)]);
    answerError(w, form, 503, "too many request bodies being inflated at once: try again later");
    return false;
  }
  if (tooLarge) {
    bump(stats.refused[static_cast<size_t>(http::Refused::kBodyTooLarge)]);
    answerError(w, form, 413,
                Sprintf("request body too large: over %d bytes inflated",
                        static_cast<uint64_t>(config.maxBodyBytes)));
    return false;
  }
  if (err) {
    answerError(w, form, 400, err.Message());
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
    // A semicolon within double quotes belongs to a name: CREATE DATABASE "a;b" stays one
    // statement.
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
    // Blank pieces are dropped, so a trailing semicolon neither makes an unsupported statement nor
    // uses up a statement_id.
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
    // A backslash gives way to the character after it, so "a\"b" becomes a"b. The bound keeps the
    // closing quote from being taken as that character.
    if (word[i] == '\\' && i + 2 < word.size()) ++i;
    out += word[i];
  }
  return out;
}

}  // namespace

std::string_view APIName(API api) {
  switch (api) {
    case API::kV1:
      return "v1";
    case API::kV2:
      return "v2";
    case API::kProm:
      return "prom";
    case API::kOTLP:
      return "otlp";
    case API::kOther:
      break;
  }
  return "other";
}

void Stats::Count(API api, int status) { bump(door(api).answers[codeIndex(status)]); }

void Stats::CountRefused(API api, http::Refused reason, int status) {
  bump(door(api).refused[static_cast<size_t>(reason)]);
  if (status != 0) Count(api, status);
}

int64_t Stats::Answered(int status) const {
  int64_t n = 0;
  for (const DoorStats& d : doors) n += load(d.answers[codeIndex(status)]);
  return n;
}

int64_t Stats::Points() const {
  int64_t n = 0;
  for (const DoorStats& d : doors) n += load(d.points);
  return n;
}

int64_t Stats::RefusedLines() const {
  int64_t n = 0;
  for (const DoorStats& d : doors) n += load(d.refusedLines);
  return n;
}

int64_t Stats::Refused(http::Refused reason) const {
  int64_t n = 0;
  for (const DoorStats& d : doors) n += load(d.refused[static_cast<size_t>(reason)]);
  return n;
}

std::string Stats::String() const {
  const int64_t writes = load(door(API::kV1).answers[codeIndex(204)]) +
                         load(door(API::kV2).answers[codeIndex(204)]) +
                         load(door(API::kProm).answers[codeIndex(204)]);
  std::string out = Sprintf(
      "%d writes; %d points; %d lines refused; answered 400 %d, 401 %d, 404 %d, 405 %d, "
      "413 %d, 503 %d",
      writes, Points(), RefusedLines(), Answered(400), Answered(401), Answered(404), Answered(405),
      Answered(413), Answered(503));
  if (load(prom.requests) == 0) return out;
  return out + Sprintf(
                   "; remote write: %d requests, %d samples, dropped %d stale and %d NaN or "
                   "Inf, refused %d (%d series)",
                   load(prom.requests), load(prom.samples), load(prom.stale), load(prom.nonFinite),
                   load(prom.refusedSamples), load(prom.refusedSeries));
}

Handler::Handler(Config config) : config_(std::move(config)) {
  // Refused at construction, so that serveWrite can use the endpoint without testing it and an
  // empty database name is never compared with a request's.
  if (config_.database.empty()) Panic("influxlisten: no database");
  if (!config_.endpoint) Panic("influxlisten: no endpoint");
}

const Handler::Route* Handler::route(std::string_view path) {
  // A new path is one more row.
  static const Route routes[] = {
      {"/ping", API::kOther, "GET, HEAD", false, ErrorForm::kV1, nullptr, &Handler::servePing},
      {"/write", API::kV1, "POST", true, ErrorForm::kV1, &Handler::screenWrite,
       &Handler::serveWrite},
      {"/query", API::kOther, "GET, POST", true, ErrorForm::kV1, nullptr, &Handler::serveQuery},
      {"/health", API::kOther, "GET, HEAD", false, ErrorForm::kV2, nullptr, &Handler::serveHealth},
      {"/api/v2/write", API::kV2, "POST", true, ErrorForm::kV2, &Handler::screenWriteV2,
       &Handler::serveWriteV2},
      {promwrite::kPath, API::kProm, "POST", true, ErrorForm::kV1, &Handler::screenPromWrite,
       &Handler::servePromWrite},
      {promwrite::kInfluxPath, API::kProm, "POST", true, ErrorForm::kV1, &Handler::screenPromWrite,
       &Handler::servePromWrite},
      {otlp::kHTTPPath, API::kOTLP, "POST", true, ErrorForm::kV1, &Handler::screenOTLP,
       &Handler::serveOTLP},
  };
  for (const Route& r : routes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

http::Refusal Handler::Screen(const http::Request& head) {
  const Route* rt = route(head.path);
  // OpenTelemetry's path is served only with a receiver.
  if (rt && rt->path == otlp::kHTTPPath && !config_.otlp) rt = nullptr;
  if (!rt) {
    stats_.Count(API::kOther, 404);
    return {404, "404 page not found\n", {}};
  }
  http::Refusal r;
  if (!methodAllowed(rt->methods, head.method)) {
    r = refuse(rt->form, 405, "method not allowed");
    r.header.Set("Allow", std::string(rt->methods));
  } else if (rt->authenticated && config_.authorize &&
             !presentsToken(head, queryValues(head), config_.authorize,
                            rt->path == otlp::kHTTPPath)) {
    r = refuse(rt->form, 401, "authorization failed");
    if (rt->form == ErrorForm::kV1) r.header.Set("WWW-Authenticate", "Basic realm=\"InfluxDB\"");
  } else if (rt->screen) {
    r = (this->*rt->screen)(head);
    // The screens' 413 is a declared body over the bound.
    if (r.status == 413) {
      bump(stats_.door(rt->api).refused[static_cast<size_t>(http::Refused::kBodyTooLarge)]);
    }
  }
  if (r.status != 0) stats_.Count(rt->api, r.status);
  return r;
}

void Handler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (http::Refusal refusal = Screen(r); refusal.status != 0) {
    for (const auto& [name, value] : refusal.header.Fields()) w.Headers().Set(name, value);
    if (!w.Headers().Has("Content-Type")) w.Headers().Set("Content-Type", "text/plain");
    w.WriteHeader(refusal.status);
    (void)w.WriteString(refusal.text);
    return;
  }
  const Route* rt = route(r.path);
  statusWriter sw(w);
  (this->*rt->serve)(sw, r);
  stats_.Count(rt->api, sw.status());
}

http::Refusal Handler::screenWrite(const http::Request& head) {
  const url::Values values = queryValues(head);
  if (http::Refusal r = screenDatabase(param(values, "db"), true); r.status != 0) return r;
  // InfluxDB's levels, of which a single server honours none; InfluxDB refuses another one.
  const std::string consistency = ascii::ToLower(param(values, "consistency"));
  if (!consistency.empty() && consistency != "any" && consistency != "one" &&
      consistency != "quorum" && consistency != "all") {
    return refuse(ErrorForm::kV1, 400, "invalid consistency level");
  }
  if (const std::string rp = param(values, "rp"); !defaultPolicy(rp)) {
    return refuse(ErrorForm::kV1, 400, Sprintf("retention policy not found: %s", rp));
  }
  if (auto [p, err] = parsePrecision(param(values, "precision")); err) {
    return refuse(ErrorForm::kV1, 400, err.Message());
  }
  return screenBody(head, ErrorForm::kV1, true);
}

http::Refusal Handler::screenPromWrite(const http::Request& head) {
  // Prometheus's own path writes to the one database.
  const bool required = head.path != promwrite::kPath;
  if (http::Refusal r = screenDatabase(param(queryValues(head), "db"), required); r.status != 0) {
    return r;
  }
  if (auto [code, message] = promwrite::CheckHead(head.header); code != 0) {
    return refuse(ErrorForm::kV1, code, message);
  }
  // The body is a snappy block, whatever its Content-Encoding says: only its size is screened.
  return screenBody(head, ErrorForm::kV1, false);
}

http::Refusal Handler::screenOTLP(const http::Request& head) {
  return screenBody(head, ErrorForm::kV1, true);
}

http::Refusal Handler::screenDatabase(const std::string& db, bool required) {
  if (db.empty() && required) {
    return refuse(ErrorForm::kV1, 400, "database is required");
  }
  if (!db.empty() && db != config_.database) {
    return refuse(ErrorForm::kV1, 404, Sprintf("database not found: %q", db));
  }
  return {};
}

http::Refusal Handler::screenWriteV2(const http::Request& head) {
  // The bucket names the database, and after a slash its retention policy, as InfluxDB 1.8
  // maps it; the organisation is not used.
  const url::Values values = queryValues(head);
  const std::string bucket = param(values, "bucket");
  if (bucket.empty()) {
    return refuse(ErrorForm::kV2, 400, "bucket is required");
  }
  const size_t slash = bucket.find('/');
  if (bucket.substr(0, slash) != config_.database ||
      (slash != std::string::npos && !defaultPolicy(bucket.substr(slash + 1)))) {
    return refuse(ErrorForm::kV2, 404, Sprintf("bucket %q not found", bucket));
  }
  if (auto [p, err] = parseV2Precision(param(values, "precision")); err) {
    return refuse(ErrorForm::kV2, 400, err.Message());
  }
  return screenBody(head, ErrorForm::kV2, true);
}

http::Refusal Handler::screenBody(const http::Request& head, ErrorForm form, bool encoded) {
  const std::string encoding =
      ascii::ToLower(ascii::TrimSpace(head.header.Get("Content-Encoding")));
  if (encoded && !encoding.empty() && encoding != "gzip" && encoding != "identity") {
    return refuse(
        form, 400,
        Sprintf("unsupported Content-Encoding %q: it must be gzip or identity", encoding));
  }
  const std::string length = head.header.Get("Content-Length");
  if (auto [n, err] = strconv::ParseUint(length, 64); !err && n > config_.maxBodyBytes) {
    return refuse(form, 413,
                  Sprintf("request body too large: over %d bytes",
                          static_cast<uint64_t>(config_.maxBodyBytes)));
  }
  return {};
}

void Handler::servePing(http::ResponseWriter& w, const http::Request&) { answer(w, 204); }

void Handler::serveWrite(http::ResponseWriter& w, const http::Request& r) {
  write(w, r, parsePrecision(param(queryValues(r), "precision")).value, ErrorForm::kV1, API::kV1);
}

void Handler::serveWriteV2(http::ResponseWriter& w, const http::Request& r) {
  write(w, r, parseV2Precision(param(queryValues(r), "precision")).value, ErrorForm::kV2, API::kV2);
}

void Handler::serveHealth(http::ResponseWriter& w, const http::Request&) {
  const std::string reason = config_.readiness ? config_.readiness() : std::string();
  const bool ready = reason.empty();
  answer(w, ready ? 200 : 503,
         Sprintf("{\"name\":\"influxdb\",\"message\":%s,\"status\":\"%s\",\"checks\":[],"
                 "\"version\":\"%s\"}\n",
                 quoteJSON(ready ? "ready for queries and writes" : reason),
                 ready ? "pass" : "fail", kVersion));
}

void Handler::serveOTLP(http::ResponseWriter& w, const http::Request& r) {
  BudgetShare share(inflated_, config_.maxBytesInFlight);
  std::string inflatedBody;
  std::string_view body;
  if (readBody(w, r, ErrorForm::kV1, config_, stats_.door(API::kOTLP), share, inflatedBody, body)) {
    config_.otlp->ServeHTTP(w, r, body);
  }
}

void Handler::write(http::ResponseWriter& w, const http::Request& r, Precision precision,
                    ErrorForm form, API api) {
  DoorStats& stats = stats_.door(api);
  // Declared before the inflated body, so that its share is given back after the body is gone.
  BudgetShare share(inflated_, config_.maxBytesInFlight);
  std::string inflatedBody;
  std::string_view body;
  if (!readBody(w, r, form, config_, stats, share, inflatedBody, body)) return;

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
  const lineprotocol::InfluxDBRules rules{config_.maxKeysPerLine, config_.unsignedSuffix};
  Error submitErr;
  bool gone = false;
  size_t nextCheck = kClientCheckBytes;
  size_t at = 0;
  while (at < body.size() && !submitErr) {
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
    lineprotocol::Parsed p = lineprotocol::ParseInfluxDBRecord(record, precision, now, rules);
    if (p.err) {
      if (p.dropped) ++dropped;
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
  bump(stats.points, accepted);
  bump(stats.refusedLines, static_cast<int64_t>(refused));
  if (gone) {
    bump(stats_.abandoned);
    answerError(w, form, 503,
                Sprintf("the client closed the connection: the write was abandoned after %d "
                        "points",
                        accepted));
    return;
  }

  if (submitErr) {
    answerRefusedList(w, form, submitErr);
    return;
  }
  if (refused == 0) {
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
  answerError(w, form, 400, refusals);
}

void Handler::servePromWrite(http::ResponseWriter& w, const http::Request& r) {
  BudgetShare share(inflated_, config_.maxBytesInFlight);
  promwrite::Options o;
  o.maxBodyBytes = config_.maxBodyBytes;
  o.maxLabels = config_.maxKeysPerLine;
  o.unsignedSuffix = config_.unsignedSuffix;
  o.addedTags = &config_.addedTags;
  o.reserve = [&share](size_t n) { return share.Take(n); };
  o.submit = [this](std::vector<metrics::Point> points) {
    return metrics::SubmitSlice(Background(), config_.endpoint, std::move(points));
  };
  const promwrite::Outcome out = promwrite::Write(r.body, o, stats_.prom);
  DoorStats& stats = stats_.door(API::kProm);
  bump(stats.points, out.accepted);
  if (out.submitErr) {
    answerRefusedList(w, ErrorForm::kV1, out.submitErr);
  } else if (out.status == 204) {
    answer(w, 204);
  } else {
    if (out.status == 413) bump(stats.refused[static_cast<size_t>(http::Refused::kBodyTooLarge)]);
    if (out.status == 503) bump(stats.refused[static_cast<size_t>(http::Refused::kBudget)]);
    answerError(w, ErrorForm::kV1, out.status, out.message);
  }
}

void Handler::serveQuery(http::ResponseWriter& w, const http::Request& r) {
  std::string q = param(queryValues(r), "q");
  if (q.empty() && r.method == "POST" &&
      ascii::HasPrefixFold(r.header.Get("Content-Type"), "application/x-www-form-urlencoded")) {
    q = param(url::ParseQuery(r.body).value, "q");
  }
  if (q.empty()) {
    answerError(w, ErrorForm::kV1, 400, "missing required parameter \"q\"");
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
      // The statement is not echoed: it may carry a password (CREATE USER ... WITH PASSWORD).
      answerError(w, ErrorForm::kV1, 400,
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
