#include "platform/http/http.h"

#include <algorithm>
#include <atomic>

// Beast 1.74 trips GCC 12's -Wmaybe-uninitialized on boost::optional inside its parser.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"
#include "platform/event/event.h"
#include "platform/event/tls.h"
#include "platform/net/tls.h"

namespace quelt::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed.
const Error& ErrServerClosed() {
  static const Error* const err = new Error(errors::Sentinel("http: Server closed"));
  return *err;
}

const Error& ErrHijacked() {
  static const Error* const err = new Error(errors::Sentinel("http: connection has been hijacked"));
  return *err;
}

std::string_view RefusedName(Refused reason) {
  switch (reason) {
    case Refused::kFraming:
      return "framing";
    case Refused::kBadRequest:
      return "bad_request";
    case Refused::kHeadTooLarge:
      return "head_too_large";
    case Refused::kHeadTimeout:
      return "head_timeout";
    case Refused::kBodyTooLarge:
      return "body_too_large";
    case Refused::kBudget:
      return "budget";
    case Refused::kSlowBody:
      return "slow_body";
    case Refused::kBodyTimeout:
      return "body_timeout";
  }
  return "unknown";
}

// The range is checked before the cast, which would turn a negative code into a huge one. A code
// Beast does not know gives an empty string; statusLine then supplies a text of its own.
std::string StatusText(int code) {
  if (code < 0 || code > 999) return "";
  bhttp::status s = bhttp::int_to_status(static_cast<unsigned>(code));
  if (s == bhttp::status::unknown) return "";
  return std::string(bhttp::obsolete_reason(s));
}

namespace {

// The view points into the parser's message and must not outlive it.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool hasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Header values may not carry line breaks onto the wire; Go replaces them with spaces.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Statuses that HTTP defines as having no body. A client would take body bytes sent with one for
// the start of the next response.
bool bodylessStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// A synchronous Beast stream over a net::Conn. Conn errors other than the end of the stream are
// kept in err, since Beast only carries error codes.
class ConnStream {
 public:
  // conn is kept by reference and must outlive the stream. onBytes may be empty; otherwise it runs
  // after each read that brought bytes.
  ConnStream(net::Conn& conn, std::function<void()> onBytes)
      : conn_(conn), onBytes_(std::move(onBytes)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (eof_) {
      ec = asio::error::eof;
      return 0;
    }
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto [n, err] = conn_.Read(std::span(static_cast<char*>(b.data()), b.size()));
      if (err) {
        if (errors::Is(err, ErrEOF())) {
          eof_ = true;
        } else {
          err_ = err;
        }
      }
      if (n > 0) {
        bytes_ += n;
        if (onBytes_) onBytes_();
        return n;
      }
      ec = eof_ ? error_code(asio::error::eof) : error_code(asio::error::connection_reset);
      return 0;
    }
    return 0;
  }

  // Beast's requirements for a synchronous read stream include this throwing form beside the one
  // with an error code.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const Error& Err() const { return err_; }
  // The bytes read so far.
  uint64_t Bytes() const { return bytes_; }

 private:
  net::Conn& conn_;
  std::function<void()> onBytes_;
  Error err_;
  uint64_t bytes_ = 0;
  bool eof_ = false;
};

// Depends on Conn::Write reporting a short write as an error, since the count is dropped.
Error writeAll(net::Conn& conn, std::string_view data) {
  auto [n, err] = conn.Write(std::span(data.data(), data.size()));
  (void)n;
  return err;
}

