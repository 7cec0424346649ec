#pragma once

// An InfluxDB 1.x compatible HTTP front door: the write API that InfluxDB's clients, its shell
// and shell scripts already speak, in front of a metrics endpoint. Lines are parsed by the
// lineprotocol parser, checked as the writer will write them, and handed to the endpoint as
// lists, the same path a gRPC call's points take.
//
//   POST /write?db=&rp=&precision=&u=&p=   line protocol (Content-Encoding: gzip accepted)
//   POST /api/v2/write?bucket=&org=&precision=   the same in InfluxDB 2.x's form
//   GET|HEAD /ping                          204, with X-Influxdb-Version
//   GET|HEAD /health                        readiness, in InfluxDB 2.x's form
//   GET|POST /query?q=                      what clients send before they write
//   POST /api/v1/prom/write?db=, /api/v1/write   Prometheus remote write (promwrite.h)

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "metrics/endpoint.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/metrics.h"
#include "metrics/promwrite/promwrite.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::otlp {
class Receiver;
}  // namespace quelt::otlp
namespace quelt::event {
class Group;
}

namespace quelt::influxlisten {

// The doors of the write API, as the metrics page labels them (api="..."): InfluxDB 1.x's
// /write ("v1"), InfluxDB 2.x's /api/v2/write ("v2"), Prometheus remote write ("prom"),
// OpenTelemetry's /v1/metrics ("otlp"), and everything else ("other": /ping, /query, /health,
// unknown paths, and what the HTTP server refuses before a door is known).
enum class API : uint8_t { kV1, kV2, kProm, kOTLP, kOther };
inline constexpr size_t kAPIs = 5;
std::string_view APIName(API api);

// The status codes counted one by one; any other is counted as 500.
inline constexpr std::array<int, 13> kCodes = {200, 204, 400, 401, 404, 405, 408,
                                               413, 415, 431, 500, 501, 503};

// What one door has answered and taken.
struct DoorStats {
  std::array<std::atomic<int64_t>, kCodes.size()> answers{};  // by kCodes
  std::atomic<int64_t> points{0};  // points accepted by the endpoint (not OTLP's: its receiver's)
  std::atomic<int64_t> refusedLines{0};  // lines refused: unparsable or not writable
  // Requests refused for a bound or their framing, by reason (index: http::Refused).
  std::array<std::atomic<int64_t>, http::kRefusedReasons> refused{};
};

// What the front door has answered, counted with relaxed atomics (read them at any time).
struct Stats {
  std::array<DoorStats, kAPIs> doors;
  std::atomic<int64_t> abandoned{0};  // writes left unfinished: the client went away
  // Prometheus remote write: its requests are also counted above by their answer.
  promwrite::Stats prom;

  DoorStats& door(API api) { return doors[static_cast<size_t>(api)]; }
  const DoorStats& door(API api) const { return doors[static_cast<size_t>(api)]; }
  // Counts an answer of door api.
  void Count(API api, int status);
  // Counts a refusal by reason, and (status not 0: answered) by status.
  void CountRefused(API api, http::Refused reason, int status);
  // Summed over the doors.
  int64_t Answered(int status) const;
  int64_t Points() const;
  int64_t RefusedLines() const;
  int64_t Refused(http::Refused reason) const;

