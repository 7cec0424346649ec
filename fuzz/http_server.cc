// The HTTP/1.1 server reading requests from a peer that sends the fuzz input and closes: the
// requests it hands to the handler are well formed and within the bounds, and what it writes
// back reads as HTTP responses (through ReadResponse, the client half, which is fuzzed here too).
//
// The first byte: its low 6 bits the size of each read (1 to 64 bytes; on a loop, of each write
// of the peer), its top bit set to read the rest of the input as a response instead, the next
// bit to answer to HEAD there, and else to serve the connection on an I/O loop (ServeOnLoops,
// over a socket pair) instead of a thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support/support.h"
#include "platform/base/process.h"
#include "platform/event/event.h"
#include "platform/http/http.h"

namespace quelt::http {
namespace {

constexpr size_t kMaxHeaderBytes = 4 << 10;
constexpr size_t kMaxBodyBytes = 8 << 10;

// The methods of the requests that reached the handler on the connection being served, in
// order: the client half reads each answer knowing its request, as a client does.
std::mutex methodsMu;
std::vector<std::string> methods;

void handle(ResponseWriter& w, const Request& r) {
  {
    std::lock_guard lock(methodsMu);
    methods.push_back(r.method);
  }
  fuzz::Check(r.version == 10 || r.version == 11, "version " + std::to_string(r.version));
  fuzz::Check(r.path == "*" || r.path.starts_with("/"), "path " + r.path);
  fuzz::Check(r.target.size() <= kMaxHeaderBytes, "target longer than the head");
  fuzz::Check(r.body.size() <= kMaxBodyBytes, "body over the bound");
  fuzz::Check(r.body.empty() || r.hasBody, "a body the head did not announce");
  if (r.path == "/upgrade") {
    w.Headers().Set("Upgrade", "echo");
    w.Headers().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    auto [h, err] = w.Hijack();
    if (err) return;
    // The new protocol echoes whatever follows the request.
    std::string in = h.buffered;
    for (char buf[256];;) {
      auto [n, rerr] = h.conn->Read(buf);
      in.append(buf, n);
      if (rerr) break;
    }
    (void)h.conn->Write(std::span(in.data(), in.size()));
    (void)h.conn->Close();
    return;
  }
  if (r.path == "/panic") Panic("a handler's panic");
  // Something of the request in every part of the answer.
  w.Headers().Set("X-Target", r.target);
  w.Headers().Set("X-Agent", r.header.Get("User-Agent"));
  if (r.rawQuery == "close") w.Headers().Set("Connection", "close");
  w.WriteHeader(r.path == "/teapot" ? 418 : 200);
  (void)w.WriteString(r.body);
}

Refusal screen(const Request& head) {
  if (head.path == "/refuse") return {403, "refused", {}};
  return {};
}

// A listener with a server serving it, on a thread per connection or on a loop.
fuzz::MemListener* listener(bool onLoop) {
  static auto start = [](bool loop) {
    auto shared = std::make_shared<fuzz::MemListener>();
    ServerOptions o;
    o.maxHeaderBytes = kMaxHeaderBytes;
    o.maxBodyBytes = kMaxBodyBytes;
    o.maxBodyBytesInFlight = 2 * kMaxBodyBytes;
    o.screen = screen;
    auto* server = new Server(handle, std::move(o));
    event::Group* loops = loop ? event::Group::New(1, "fuzz-io").value.release() : nullptr;
    Thread("http-serve", [server, shared, loops] {
      (void)(loops ? server->ServeOnLoops(shared, *loops) : server->Serve(shared));
    }).Detach();
    return shared.get();
  };
  static fuzz::MemListener* threads = start(false);
  static fuzz::MemListener* loops = start(true);
  return onLoop ? loops : threads;
}

// The server's end of a socket pair, lent to the loop; read and written (after a Hijack) as a
// blocking connection.
class pairConn final : public net::Conn, public net::socketLender {
 public:
  explicit pairConn(int fd) : fd_(fd) {}
  ~pairConn() override { ::close(fd_); }

  int LendSocket() override { return fd_; }
  void ReturnSocket() override {}

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF()};
      if (!wait(POLLIN)) return {0, errors::New("read failed")};
    }
  }
  Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (!wait(POLLOUT)) {
        return {done, errors::New("write failed")};
      }
    }
    return {done, {}};
  }
  Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return mem_.LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return mem_.RemoteAddr(); }
  Error SetDeadline(std::optional<SteadyTime>) override { return {}; }
  Error SetReadDeadline(std::optional<SteadyTime>) override { return {}; }
  Error SetWriteDeadline(std::optional<SteadyTime>) override { return {}; }

 private:
  // Whether the call may be tried again.
  bool wait(short events) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, -1) >= 0;
  }

  const int fd_;
  fuzz::MemConn mem_{"", 1};  // for its addresses
};

// Reads responses from bytes until the end, the i-th as the answer to a request with
// methods[i] (GET past the end: a refusal ends the connection with a body); with strict, every
// one must parse. Interim answers (100 Continue) answer no request of their own; the answer to an
// upgrade is the last one (what follows it is the other protocol).
void readResponses(std::string bytes, size_t chunk, const std::vector<std::string>& methods,
                   bool strict) {
  fuzz::MemConn conn(bytes, chunk);
  for (size_t i = 0;;) {
    std::string_view method = "GET";
    if (i < methods.size()) method = methods[i];
    auto [res, err] = ReadResponse(conn, method, kMaxBodyBytes * 4);
    if (errors::Is(err, ErrEOF())) return;
    if (strict) {
      fuzz::Check(!err, "the server wrote a response that does not read: " +
                            (err ? err.Message() : "") + "\n" + bytes);
    }
    if (err || res.statusCode == 101) return;
    conn.Unread(res.buffered);
    fuzz::Check(res.statusCode >= 100 && res.statusCode <= 999, "status out of range");
    if (res.statusCode >= 200) ++i;
  }
}

void serve(std::string_view input, size_t chunk) {
  {
    std::lock_guard lock(methodsMu);
    methods.clear();
  }
  auto conn = std::make_shared<fuzz::MemConn>(std::string(input), chunk);
  listener(false)->Push(conn);
  conn->WaitClosed();
  std::lock_guard lock(methodsMu);
  readResponses(conn->Written(), 1 << 20, methods, /*strict=*/true);
}

// As serve, on a loop: the peer writes the input in chunks and ends its side, while the
// answers are read until the server closes.
void serveOnLoop(std::string_view input, size_t chunk) {
  {
    std::lock_guard lock(methodsMu);
    methods.clear();
  }
  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  fuzz::Check(::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  listener(true)->Push(std::make_shared<pairConn>(fds[0]));
  std::thread peer([&] {
    for (size_t i = 0; i < input.size(); i += chunk) {
      const size_t n = std::min(chunk, input.size() - i);
      if (::send(fds[1], input.data() + i, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::string out;
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  peer.join();
  ::close(fds[1]);
  std::lock_guard lock(methodsMu);
  readResponses(out, 1 << 20, methods, /*strict=*/true);
}

}  // namespace
}  // namespace quelt::http

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + (data[0] & 63);
  const std::string_view rest = quelt::fuzz::Bytes(data + 1, size - 1);
  quelt::fuzz::Guarded([&] {
    if (data[0] & 128) {
      quelt::http::readResponses(std::string(rest), chunk, {data[0] & 64 ? "HEAD" : "GET"},
                                 /*strict=*/false);
    } else if (data[0] & 64) {
      quelt::http::serveOnLoop(rest, chunk);
    } else {
      quelt::http::serve(rest, chunk);
    }
  });
  return 0;
}