// A request body as a string that grows as its bytes arrive, never reserved at the size its
// head declares; each put is first charged (charge gets the body's size with the new bytes,
// and false refuses them: refused is set and the read fails).
struct chargedBody {
  struct value_type {
    std::string data;
    std::function<bool(size_t total)> charge;
    bool refused = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.data.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 64 << 10)));
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const size_t extra = asio::buffer_size(buffers);
      if (body_.charge && !body_.charge(body_.data.size() + extra)) {
        body_.refused = true;
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      ec = {};
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b = *it;
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return extra;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The status a request head's framing fields call for (RFC 9112 6.1, 6.3): 0 when they frame a
// body soundly; 400 when its length cannot be known for sure; 501 for a transfer coding other
// than chunked.
int framingStatus(const Header& h, int version) {
  auto elements = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& value : h.Values(name)) {
      std::string_view v = value;
      while (true) {
        const size_t comma = v.find(',');
        std::string_view e = v.substr(0, comma);
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
        if (!e.empty()) out.push_back(ascii::ToLower(e));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    return out;
  };
  const bool hasLength = h.Has("Content-Length");
  if (h.Has("Transfer-Encoding")) {
    if (hasLength || version < 11) return 400;
    const std::vector<std::string> codings = elements("Transfer-Encoding");
    if (codings.empty() || codings.back() != "chunked") return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
    return codings.size() > 1 ? 501 : 0;
  }
  if (!hasLength) return 0;
  // One number of digits, repeated (if at all) only as itself.
  const std::vector<std::string> lengths = elements("Content-Length");
  if (lengths.empty()) return 400;
  for (const std::string& n : lengths) {
    if (n != lengths.front()) return 400;
    if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return 400;
  }
  return 0;
}

// Copies the bytes read beyond the parsed message without consuming them, so Hijack clears the
// buffer itself.
std::string leftover(const beast::flat_buffer& buf) {
  auto d = buf.data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

}  // namespace

// Header

std::string Header::Get(std::string_view name) const {
  // The first field added wins. An empty result does not tell a missing field from an empty one;
  // Has does.
  for (const auto& [k, v] : fields_) {
    if (ascii::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (ascii::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return ascii::EqualFold(f.first, name); });
}

// Replaces all fields of that name, whatever their letter case, with one at the end of the list.
// The arguments must not point into this header's own fields, which Del destroys or moves before
// Add copies them.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return ascii::EqualFold(f.first, name); });
}

bool HeaderHasToken(const Header& header, std::string_view name, std::string_view token) {
  // Covers both ways to send a list: repeated fields and commas within one value.
  for (const std::string& value : header.Values(name)) {
    if (ascii::ListContainsFold(value, token)) return true;
  }
  return false;
}

void WriteError(ResponseWriter& w, std::string_view msg, int code) {
  // The fields must be set before WriteHeader, which in responseWriter takes a copy of them.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  (void)w.WriteString(body);
}

// ServeMux

void ServeMux::Handle(std::string path, Handler handler) {
  // Mistakes in registration panic at once instead of showing up later as 404 answers or a
  // silently replaced handler.
  if (path.empty()) Panic("http: invalid pattern");
  if (!handler) Panic("http: nil handler");
  std::lock_guard lock(mu_);
  if (handlers_.count(path) != 0) Panic("http: multiple registrations for " + path);
  handlers_.emplace(std::move(path), std::move(handler));
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // The handler is copied under the lock and called after its release, so requests do not wait for
  // each other and a handler may itself call Handle. Paths match exactly: "/a" does not serve
  // "/a/".
  Handler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(r.path);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  h(w, r);
}

// Captures this, so the mux must outlive the handler returned.
Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

// Server

namespace {

// The threads that run the handlers of connections on loops: they start as requests come and
// none is idle, up to max, and end after kIdle without work. Jobs wait in order.
class handlerPool : public std::enable_shared_from_this<handlerPool> {
 public:
  explicit handlerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}

  // Runs fn on a pool thread. Fails (and forgets fn) only when no thread runs and none can be
  // started.
  Error Run(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      work_.push_back(std::move(fn));
      if (idle_ > 0) cv_.notify_one();
      // Each job waiting has an idle thread to take it, or the pool grows.
      if (idle_ >= work_.size() || threads_ >= max_) return {};
      ++threads_;
    }
    Error err = TryGo("http-handler", [self = shared_from_this()] { self->work(); });
    if (!err) return {};
    MutexLock lock(mu_);
    --threads_;
    if (threads_ > 0) return {};
    work_.pop_back();
    return err;
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(10);

  void work() {
    MutexLock lock(mu_);
    for (;;) {
      while (work_.empty()) {
        ++idle_;
        const bool timedOut = cv_.wait_for(lock.native(), kIdle) == std::cv_status::timeout;
        mu_.AssertHeld();
        --idle_;
        if (work_.empty() && timedOut) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      lock.Unlock();
      try {
        fn();
      } catch (...) {
        // A job answers for its own failures; the thread goes on.
      }
      fn = nullptr;
      lock.Lock();
    }
  }

  const size_t max_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_ QUELT_GUARDED_BY(mu_);
  size_t threads_ QUELT_GUARDED_BY(mu_) = 0;
  size_t idle_ QUELT_GUARDED_BY(mu_) = 0;
};

}  // namespace

struct ConnEntry {
  std::shared_ptr<net::Conn> conn;
  // Waiting for a request of which no byte has arrived. Guarded by ServerState::mu.
  bool idle = true;
  // Set under ServerState::mu by Shutdown or Close, so that Shutdown's repeated passes close a
  // connection once.
  bool closed = false;
};

class ServerState {
 public:
  ServerState(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  const Handler handler;
  const ServerOptions options;

  // The body bytes held now, against options.maxBodyBytesInFlight.
  std::atomic<size_t> bodyBytes{0};

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool shuttingDown = false;
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::set<std::shared_ptr<ConnEntry>> conns;
  // The handler threads of connections on loops; made by the first ServeOnLoops.
  std::shared_ptr<handlerPool> pool;

  // Reports line on one line: a peer's text (an exception's message) cannot start another.
  void logf(std::string line) const {
    if (!options.errorLog) return;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    options.errorLog(line);
  }

  // Does nothing to the set when e has already left it. The notification lets Shutdown look again
  // whether conns is empty.
  void forget(const std::shared_ptr<ConnEntry>& e) {
    std::lock_guard lock(mu);
    conns.erase(e);
    cv.notify_all();
  }
};

namespace {

class responseWriter final : public ResponseWriter {
 public:
  // detach stops the server reading the connection and returns the bytes it had read past the
  // request.
  responseWriter(ServerState& st, std::shared_ptr<ConnEntry> entry,
                 std::function<std::string()> detach, bool head)
      : st_(st), entry_(std::move(entry)), detach_(std::move(detach)), head_(head) {}

  using ResponseWriter::Write;

  // ResponseWriter
  Header& Headers() override { return header_; }

  void WriteHeader(int statusCode) override {
    // The first status stands; later calls are ignored, as are calls after a hijack.
    if (status_ != 0 || hijacked_) return;
    if (statusCode < 100 || statusCode > 999) {
      Panic(Sprintf("invalid WriteHeader code %v", statusCode));
    }
    status_ = statusCode;
    // A snapshot: changes made through Headers() from here on are not sent.
    sentHeader_ = header_;
  }

  Result<size_t> Write(std::span<const char> data) override {
    if (hijacked_) return {0, ErrHijacked()};
    if (status_ == 0) WriteHeader(200);
    body_.append(data.data(), data.size());
    return {data.size(), {}};
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return {{}, ErrHijacked()};
    hijacked_ = true;
    st_.forget(entry_);
    Hijacked h{entry_->conn, detach_()};
    if (status_ != 0) {
      std::string out = statusLine(status_);
      appendFields(out, sentHeader_);
      out += "\r\n";
      out += body_;
      if (Error err = writeAll(*entry_->conn, out)) return {std::move(h), err};
    }
    return {std::move(h), {}};
  }

  bool ClientGone() override { return !hijacked_ && net::PeerGone(*entry_->conn); }

  bool hijacked() const { return hijacked_; }
  bool wantsClose() const { return HeaderHasToken(sentHeader_, "Connection", "close"); }

  // Sends the response; keepAlive says whether the connection goes on.
  Error finish(bool keepAlive, int version) {
    return writeAll(*entry_->conn, render(keepAlive, version));
  }

  // The response's bytes.
  std::string render(bool keepAlive, int version) {
    if (status_ == 0) WriteHeader(200);
    Header h = sentHeader_;
    if (!bodylessStatus(status_)) {
      if (!body_.empty() && !h.Has("Content-Type")) {
        h.Set("Content-Type", "text/plain; charset=utf-8");
      }
      h.Set("Content-Length", std::to_string(body_.size()));
    }
    if (!keepAlive) {
      h.Set("Connection", "close");
    } else if (version == 10) {
      h.Set("Connection", "keep-alive");
    }
    std::string out = statusLine(status_);
    appendFields(out, h);
    out += "\r\n";
    if (!head_ && !bodylessStatus(status_)) out += body_;
    return out;
  }

 private:
  static std::string statusLine(int code) {
    std::string text = StatusText(code);
    if (text.empty()) text = "status code " + std::to_string(code);
    return "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n";
  }

  static void appendFields(std::string& out, const Header& h) {
    for (const auto& [k, v] : h.Fields()) {
      // A malformed name drops the whole field, while a malformed value is kept with its line
      // breaks turned into spaces.
      if (k.empty() || hasCRLF(k) || k.find_first_of(" :") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += sanitizeValue(v);
      out += "\r\n";
    }
  }

  ServerState& st_;
  const std::shared_ptr<ConnEntry> entry_;
  const std::function<std::string()> detach_;
  const bool head_;
  Header header_;
  Header sentHeader_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

// The bytes of a refusal that ends the connection.
std::string simpleAnswer(int code, std::string_view text, const Header& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) + "\r\n";
  if (!extra.Has("Content-Type")) out += "Content-Type: text/plain; charset=utf-8\r\n";
  for (const auto& [name, value] : extra.Fields()) {
    // A screen's fields are the server's own text; a line break would end the head early.
    if (name.find_first_of("\r\n:") != std::string::npos) continue;
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

// How long the answer to a refusal may take to go out: the peer may not read.
constexpr Duration kRefusalWriteTime = 5 * kSecond;

// A refusal that ends the connection; written within a short time.
void writeSimple(net::Conn& conn, int code, std::string_view text, const Header& extra = {}) {
  (void)conn.SetWriteDeadline(AddDuration(std::chrono::steady_clock::now(), kRefusalWriteTime));
  (void)writeAll(conn, simpleAnswer(code, text, extra));
}

// Fills path, rawQuery and host from the target; false for a target that is no path, "*" or
// absolute URI.
bool splitTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii::HasPrefixFold(t, scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      // Replaces the value serveConn took from the Host field, so that assignment has to come
      // before this call.
      req.host = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.front() == '?') return false;
      break;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  return true;
}

// A request the server refuses on its head alone; code 0: none.
struct headRefusal {
  Refused why = Refused::kBadRequest;
  int code = 0;
  std::string_view text;
};

// Fills req (all but remoteAddr and the body) from the parsed head, and judges its framing,
// target and Host.
headRefusal checkHead(const bhttp::request_parser<chargedBody>& parser, Request& req) {
  const auto& m = parser.get();
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.version = static_cast<int>(m.version());
  for (const auto& f : m) req.header.Add(sv(f.name_string()), sv(f.value()));
  req.host = req.header.Get("Host");
  req.hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
  // Before anything else: a body of unknown length must not be read as a request.
  if (const int code = framingStatus(req.header, req.version); code != 0) {
    return {Refused::kFraming, code,
            code == 501 ? "501 Not Implemented: transfer codings other than chunked"
                        : "400 Bad Request: the body's length cannot be known "
                          "(Transfer-Encoding, Content-Length)"};
  }
  if (!splitTarget(req)) return {Refused::kBadRequest, 400, "400 Bad Request"};
  if (req.version >= 11 && !req.header.Has("Host")) {
    return {Refused::kBadRequest, 400, "400 Bad Request: missing required Host header"};
  }
  return {};
}

std::optional<SteadyTime> deadlineIn(Duration d) {
  // No deadline at all: an option of zero or less switches its limit off.
  if (d.Nanoseconds() <= 0) return std::nullopt;
  return AddDuration(std::chrono::steady_clock::now(), d);
}

std::string peerText(net::Conn& conn) {
  auto remote = conn.RemoteAddr();
  return remote ? remote->String() : "";
}

// Reads and throws away what the client still sends after a refusal, within the options'
// bounds, so that closing finds nothing unread (which would reset the connection and could
// take the answer with it).
void drain(net::Conn& conn, const ServerOptions& o, beast::flat_buffer& buf) {
  buf.clear();
  if (o.drainBytes == 0 || o.drainTime.Nanoseconds() <= 0) return;
  const auto end = AddDuration(std::chrono::steady_clock::now(), o.drainTime);
  char scratch[16 << 10];
  size_t read = 0;
  while (read < o.drainBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    (void)conn.SetReadDeadline(std::min(end, AddDuration(now, o.drainQuiet)));
    const size_t want = std::min(sizeof scratch, o.drainBytes - read);
    auto [n, err] = conn.Read(std::span(scratch, want));
    read += n;
    if (err) break;
  }
}

// A request body's share of maxBodyBytesInFlight, taken as its bytes arrive and given back,
// however the request ends, by the destructor.
class bodyShare {
 public:
  bodyShare(std::atomic<size_t>& held, size_t budget) : held_(held), budget_(budget) {}
  ~bodyShare() { held_.fetch_sub(n_); }
  bodyShare(const bodyShare&) = delete;
  bodyShare& operator=(const bodyShare&) = delete;

  // Whether the share can cover total bytes: grown by a step, or by no more than it lacks when
  // a whole step would go over the budget.
  bool cover(size_t total) {
    if (budget_ == 0 || total <= n_) return true;
    constexpr size_t kStep = 64 << 10;
    const size_t step = (total - n_ + kStep - 1) / kStep * kStep;
    return take(step) || take(total - n_);
  }
  size_t held() const { return held_.load(); }

 private:
  bool take(size_t more) {
    if (held_.fetch_add(more) + more > budget_) {
      held_.fetch_sub(more);
      return false;
    }
    n_ += more;
    return true;
  }

  std::atomic<size_t>& held_;
  const size_t budget_;
  size_t n_ = 0;
};

void serveConn(const std::shared_ptr<ServerState>& st, const std::shared_ptr<ConnEntry>& entry) {
  net::Conn& conn = *entry->conn;
  const ServerOptions& o = st->options;
  beast::flat_buffer buf;
  bool hijacked = false;
  bool first = true;
  // Whether the request being read has shown its first byte, whether its header clock starts
  // only then (a kept-alive connection waits on the idle clock first), and whether the
  // connection is reported idle.
  bool active = false;
  bool clockOnFirstByte = false;
  bool reportedIdle = false;
  auto markActive = [&] {
    if (active) return;
    active = true;
    if (clockOnFirstByte) (void)conn.SetReadDeadline(deadlineIn(o.headerTimeout));
    if (reportedIdle) net::ReportIdle(conn, false);
    reportedIdle = false;
    std::lock_guard lock(st->mu);
    entry->idle = false;
  };
  while (true) {
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown && buf.size() == 0) break;
      entry->idle = buf.size() == 0;
      st->cv.notify_all();
    }
    active = false;
    clockOnFirstByte = !first && buf.size() == 0;
    if (clockOnFirstByte) {
      (void)conn.SetReadDeadline(deadlineIn(o.idleTimeout));
      net::ReportIdle(conn, true);
      reportedIdle = true;
    } else {
      // A new connection's first request runs on the header clock from the start.
      (void)conn.SetReadDeadline(deadlineIn(o.headerTimeout));
      if (buf.size() != 0) markActive();
    }
    first = false;
    const auto requestStart = std::chrono::steady_clock::now();
    bhttp::request_parser<chargedBody> parser;
    parser.header_limit(static_cast<uint32_t>(
        std::min<size_t>(o.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    // The body's size is judged after the screen has seen the head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ConnStream stream(conn, markActive);
    // Answers a request the server refuses on its own, and ends the connection.
    auto refuse = [&](Refused why, int code, std::string_view text) {
      if (o.refused) o.refused(why, code);
      writeSimple(conn, code, text);
      drain(conn, o, buf);
    };
    error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) {
      if (errors::Is(stream.Err(), net::ErrDeadlineExceeded()) && (active || !clockOnFirstByte)) {
        st->logf(Sprintf("http: closing connection from %s: request head not complete within %v",
                         peerText(conn), o.headerTimeout));
        if (o.refused) o.refused(Refused::kHeadTimeout, 0);
      } else if (ec == bhttp::error::header_limit) {
        st->logf(Sprintf("http: closing connection from %s: request head over %d bytes",
                         peerText(conn), o.maxHeaderBytes));
        refuse(Refused::kHeadTooLarge, 431, "431 Request Header Fields Too Large");
      } else if (!stream.Err() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        const bool framing =
            ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding;
        refuse(framing ? Refused::kFraming : Refused::kBadRequest, 400, "400 Bad Request");
      }
      break;
    }
    // The head is in: the connection is at work, no longer one the cap may take as opening.
    if (!reportedIdle) net::ReportIdle(conn, false);
    Request req;
    req.remoteAddr = conn.RemoteAddr();
    if (const headRefusal r = checkHead(parser, req); r.code != 0) {
      refuse(r.why, r.code, r.text);
      break;
    }
    if (o.screen) {
      if (Refusal r = o.screen(req); r.status != 0) {
        writeSimple(conn, r.status, r.text, r.header);
        drain(conn, o, buf);
        break;
      }
    }
    if (parser.content_length().value_or(0) > o.maxBodyBytes) {
      refuse(Refused::kBodyTooLarge, 413, "413 Request Entity Too Large");
      break;
    }
    bodyShare share(st->bodyBytes, o.maxBodyBytesInFlight);
    if (!parser.is_done()) {
      parser.body_limit(o.maxBodyBytes);
      parser.get().body().charge = [&share](size_t total) { return share.cover(total); };
      if (req.version >= 11 && ascii::EqualFold(req.header.Get("Expect"), "100-continue")) {
        if (writeAll(conn, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      const std::optional<SteadyTime> readEnd =
          o.readTimeout.Nanoseconds() > 0 ? std::optional(AddDuration(requestStart, o.readTimeout))
                                          : std::nullopt;
      // The rate is judged on the bytes received since the head, those already buffered
      // included.
      const auto bodyStart = std::chrono::steady_clock::now();
      const uint64_t counted = stream.Bytes() - buf.size();
      // When the bytes received so far fall below the rate, if no more arrive.
      auto rateDue = [&]() -> std::optional<SteadyTime> {
        if (o.minBodyRate == 0) return std::nullopt;
        const double seconds =
            static_cast<double>(stream.Bytes() - counted) / static_cast<double>(o.minBodyRate);
        const auto due = bodyStart + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(seconds));
        return std::max(due, AddDuration(bodyStart, o.minBodyRateGrace));
      };
      bool slow = false;
      while (!parser.is_done()) {
        const std::optional<SteadyTime> due = rateDue();
        if (due && std::chrono::steady_clock::now() >= *due) {
          slow = true;
          break;
        }
        (void)conn.SetReadDeadline(!due ? readEnd : !readEnd ? due : std::min(*due, *readEnd));
        bhttp::read_some(stream, buf, parser, ec);
        if (ec) break;
      }
      if (slow || (ec && errors::Is(stream.Err(), net::ErrDeadlineExceeded()))) {
        const auto due = rateDue();
        slow = slow ||
               (due && std::chrono::steady_clock::now() >= *due && (!readEnd || *due < *readEnd));
        const uint64_t got = stream.Bytes() - counted;
        if (slow) {
          st->logf(
              Sprintf("http: closing connection from %s: request body slower than %d "
                      "bytes a second (%d bytes in %v)",
                      peerText(conn), static_cast<uint64_t>(o.minBodyRate), got,
                      Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - bodyStart)
                                   .count())));
          refuse(Refused::kSlowBody, 408, "408 Request Timeout: the body arrives too slowly");
        } else {
          st->logf(
              Sprintf("http: closing connection from %s: request body not complete within "
                      "%v (%d bytes)",
                      peerText(conn), o.readTimeout, got));
          refuse(Refused::kBodyTimeout, 408,
                 "408 Request Timeout: the body was not complete in time");
        }
        break;
      }
      if (ec) {
        if (parser.get().body().refused) {
          st->logf(Sprintf("http: refusing a body from %s: %d bytes of bodies held", peerText(conn),
                           static_cast<uint64_t>(share.held())));
          refuse(Refused::kBudget, 503, "503 Service Unavailable: too many request bodies at once");
        } else if (ec == bhttp::error::body_limit) {
          refuse(Refused::kBodyTooLarge, 413, "413 Request Entity Too Large");
        } else if (!stream.Err() && ec != bhttp::error::end_of_stream &&
                   ec != bhttp::error::partial_message) {
          refuse(Refused::kFraming, 400, "400 Bad Request");
        }
        break;
      }
    }
    (void)conn.SetReadDeadline(std::nullopt);
    const bool requestKeepAlive = parser.get().keep_alive();
    req.body = std::move(parser.get().body().data);
    responseWriter w(
        *st, entry,
        [&buf] {
          std::string rest = leftover(buf);
          buf.clear();
          return rest;
        },
        req.method == "HEAD");
    try {
      st->handler(w, req);
    } catch (const std::exception& e) {
      st->logf(Sprintf("http: panic serving %v: %v", peerText(conn), e.what()));
      hijacked = w.hijacked();
      break;
    }
    if (w.hijacked()) {
      hijacked = true;
      break;
    }
    bool keepAlive = requestKeepAlive && !w.wantsClose();
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) keepAlive = false;
    }
    (void)conn.SetWriteDeadline(deadlineIn(o.writeTimeout));
    if (w.finish(keepAlive, req.version) || !keepAlive) break;
    (void)conn.SetWriteDeadline(std::nullopt);
  }
  if (!hijacked) {
    (void)conn.Close();
    st->forget(entry);
  }
}

// One connection driven by an I/O loop: the request parser is fed the bytes as they arrive,
// the bounds of serveConn are kept with the loop's timers, and each request whose body is in
// goes to a handler thread, whose answer comes back through Loop::Post. Everything but the
// handler runs on the loop thread; the object lives until the socket has ended and the last
// handler has returned.
class loopConn final : public event::Layer, public std::enable_shared_from_this<loopConn> {
 public:
  loopConn(std::shared_ptr<ServerState> st, std::shared_ptr<ConnEntry> entry, event::Loop& loop)
      : st_(std::move(st)),
        entry_(std::move(entry)),
        conn_(*entry_->conn),
        o_(st_->options),
        loop_(loop),
        lender_(dynamic_cast<net::socketLender*>(entry_->conn.get())),
        tlsLender_(dynamic_cast<net::tlsLender*>(entry_->conn.get())) {}

  // Starts driving fd (lent by the connection) on the loop; with engine (lent with fd by a TLS
  // connection), over a TLS layer, whose handshake runs on the head's clock as under Serve.
  void Start(int fd, std::unique_ptr<net::TLSEngine> engine = nullptr) {
    if (engine) {
      event::TLSOptions to;
      to.received = [t = tlsLender_](std::span<const char> bytes) { return t->Received(bytes); };
      tls_ = std::make_shared<event::TLSLayer>(loop_, std::move(engine), this, std::move(to));
    }
    loop_.AddLoad(1);
    loop_.Post([self = shared_from_this(), fd] {
      self->running_ = self;
      event::SocketOptions so;
      so.writeTimeout = self->o_.writeTimeout;
      so.finalWriteTimeout = kRefusalWriteTime;
      event::Layer* bottom = self->tls_ ? static_cast<event::Layer*>(self->tls_.get()) : self.get();
      event::Socket::Start(self->loop_, fd, bottom, so, [self] {
        if (self->tls_) {
          self->tlsLender_->ReturnTLS(self->tls_->TakeEngine());
        } else if (self->lender_) {
          self->lender_->ReturnSocket();
        }
        if (self->returned_) {
          auto done = std::move(self->returned_);
          done();
        }
      });
    });
  }

  // event::Layer
  void OnStart(event::Stream& below) override {
    below_ = &below;
    guard([&] { startRequest(); });
  }

  void OnData(std::span<const char> bytes) override {
    const std::shared_ptr<loopConn> hold = shared_from_this();
    guard([&] {
      if (lender_) {
        auto [k, err] = lender_->Received(bytes);
        if (err) {
          closeNow(err);
          return;
        }
        bytes = bytes.subspan(std::min(k, bytes.size()));
        if (bytes.empty()) return;
      }
      switch (phase_) {
        case phase::kDraining:
          drained_ += bytes.size();
          lastDrain_ = std::chrono::steady_clock::now();
          if (drained_ >= o_.drainBytes) endDrain();
          return;
        case phase::kDone:
          return;
        default:
          break;
      }
      received_ += bytes.size();
      in_.append(bytes.data(), bytes.size());
      if (phase_ == phase::kHead || phase_ == phase::kBody) {
        markActive();
        parse();
      }
    });
  }

  void OnWritable() override {
    if (writeTimer_ != 0) {
      loop_.Cancel(writeTimer_);
      writeTimer_ = 0;
    }
    if (phase_ == phase::kWriting) guard([&] { nextRequest(); });
  }

  void OnClosed(const Error&) override {
    below_ = nullptr;
    phase_ = phase::kDone;
    cancel(timer_);
    cancel(writeTimer_);
    if (!hijacked_) {
      (void)conn_.Close();
      st_->forget(entry_);
    }
    loop_.AddLoad(-1);
    // The last reference may go with this; the handler's, if one runs, keeps the object.
    std::shared_ptr<loopConn> self = std::move(running_);
  }

 private:
  enum class phase { kHead, kBody, kHandling, kWriting, kDraining, kDone };

  // Runs fn, ending the connection when it throws (out of memory).
  template <class F>
  void guard(F&& fn) {
    try {
      fn();
    } catch (...) {
      st_->logf(
          Sprintf("http: closing connection from %s: %s", peerText(conn_), CurrentExceptionText()));
      closeNow(errors::New("http: serving failed"));
    }
  }

  void cancel(event::Loop::TimerID& id) {
    if (id != 0) loop_.Cancel(id);
    id = 0;
  }

  // Arms the connection's one deadline (head, idle, body, drain) at at, for fn.
  void arm(SteadyTime at, void (loopConn::*fn)()) {
    cancel(timer_);
    std::weak_ptr<loopConn> weak = weak_from_this();
    timer_ = loop_.After(at, [weak, fn] {
      if (auto c = weak.lock()) {
        c->timer_ = 0;
        if (c->phase_ != phase::kDone) c->guard([&] { ((*c).*fn)(); });
      }
    });
  }

  void closeNow(const Error& cause) {
    phase_ = phase::kDone;
    if (below_) below_->Close(cause, false);
  }

  // Waits for the next request (or goes on with bytes already here).
  void startRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(o_.maxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    // The body's size is judged after the screen has seen the head.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    share_.reset();
    phase_ = phase::kHead;
    active_ = false;
    bool closing = false;
    {
      std::lock_guard lock(st_->mu);
      closing = st_->shuttingDown && in_.empty();
      if (!closing) {
        entry_->idle = in_.empty();
        st_->cv.notify_all();
      }
    }
    // Closed outside the server's lock: closing the socket forgets the connection, which
    // takes that lock.
    if (closing) {
      closeNow(ErrServerClosed());
      return;
    }
    clockOnFirstByte_ = !first_ && in_.empty();
    const SteadyTime now = std::chrono::steady_clock::now();
    requestStart_ = now;
    if (clockOnFirstByte_) {
      if (o_.idleTimeout.Nanoseconds() > 0)
        arm(AddDuration(now, o_.idleTimeout), &loopConn::headExpired);
      net::ReportIdle(conn_, true);
      reportedIdle_ = true;
    } else {
      // A new connection's first request runs on the header clock from the start.
      if (o_.headerTimeout.Nanoseconds() > 0) {
        arm(AddDuration(now, o_.headerTimeout), &loopConn::headExpired);
      }
      if (!in_.empty()) markActive();
    }
    first_ = false;
    if (!in_.empty()) parse();
  }

  // The request being read has shown its first byte.
  void markActive() {
    if (active_) return;
    active_ = true;
    if (clockOnFirstByte_) {
      requestStart_ = std::chrono::steady_clock::now();
      cancel(timer_);
      if (o_.headerTimeout.Nanoseconds() > 0) {
        arm(AddDuration(requestStart_, o_.headerTimeout), &loopConn::headExpired);
      }
    }
    if (reportedIdle_) net::ReportIdle(conn_, false);
    reportedIdle_ = false;
    std::lock_guard lock(st_->mu);
    entry_->idle = false;
  }

  // The head or idle clock ran out.
  void headExpired() {
    if (phase_ != phase::kHead) return;
    if (active_ || !clockOnFirstByte_) {
      st_->logf(Sprintf("http: closing connection from %s: request head not complete within %v",
                        peerText(conn_), o_.headerTimeout));
      if (o_.refused) o_.refused(Refused::kHeadTimeout, 0);
    }
    closeNow(net::ErrDeadlineExceeded());
  }

  // Feeds the parser what has arrived, as far as the request being read goes.
  void parse() {
    while ((phase_ == phase::kHead || phase_ == phase::kBody) && !in_.empty()) {
      error_code ec;
      const size_t n = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, n);
      if (ec == bhttp::error::need_more) return;
      if (ec) {
        failed(ec);
        return;
      }
      if (phase_ == phase::kHead && parser_->is_header_done()) {
        onHead();
        continue;
      }
      if (phase_ == phase::kBody && parser_->is_done()) {
        dispatch();
        return;
      }
      if (n == 0) return;
    }
  }

  void failed(const error_code& ec) {
    if (phase_ == phase::kHead) {
      if (ec == bhttp::error::header_limit) {
        st_->logf(Sprintf("http: closing connection from %s: request head over %d bytes",
                          peerText(conn_), o_.maxHeaderBytes));
        refuse(Refused::kHeadTooLarge, 431, "431 Request Header Fields Too Large");
        return;
      }
      const bool framing =
          ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding;
      refuse(framing ? Refused::kFraming : Refused::kBadRequest, 400, "400 Bad Request");
      return;
    }
    if (parser_->get().body().refused) {
      st_->logf(Sprintf("http: refusing a body from %s: %d bytes of bodies held", peerText(conn_),
                        static_cast<uint64_t>(share_->held())));
      refuse(Refused::kBudget, 503, "503 Service Unavailable: too many request bodies at once");
    } else if (ec == bhttp::error::body_limit) {
      refuse(Refused::kBodyTooLarge, 413, "413 Request Entity Too Large");
    } else {
      refuse(Refused::kFraming, 400, "400 Bad Request");
    }
  }

  void onHead() {
    cancel(timer_);
    // The head is in: the connection is at work, no longer one the cap may take as opening.
    if (!reportedIdle_) net::ReportIdle(conn_, false);
    req_ = Request();
    req_.remoteAddr = conn_.RemoteAddr();
    if (const headRefusal r = checkHead(*parser_, req_); r.code != 0) {
      refuse(r.why, r.code, r.text);
      return;
    }
    if (o_.screen) {
      if (Refusal r = o_.screen(req_); r.status != 0) {
        answerAndDrain(simpleAnswer(r.status, r.text, r.header));
        return;
      }
    }
    if (parser_->content_length().value_or(0) > o_.maxBodyBytes) {
      refuse(Refused::kBodyTooLarge, 413, "413 Request Entity Too Large");
      return;
    }
    share_ = std::make_unique<bodyShare>(st_->bodyBytes, o_.maxBodyBytesInFlight);
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    phase_ = phase::kBody;
    parser_->body_limit(o_.maxBodyBytes);
    parser_->get().body().charge = [share = share_.get()](size_t total) {
      return share->cover(total);
    };
    if (req_.version >= 11 && ascii::EqualFold(req_.header.Get("Expect"), "100-continue")) {
      below_->Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    bodyStart_ = std::chrono::steady_clock::now();
    // The rate is judged on the bytes received since the head, those already here included.
    counted_ = received_ - in_.size();
    armBody();
  }

  // When the body falls below the rate if no more arrives; none without a rate.
  std::optional<SteadyTime> rateDue() const {
    if (o_.minBodyRate == 0) return std::nullopt;
    const double seconds =
        static_cast<double>(received_ - counted_) / static_cast<double>(o_.minBodyRate);
    const auto due = bodyStart_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(seconds));
    return std::max(due, AddDuration(bodyStart_, o_.minBodyRateGrace));
  }

  std::optional<SteadyTime> readEnd() const {
    if (o_.readTimeout.Nanoseconds() <= 0) return std::nullopt;
    return AddDuration(requestStart_, o_.readTimeout);
  }

  // Arms the body's deadline: the sooner of the rate's and the read time-out's. The rate's moves
  // as bytes arrive; it is looked at again when the timer runs.
  void armBody() {
    const auto due = rateDue();
    const auto end = readEnd();
    if (!due && !end) return;
    arm(!due ? *end : !end ? *due : std::min(*due, *end), &loopConn::bodyExpired);
  }

  void bodyExpired() {
    if (phase_ != phase::kBody) return;
    const auto t = std::chrono::steady_clock::now();
    const auto due = rateDue();
    const auto end = readEnd();
    const uint64_t got = received_ - counted_;
    if (due && t >= *due && (!end || *due < *end)) {
      st_->logf(Sprintf(
          "http: closing connection from %s: request body slower than %d "
          "bytes a second (%d bytes in %v)",
          peerText(conn_), static_cast<uint64_t>(o_.minBodyRate), got,
          Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(t - bodyStart_).count())));
      refuse(Refused::kSlowBody, 408, "408 Request Timeout: the body arrives too slowly");
      return;
    }
    if (end && t >= *end) {
      st_->logf(
          Sprintf("http: closing connection from %s: request body not complete within "
                  "%v (%d bytes)",
                  peerText(conn_), o_.readTimeout, got));
      refuse(Refused::kBodyTimeout, 408, "408 Request Timeout: the body was not complete in time");
      return;
    }
    armBody();
  }

  // Answers a request the server refuses on its own, and ends the connection.
  void refuse(Refused why, int code, std::string_view text) {
    if (o_.refused) o_.refused(why, code);
    answerAndDrain(simpleAnswer(code, text));
  }

  // Sends answer, then reads and throws away what the client still sends (within the drain
  // bounds) before closing, so that the close finds nothing unread.
  void answerAndDrain(const std::string& answer) {
    cancel(timer_);
    phase_ = phase::kDraining;
    in_.clear();
    below_->Write(answer);
    below_->SetReading(true);
    if (o_.drainBytes == 0 || o_.drainTime.Nanoseconds() <= 0) {
      endDrain();
      return;
    }
    const auto t = std::chrono::steady_clock::now();
    drainEnd_ = AddDuration(t, o_.drainTime);
    lastDrain_ = t;
    armDrain();
  }

  void armDrain() {
    arm(std::min(drainEnd_, AddDuration(lastDrain_, o_.drainQuiet)), &loopConn::drainTick);
  }

  void drainTick() {
    const auto t = std::chrono::steady_clock::now();
    if (t >= drainEnd_ || t >= AddDuration(lastDrain_, o_.drainQuiet)) {
      endDrain();
      return;
    }
    armDrain();
  }

  void endDrain() {
    cancel(timer_);
    phase_ = phase::kDone;
    if (below_) below_->Close(ErrEOF(), true);
  }

  // The request is whole: its handler runs on a pool thread.
  void dispatch() {
    cancel(timer_);
    phase_ = phase::kHandling;
    below_->SetReading(false);
    const bool requestKeepAlive = parser_->get().keep_alive();
    req_.body = std::move(parser_->get().body().data);
    auto req = std::make_shared<Request>(std::move(req_));
    req_ = Request();
    std::shared_ptr<handlerPool> pool;
    {
      std::lock_guard lock(st_->mu);
      pool = st_->pool;
    }
    Error err = pool->Run([self = shared_from_this(), req, requestKeepAlive] {
      self->handle(*req, requestKeepAlive);
    });
    if (err) {
      st_->logf(Sprintf("http: closing connection from %s: %v", peerText(conn_), err));
      closeNow(err);
    }
  }

  // On a handler thread.
  void handle(const Request& req, bool requestKeepAlive) {
    std::weak_ptr<loopConn> weak = weak_from_this();
    responseWriter w(
        *st_, entry_, [this] { return detach(); }, req.method == "HEAD");
    auto fail = [&] {
      if (w.hijacked()) return;
      try {
        loop_.Post([weak] {
          if (auto c = weak.lock()) c->closeNow(errors::New("http: the handler failed"));
        });
      } catch (...) {
        // Out of memory: the connection's time-outs no longer run, but Shutdown and Close
        // still end it.
      }
    };
    try {
      st_->handler(w, req);
    } catch (const std::exception& e) {
      st_->logf(Sprintf("http: panic serving %v: %v", peerText(conn_), e.what()));
      fail();
      return;
    }
    if (w.hijacked()) return;
    try {
      bool keepAlive = requestKeepAlive && !w.wantsClose();
      {
        std::lock_guard lock(st_->mu);
        if (st_->shuttingDown) keepAlive = false;
      }
      std::string out = w.render(keepAlive, req.version);
      loop_.Post([weak, out = std::move(out), keepAlive] {
        if (auto c = weak.lock()) c->guard([&] { c->answered(out, keepAlive); });
      });
    } catch (...) {
      fail();
    }
  }

  // On the loop: the handler's answer.
  void answered(const std::string& out, bool keepAlive) {
    share_.reset();
    if (phase_ != phase::kHandling || below_ == nullptr) return;
    below_->Write(out);
    if (below_ == nullptr) return;
    if (!keepAlive) {
      phase_ = phase::kDone;
      below_->Close(ErrEOF(), true);
      return;
    }
    if (below_->Buffered() > 0 && o_.writeTimeout.Nanoseconds() > 0) {
      cancel(writeTimer_);
      std::weak_ptr<loopConn> weak = weak_from_this();
      writeTimer_ =
          loop_.After(AddDuration(std::chrono::steady_clock::now(), o_.writeTimeout), [weak] {
            if (auto c = weak.lock()) {
              c->writeTimer_ = 0;
              c->closeNow(net::ErrDeadlineExceeded());
            }
          });
    }
    phase_ = phase::kWriting;
    nextRequest();
  }

  // Reads the next request once the answer has gone out, as Serve does: a peer that pipelines
  // and does not read waits on its own answers, and a peer that ends its side after its last
  // request still gets the whole answer (the end is read only after it).
  void nextRequest() {
    if (below_ == nullptr || below_->Buffered() > 0) return;
    below_->SetReading(true);
    startRequest();
  }

  // On the handler's thread, for Hijack: the loop lets the socket go (the descriptor back to
  // the connection, which is then read and written as any other) and hands over what it had
  // read past the request.
  std::string detach() {
    std::promise<std::string> done;
    std::future<std::string> rest = done.get_future();
    loop_.Post([this, &done] {
      if (below_ == nullptr) {
        done.set_value(std::move(in_));
        return;
      }
      hijacked_ = true;
      returned_ = [this, &done] { done.set_value(std::move(in_)); };
      closeNow(ErrHijacked());
    });
    return rest.get();
  }

  const std::shared_ptr<ServerState> st_;
  const std::shared_ptr<ConnEntry> entry_;
  net::Conn& conn_;
  const ServerOptions& o_;
  event::Loop& loop_;
  net::socketLender* const lender_;  // plain connections: the bytes are shown to it first
  net::tlsLender* const tlsLender_;
  std::shared_ptr<event::TLSLayer> tls_;  // between the socket and this, over TLS

  // The loop thread's.
  std::shared_ptr<loopConn> running_;  // held while the socket runs
  event::Stream* below_ = nullptr;
  phase phase_ = phase::kHead;
  std::string in_;  // received and not yet parsed
  std::optional<bhttp::request_parser<chargedBody>> parser_;
  std::unique_ptr<bodyShare> share_;
  Request req_;
  bool first_ = true;
  bool active_ = false;
  bool clockOnFirstByte_ = false;
  bool reportedIdle_ = false;
  bool hijacked_ = false;
  std::function<void()> returned_;
  SteadyTime requestStart_;
  SteadyTime bodyStart_;
  uint64_t received_ = 0;
  uint64_t counted_ = 0;
  size_t drained_ = 0;
  SteadyTime drainEnd_;
  SteadyTime lastDrain_;
  event::Loop::TimerID timer_ = 0;
  event::Loop::TimerID writeTimer_ = 0;
};

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(handler), std::move(options))) {}