  // "W writes; P points; L lines refused; answered 400 B, 401 U, 404 N, 405 M, 413 T, 503 S"
  // (W: the write requests answered 204), and after a remote write "; remote write: R
  // requests, S samples, dropped D stale and N NaN or Inf, refused F (E series)".
  std::string String() const;
};

// The version the answers carry in X-Influxdb-Version: the InfluxDB 1.x release whose write
// API this one follows.
inline constexpr char kVersion[] = "1.6.7";

// The largest body accepted by default, compressed or inflated: InfluxDB's own default.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{25} << 20;

// The default bound on the bytes of bodies held at once by all requests, received and
// inflated each: five of the largest bodies, or a few hundred of the usual ones.
inline constexpr size_t kDefaultMaxBytesInFlight = size_t{128} << 20;

// The default bound on the tags and fields of one line.
inline constexpr size_t kDefaultMaxKeysPerLine = 65536;

// A write's parsing looks this often (in bytes of its body) whether its client is still there,
// and stops when it is not.
inline constexpr size_t kClientCheckBytes = 256 << 10;

// The points handed to the endpoint in one SubmitSlice: a body's points are never all held at
// once.
inline constexpr size_t kSliceSize = 1000;

// The refused lines an error answer lists; the rest are counted in one closing line.
inline constexpr size_t kMaxListedErrors = 100;

// The form of a path's error answers: InfluxDB 1.x's {"error":"<message>"}, or 2.x's
// {"code":"<code>","message":"<message>"} (codes as InfluxDB 2.x names them: "invalid" for 400,
// "unauthorized", "not found", "method not allowed", "request too large", "unavailable").
enum class ErrorForm { kV1, kV2 };

struct Config {
  // The one database writes may name (required).
  std::string database;
  // Where the points go (required). SubmitSlice's error for a list means the endpoint could not
  // take it now (closed, a full queue or spool, a failing spool): 503.
  std::shared_ptr<metrics::Interface> endpoint;
  // Whether a presented token is one of the accepted ones, in time that does not depend on the
  // token. Null: no authentication.
  std::function<bool(std::string_view token)> authorize;
  // The bound on a request body, and on a gzip body's inflated size.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // The bound on the tags and fields of one line (0: none); a line with more is refused as
  // unparsable ("too many keys: over N"), and the rest of it is not read.
  size_t maxKeysPerLine = kDefaultMaxKeysPerLine;
  // The bytes all requests together may hold at once, counted twice over: bodies as received
  // (the HTTP server charges a body as its bytes arrive, and refuses with 503 a body whose
  // received bytes would go over) and bodies as inflated (a gzip body whose inflation would go
  // over is 503). 0: no bound but the connection cap times maxBodyBytes.
  size_t maxBytesInFlight = kDefaultMaxBytesInFlight;
  // The writer's unsigned form and the tags the endpoint adds to every point: each point is
  // checked as the writer will write it, so that a point it refuses is refused alone, its line
  // named in the answer.
  bool unsignedSuffix = false;
  metrics::Tags addedTags;
  // Why the daemon is not ready to take writes now, or empty while it is: /health answers
  // "pass" or "fail" and the reason by it. Null: always ready.
  std::function<std::string()> readiness;
  // The time of receipt, given to points without a timestamp; must outlive the handler.
  Clock* clock = &RealClock();
  // Serves OpenTelemetry's POST /v1/metrics when set (otlp::Receiver::ServeHTTP), behind the
  // same method, token, body size and gzip handling as /write. Null: 404 there.
  std::shared_ptr<otlp::Receiver> otlp;
  // Where writes answered 400 for refused lines are logged, one line each with the peer, the
  // count and the first refusal, its client text escaped (log/escape.h). Null: nowhere.
  std::shared_ptr<log::Interface> log;
};

// The HTTP side of the front door. Safe from any number of connection threads.
//
// Answers, with InfluxDB's JSON bodies ({"error":"..."}, Content-Type application/json) and an
// X-Influxdb-Version and X-Influxdb-Build header on every answer:
//   204 for a write whose lines were all accepted (once SubmitSlice returned for each list);
//   400 "unable to parse '<line>': <reason>" for each refused line, joined by line feeds (at most
//       kMaxListedErrors, then "and N more lines"), as "partial write: <those> dropped=<points
//       refused by the check>" when other lines of the body were accepted; 400 for a bad
//       precision, a body that does not inflate, a query it does not answer. A line that gives a
//       field another type than an earlier line of the same body gave it is refused so (reason
//       "error converting point format: field type conflict: ..."), since InfluxDB would refuse
//       the whole batch it lands in; bodies are not compared with each other;
//   401 "authorization failed" when authorize is set and none of the Basic password, the p
//       parameter or "Authorization: Token <t>" (or "Token <user>:<t>"; on /v1/metrics also
//       "Bearer <t>") names a token (checked before the body is read);
//   404 "database not found: \"<db>\"" for another database, before the body is read;
//   413 for a body over maxBodyBytes, or one that inflates beyond it (inflated in a bounded
//       loop, never held whole past the bound);
//   503 when the endpoint refuses a list: "queue full: try again later" or "spool full: try
//       again later" with "Retry-After: 1" when it has no room now, "unable to accept the
//       points: <error>" otherwise; when inflating a body would take the inflated bytes of all
//       requests over maxBytesInFlight. The lists before the refused one stay accepted: a
//       client that retries sends their points again, and InfluxDB keeps one of identical
//       points (same series, same time);
//   405 for other methods on the paths served, 404 "404 page not found" for other paths.
// /api/v2/write answers as InfluxDB 2.x does, with {"code":"<code>","message":"<message>"}
// bodies (ErrorForm::kV2) of the same messages, except that:
//   the bucket is "<database>" or "<database>/<retention policy>" (the policy is not used, as
//       /write's rp is not), and another one is 404 "bucket \"<bucket>\" not found";
//   precision is ns, us, ms or s.
// A body with refused lines is taken as InfluxDB 1.8 takes it there: the lines that pass are
// handed on, and the answer is the same partial write.
// /health answers 200 {"name":"influxdb","message":"ready for queries and writes","status":
// "pass",...} while readiness returns empty, 503 with "status":"fail" and its reason as the
// message otherwise; without credentials, as /ping.
// Remote writes are answered as Prometheus expects (promwrite::Write): 204; 400 for a body that
// can never pass or for refused series (the rest accepted); 413; 415 for another version; 503,
// with Retry-After when the endpoint has no room now, as above.
// A write whose client goes away (its connection closed or reset) while the body is parsed
// stops at the next check (every kClientCheckBytes of the body): the lists already handed over
// stay accepted, the rest is dropped, and the write is counted abandoned (answered 503 "the
// client closed the connection", which only a half-closed client still reads).
// Before the handler the HTTP server refuses (text/plain, and closes): framing that leaves a
// body's length uncertain (400, or 501 for a transfer coding other than chunked), a head over
// its bound (431), a body over maxBodyBytes (413), a body whose received bytes would take all
// bodies past maxBytesInFlight (503), a body too slow or stalled (408); each counted in
// Stats::refused.
// No answer or log line carries a credential.
class Handler final {
 public:
  // Panics on a config without database or endpoint (a programmer error).
  explicit Handler(Config config);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers a request. The checks of Screen are made again first, so that a request that
  // reaches the handler without Screen (another server path) is refused as Screen refuses it:
  // without its token among them.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r);
  // The refusals decided on the request head: paths, methods, authentication, and each path's
  // own checks (database, precision, a declared body size); for http::ServerOptions::screen.
  // Each refusal is counted.
  http::Refusal Screen(const http::Request& head);

