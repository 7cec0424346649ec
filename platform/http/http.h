#pragma once

// HTTP/1.1 over our own connections: a server on a net::Listener with an exact-path router and a
// graceful shutdown, and the client half (write a request, read a response) that protocol
// upgrades need. Shaped after Go's net/http.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::event {
class Group;
}

namespace quelt::http {

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();
// "http: connection has been hijacked": a write to a ResponseWriter after Hijack.
const Error& ErrHijacked();

// The standard reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string StatusText(int code);

// Header fields in the order received or added. Names compare without regard to case; they are
// kept as given. Not thread-safe.
class Header {
 public:
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  // All values of name, in order (repeated fields are not split at commas).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether the comma-separated list header value contains token, without regard to case
// ("Connection: keep-alive, Upgrade" contains "upgrade").
bool HeaderHasToken(const Header& header, std::string_view name, std::string_view token);

// One request. On the server every field is filled from the wire; on the client method, target,
// host, header and body are what WriteRequest sends.
struct Request {
  std::string method = "GET";
  // The request-target as sent: "/metrics?x=1".
  std::string target = "/";
  // The path of target, still escaped, without the query ("/metrics").
  std::string path;
  // The query of target without "?"; empty when none.
  std::string rawQuery;
  // The Host header (or the authority of an absolute-form target).
  std::string host;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  Header header;
  std::string body;
  // The peer's address (server side); null on the client.
  std::shared_ptr<const net::Addr> remoteAddr;
  // Server side: the head announces a body (a Content-Length above 0, or chunked).
  bool hasBody = false;
};

// A connection taken over from the server: conn now belongs to the caller, and buffered holds
// the bytes the server had already read past the request (the start of the new protocol).
struct Hijacked {
  std::shared_ptr<net::Conn> conn;
  std::string buffered;
};

// What a handler answers with. Used only on the handler's thread, only during the call.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after WriteHeader (or the first Write) have no effect.
  virtual Header& Headers() = 0;
  // Sets the status code (200 when never called); only the first call counts.
  virtual void WriteHeader(int statusCode) = 0;
  // Appends to the body (calling WriteHeader(200) first if needed). The response is sent, with
  // its Content-Length, when the handler returns.
  virtual Result<size_t> Write(std::span<const char> data) = 0;
  Result<size_t> WriteString(std::string_view data) {
    return Write(std::span(data.data(), data.size()));
  }
  Result<size_t> Write(std::string_view data) { return WriteString(data); }
  Result<size_t> Write(const std::string& data) { return WriteString(data); }
  // Takes the connection away from the server. When WriteHeader was called, the status line and
  // header fields are written first exactly as they stand (no Content-Length is added), followed
  // by any body written so far; a 101 answer is written this way. The server forgets the
  // connection: Shutdown does not wait for it and Close does not close it. A second call fails
  // with ErrHijacked().
  virtual Result<Hijacked> Hijack() = 0;
  // Whether the client has gone: its connection closed or reset by the peer (a half-close
  // counts, as it does for Go's request contexts), told without reading. A long handler asks
  // now and then, to stop work whose answer nobody will read. False when it cannot be told.
  virtual bool ClientGone() { return false; }
};

// Handles one request; runs on the connection's thread (Serve) or a handler thread (ServeOnLoops).
// An exception escaping it is logged and ends the connection (the client sees it closed).
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Writes a text/plain answer with code and "msg\n", as Go's http.Error does.
void WriteError(ResponseWriter& w, std::string_view msg, int code);

// An exact-path router: a request whose path equals a registered path, byte for byte, goes to
// its handler; every other request is answered 404 "404 page not found". Thread-safe; handlers
// may be added while serving.
class ServeMux {
 public:
  // Panics on an empty path or a path registered before.
  void Handle(std::string path, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // A Handler calling ServeHTTP on this router, which must outlive it.
  Handler AsHandler() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// A request refused on its head alone: status (0: not refused), the text of the answer and its
// extra header fields (the Content-Type among them replaces text/plain).
struct Refusal {
  Refusal() = default;
  Refusal(int s, std::string t, Header h = {})
      : status(s), text(std::move(t)), header(std::move(h)) {}

  int status = 0;
  std::string text;
  Header header;
};

// Why the server refused a request on its own (not a screen's or a handler's answer), as
// ServerOptions::refused reports it.
enum class Refused {
  kFraming,       // 400 or 501: Transfer-Encoding and Content-Length that frame no sound body
  kBadRequest,    // 400: a head that does not parse, a bad target, no Host
  kHeadTooLarge,  // 431: a head over maxHeaderBytes
  kHeadTimeout,   // not answered: a head not complete within headerTimeout
  kBodyTooLarge,  // 413: a body over maxBodyBytes
  kBudget,        // 503: a body whose bytes would take all bodies past maxBodyBytesInFlight
  kSlowBody,      // 408: a body arriving slower than minBodyRate
  kBodyTimeout,   // 408: a body not complete within readTimeout
};
inline constexpr int kRefusedReasons = 8;
// The reason's name in metrics: "framing", "bad_request", "head_too_large", "head_timeout",
// "body_too_large", "budget", "slow_body", "body_timeout".
std::string_view RefusedName(Refused reason);

// The server's bounds; a zero time-out is none. A connection past a head's or the idle
// time-out is closed without an answer; a body past readTimeout or minBodyRate gets 408.
struct ServerOptions {
  // From a connection's start, or from the first byte of a later request, until the request
  // head is complete.
  Duration headerTimeout = 10 * kSecond;
  // From the first byte of a request until its body is complete.
  Duration readTimeout = 60 * kSecond;
  // How long a kept-alive connection may wait for the first byte of its next request.
  Duration idleTimeout = 2 * kMinute;
  // How long writing one answer may take (a 101 answer written by Hijack is not bounded).
  Duration writeTimeout = 60 * kSecond;
  // The largest request head (request line and header fields) in bytes; larger ones get 431.
  size_t maxHeaderBytes = 64 << 10;
  // The largest request body in bytes; larger ones get 413.
  size_t maxBodyBytes = 10 << 20;
  // The bytes of request bodies that all connections together may hold at once, from reading a
  // body until its answer is sent. A body is charged as its bytes arrive (in steps of 64 KiB,
  // the last step no more than it needs), never by what its head declares; a request whose
  // received bytes would go over is answered 503 and its connection closed (and logged).
  // 0: no bound beyond maxBodyBytes per connection.
  size_t maxBodyBytesInFlight = 0;
  // The slowest a body may arrive, in bytes a second averaged over the body so far, once it has
  // been arriving for minBodyRateGrace: a slower one is answered 408 and its connection
  // closed. 0: no bound but readTimeout.
  size_t minBodyRate = 0;
  Duration minBodyRateGrace = 5 * kSecond;
  // After a refusal the server answers, then reads and throws away what the client still sends
  // until it stops (a pause of drainQuiet), drainBytes have come or drainTime has passed, and
  // only then closes: a client still sending reads the answer rather than a reset.
  size_t drainBytes = 64 << 10;
  Duration drainTime = 1 * kSecond;
  Duration drainQuiet = 200 * kMillisecond;
  // Told of every request the server refuses on its own, with the status answered (0: none),
  // on the connection's thread (an I/O loop's, under ServeOnLoops: it must not block). Null:
  // not told.
  std::function<void(Refused reason, int status)> refused;
  // Looks at each request head (body empty) before any of its body is read; a refusal is
  // answered with its status and text, and the connection closed with the body unread. Null:
  // every head goes on.
  std::function<Refusal(const Request& head)> screen;
  // Where the server reports, one line each, what it cannot answer (a handler's exception, an
  // accept error it retries) and the connections it closes for a bound (a request head not
  // complete in time or too large). Null: nowhere.
  std::function<void(const std::string&)> errorLog;
  // Under ServeOnLoops: the most threads that run handlers at once (at least 1). A request
  // whose body is in waits, in order, for one of them; a thread idle for a while ends.
  size_t maxHandlerThreads = 64;
};

class ServerState;

// An HTTP/1.1 server: one thread per connection ("http-conn"), or connections on I/O loops
// (ServeOnLoops); keep-alive and pipelining, requests answered in order. Malformed requests are
// answered 400 (431, 413, 503, 408 for the limits) and the connection is closed. A body is framed
// as RFC 9112 asks: a Transfer-Encoding whose last coding is not chunked, that names chunked twice,
// that comes with a Content-Length or in an HTTP/1.0 request, and a Content-Length that is not one
// number of digits, are 400; chunked after another coding is 501 (no other coding is implemented);
// each closes the connection, so that no byte of such a body is ever read as a request. A
// connection waiting for its next request is reported idle (net::ReportIdle).
//
// Thread safety: all methods may be called from any thread. The server's state outlives the
// object while connection threads still run; destroying the object calls Close.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from listener until it fails or the server is shut down; takes over the
  // listener (Shutdown and Close close it). Returns ErrServerClosed() after Shutdown or Close
  // (at once when called after them), else the listener's error. Temporary accept errors
  // (net::IsTemporary) are retried after a pause of 5 ms doubling up to 1 s.
  Error Serve(std::shared_ptr<net::Listener> listener);

  // As Serve, but each accepted connection whose socket can be lent (net::socketLender), or
  // whose TLS can be (net::tlsLender: a net::TLSServer connection, its TLS then run by a layer
  // on the loop), is driven by one of loops, with no thread of its own: its bytes are parsed on
  // the loop as they arrive, under the same bounds, statuses and log lines (a handshake counts
  // against the head's time-out, as under Serve), and its handlers run on a pool of at
  // most options.maxHandlerThreads threads that grows with the requests running, never with
  // the connections. Any other connection gets a thread, as under Serve. The loops must
  // outlive the connections (Shutdown or Close, then the loops).
  Error ServeOnLoops(std::shared_ptr<net::Listener> listener, event::Group& loops);

  // Graceful stop: closes the listeners, then closes connections as soon as they are idle
  // (waiting for a request of which no byte has arrived) and waits until none is left. Returns
  // null when all are gone, or ctx.Err() when ctx ends first (connections still active stay
  // open: call Close to cut them). Hijacked connections are not waited for.
  Error Shutdown(const Context& ctx);

  // Closes the listeners and every connection at once; does not wait for handlers to return.
  Error Close();

 private:
  Error serve(std::shared_ptr<net::Listener> listener, event::Group* loops);

  std::shared_ptr<ServerState> state_;
};

// A response as read by the client half.
struct Response {
  int statusCode = 0;
  // The reason phrase as sent ("Switching Protocols").
  std::string reason;
  // 10 or 11.
  int version = 11;
  Header header;
  // Empty for 1xx, 204 and 304 answers and for answers to HEAD.
  std::string body;
  // The bytes read past the response (after a 101, the start of the new protocol).
  std::string buffered;
};

// Writes req as an HTTP/1.1 request on conn: the request line with req.target, a Host field from
// req.host (unless req.header has one), req.header, and a Content-Length when the body is not
// empty or the method is POST or PUT. Fails on a conn error, or for a method, target or header
// text that contains CR, LF or (in names and the method) spaces.
Error WriteRequest(net::Conn& conn, const Request& req);

// Reads one response from conn (with conn's own deadlines); method is the request's, so that a
// response to HEAD is read without a body. A body is limited to maxBodyBytes. Errors: the conn's
// errors, ErrEOF() when the peer closes before sending anything, ErrUnexpectedEOF() when it ends
// in the middle, "malformed HTTP response: ..." for bytes that do not parse, a status code below
// 100 or a body too large.
Result<Response> ReadResponse(net::Conn& conn, std::string_view method = "GET",
                              size_t maxBodyBytes = 10 << 20);

}  // namespace quelt::http