// Does not wait for running handlers; their tasks hold their own reference to the state.
Server::~Server() { (void)Close(); }

Error Server::Serve(std::shared_ptr<net::Listener> listener) {
  return serve(std::move(listener), nullptr);
}

Error Server::ServeOnLoops(std::shared_ptr<net::Listener> listener, event::Group& loops) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->pool) {
      state_->pool = std::make_shared<handlerPool>(state_->options.maxHandlerThreads);
    }
  }
  return serve(std::move(listener), &loops);
}

Error Server::serve(std::shared_ptr<net::Listener> listener, event::Group* loops) {
  const std::shared_ptr<ServerState> st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->shuttingDown) {
      (void)listener->Close();
      return ErrServerClosed();
    }
    st->listeners.push_back(listener);
  }
  auto closed = [&] {
    std::lock_guard lock(st->mu);
    return st->shuttingDown;
  };
  Duration delay{0};
  while (true) {
    auto [conn, err] = listener->Accept();
    if (err) {
      if (closed()) return ErrServerClosed();
      if (net::IsTemporary(err)) {
        delay = delay.Nanoseconds() == 0 ? 5 * kMillisecond : delay * 2;
        if (delay > 1000 * kMillisecond) delay = 1000 * kMillisecond;
        st->logf(Sprintf("http: Accept error: %v; retrying in %v", err, delay));
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay.Nanoseconds()));
        continue;
      }
      return err;
    }
    delay = Duration{0};
    auto entry = std::make_shared<ConnEntry>();
    entry->conn = conn;
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) {
        (void)conn->Close();
        return ErrServerClosed();
      }
      st->conns.insert(entry);
    }
    if (loops != nullptr) {
      if (auto* t = dynamic_cast<net::tlsLender*>(conn.get())) {
        if (net::tlsLender::Lent lent = t->LendTLS(); lent.fd >= 0) {
          std::make_shared<loopConn>(st, entry, loops->Pick())
              ->Start(lent.fd, std::move(lent.engine));
          continue;
        }
      }
      if (auto* lender = dynamic_cast<net::socketLender*>(conn.get())) {
        if (const int fd = lender->LendSocket(); fd >= 0) {
          std::make_shared<loopConn>(st, entry, loops->Pick())->Start(fd);
          continue;
        }
      }
    }
    if (Error gerr = TryGo("http-conn", [st, entry] { serveConn(st, entry); })) {
      st->logf(Sprintf("http: closing connection from %s: %v", peerText(*conn), gerr));
      (void)conn->Close();
      st->forget(entry);
    }
  }
}