  // Counts a request the HTTP server refused before the handler (api "other": the server does
  // not say which path); for http::ServerOptions::refused.
  void CountRefusal(http::Refused reason, int status) {
    stats_.CountRefused(API::kOther, reason, status);
  }

  const Stats& stats() const { return stats_; }
  const Config& config() const { return config_; }

 private:
  // A path served: the methods it takes (as an Allow header lists them), whether it asks for a
  // token (when authorize is set), the form of its error answers, the checks of its head beyond
  // method and token (null: none), and what answers it.
  struct Route {
    std::string_view path;
    API api;
    std::string_view methods;
    bool authenticated;
    ErrorForm form;
    http::Refusal (Handler::*screen)(const http::Request& head);
    void (Handler::*serve)(http::ResponseWriter& w, const http::Request& r);
  };
  // The route of path, or null.
  static const Route* route(std::string_view path);

  http::Refusal screenWrite(const http::Request& head);
  http::Refusal screenWriteV2(const http::Request& head);
  http::Refusal screenPromWrite(const http::Request& head);
  http::Refusal screenOTLP(const http::Request& head);
  // The db parameter: another database than the one is 404; none is 400 when required.
  http::Refusal screenDatabase(const std::string& db, bool required);
  // The checks of a body's head common to the paths that take one: its declared size, and
  // when encoded says its Content-Encoding is what the path decodes (gzip or identity), that.
  http::Refusal screenBody(const http::Request& head, ErrorForm form, bool encoded);
  void servePing(http::ResponseWriter& w, const http::Request& r);
  void serveWrite(http::ResponseWriter& w, const http::Request& r);
  void serveWriteV2(http::ResponseWriter& w, const http::Request& r);
  void serveHealth(http::ResponseWriter& w, const http::Request& r);
  // Takes a write's body, its timestamps in precision: inflates it, parses and checks each
  // line, hands the points on in lists and answers, its errors in form: the lines that pass are
  // handed on and the answer names the others (InfluxDB 1.x's partial write). Counted as api's.
  void write(http::ResponseWriter& w, const http::Request& r, lineprotocol::Precision precision,
             ErrorForm form, API api);
  void serveQuery(http::ResponseWriter& w, const http::Request& r);
  void servePromWrite(http::ResponseWriter& w, const http::Request& r);
  void serveOTLP(http::ResponseWriter& w, const http::Request& r);