Error Server::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<net::Listener>> ls;
  {
    std::lock_guard lock(state_->mu);
    state_->shuttingDown = true;
    // Taking the list lets the listeners be closed without the lock, and a second call finds none
    // left.
    ls.swap(state_->listeners);
  }
  for (auto& l : ls) (void)l->Close();
  std::unique_lock lock(state_->mu);
  // The predicate also does work: each wake-up closes the connections that have become idle since.
  // They still count until their own serveConn wakes and calls forget.
  return WaitFor(ctx, lock, state_->cv, [&] {
    // Closing only shuts the socket down and wakes its reader, so it may run under the lock.
    for (const auto& e : state_->conns) {
      if (e->idle && !e->closed) {
        e->closed = true;
        (void)e->conn->Close();
      }
    }
    return state_->conns.empty();
  });
}

// Cuts busy connections as well as idle ones and returns without waiting for their handlers. The
// entries stay in conns until their tasks remove them.
Error Server::Close() {
  std::vector<std::shared_ptr<net::Listener>> ls;
  {
    std::lock_guard lock(state_->mu);
    state_->shuttingDown = true;
    ls.swap(state_->listeners);
    for (const auto& e : state_->conns) {
      e->closed = true;
      (void)e->conn->Close();
    }
  }
  for (auto& l : ls) (void)l->Close();
  return {};
}

// Client half

Error WriteRequest(net::Conn& conn, const Request& req) {
  // A space would split the request line in the wrong place and a line break would begin a new
  // line, so either is an error. All checks come before the single write, so a rejected request
  // sends nothing.
  if (req.method.empty() || hasCRLF(req.method) || req.method.find(' ') != std::string::npos) {
    return errors::New(Sprintf("net/http: invalid method %q", req.method));
  }
  if (req.target.empty() || hasCRLF(req.target) || req.target.find(' ') != std::string::npos) {
    return errors::New(Sprintf("net/http: invalid request target %q", req.target));
  }
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!req.header.Has("Host")) {
    if (hasCRLF(req.host)) return errors::New(Sprintf("net/http: invalid Host %q", req.host));
    out += "Host: " + req.host + "\r\n";
  }
  // Stricter than the server's appendFields, which skips or repairs bad fields: here one fails the
  // whole request.
  for (const auto& [k, v] : req.header.Fields()) {
    if (k.empty() || hasCRLF(k) || k.find_first_of(" :") != std::string::npos) {
      return errors::New(Sprintf("net/http: invalid header field name %q", k));
    }
    if (hasCRLF(v)) {
      return errors::New(Sprintf("net/http: invalid header field value for %q", k));
    }
    out += k + ": " + v + "\r\n";
  }
  // POST and PUT state a length of 0 even without a body, while a GET without one states none. A
  // Content-Length given by the caller is sent as it stands and has to match the body.
  if ((!req.body.empty() || req.method == "POST" || req.method == "PUT") &&
      !req.header.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += req.body;
  return writeAll(conn, out);
}