  const Config config_;
  Stats stats_;
  std::atomic<size_t> inflated_{0};  // the inflated bytes held by all requests now
};

// The connection side: bounds on what a client can make the server spend, as the other front
// doors have them. The connection cap is the listener's (netutil's limit listener).
struct ListenOptions {
  // From a connection's start (the TLS handshake included) until its first request head is
  // complete; from the first byte of a later request until its head is complete.
  Duration handshakeTimeout = 3 * kSecond;
  // From a request's first byte until its body is complete, and for writing its answer.
  Duration readTimeout = 60 * kSecond;
  // How long a kept-alive connection may wait for its next request.
  Duration idleTimeout = 5 * kMinute;
  // The largest request head; larger ones get 431.
  size_t maxHeaderBytes = 16 << 10;
  // The slowest a body may arrive, in bytes a second averaged over the body from its 5th
  // second: a slower one is answered 408 (as is one not complete within readTimeout). 0: off.
  size_t minBodyRate = 64 << 10;
  // The TLS configuration of each accepted connection (called per connection, so a reloaded
  // one applies to new connections); null: plain HTTP.
  std::function<std::shared_ptr<const net::TLSServerConfig>()> tls;
  // Where connections closed for a bound and serving errors are logged (null: nowhere).
  std::shared_ptr<log::Interface> log;
  // The I/O loops that drive the connections, HTTP or HTTPS (http::Server::ServeOnLoops), with
  // at most maxHandlerThreads handlers at once; null: a thread per connection. Not owned: they
  // must outlive the server.
  event::Group* loops = nullptr;
  size_t maxHandlerThreads = 64;
};

// A serving front door: its HTTP server on a thread of its own ("influx-serve"). Safe from any
// thread; destroying it closes it.
class Server final {
 public:
  // Serves handler on listener (taken over: the server closes it), with TLS on each accepted
  // connection when options.tls is set. Fails only when the thread cannot start.
  static Result<std::unique_ptr<Server>> Serve(std::shared_ptr<net::Listener> listener,
                                               std::shared_ptr<Handler> handler,
                                               const ListenOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Handler& handler() const { return *handler_; }
  // The listener given to Serve (under the TLS of each connection), for its counters.
  const std::shared_ptr<net::Listener>& Listener() const { return listener_; }

  // Stops accepting and waits until the requests being answered have ended, or until ctx ends
  // (then the connections left are cut); joins the serving thread. Later calls return null at
  // once.
  Error Shutdown(const Context& ctx);

 private:
  Server(std::shared_ptr<Handler> handler, std::shared_ptr<http::Server> http,
         std::shared_ptr<net::Listener> listener)
      : handler_(std::move(handler)), http_(std::move(http)), listener_(std::move(listener)) {}

  const std::shared_ptr<Handler> handler_;
  const std::shared_ptr<http::Server> http_;
  const std::shared_ptr<net::Listener> listener_;
  std::mutex mu_;
  Thread serve_;  // guarded by mu_
};

}  // namespace quelt::influxlisten