Result<Response> ReadResponse(net::Conn& conn, std::string_view method, size_t maxBodyBytes) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(maxBodyBytes);
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buf;
  ConnStream stream(conn, nullptr);
  error_code ec;
  // The length is judged on the head alone: read in one go, Beast 1.74 goes on past a response's
  // body_limit error to reserve the whole announced body when more bytes follow the head.
  bhttp::read_header(stream, buf, parser, ec);
  if (!ec && !parser.is_done()) {
    if (parser.content_length().value_or(0) > maxBodyBytes) {
      ec = bhttp::error::body_limit;
    } else {
      bhttp::read(stream, buf, parser, ec);
    }
  }
  if (ec) {
    if (stream.Err()) return {{}, stream.Err()};
    if (ec == bhttp::error::end_of_stream) return {{}, ErrEOF()};
    if (ec == bhttp::error::partial_message) return {{}, ErrUnexpectedEOF()};
    return {{}, errors::New("malformed HTTP response: " + ec.message())};
  }
  auto msg = parser.release();
  // Three digits are all the parser asks for; a code below 100 has no meaning (RFC 9110 15).
  if (msg.result_int() < 100) {
    return {{},
            errors::New(Sprintf("malformed HTTP response: status code %d below 100",
                                static_cast<int>(msg.result_int())))};
  }
  Response resp;
  resp.statusCode = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  resp.version = static_cast<int>(msg.version());
  for (const auto& f : msg) resp.header.Add(sv(f.name_string()), sv(f.value()));
  resp.body = std::move(msg.body());
  resp.buffered = leftover(buf);
  return {std::move(resp), {}};
}

}  // namespace quelt::http
