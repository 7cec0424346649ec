/*
 * Drives a server from the client end at two levels: a loopback TCP socket with optional TLS, and
 * on top of it an HTTP/2 session run by nghttp2. Submit, SendData and Reset only queue work in the
 * session; Flush moves the queued frames to the socket, and RunUntil alternates flushing with
 * reading. Bytes read are fed to the session, whose callbacks fill a per-stream record that
 * callers then inspect. Request bodies wait in a per-stream buffer that nghttp2 pulls from as flow
 * control allows. Everything runs on the caller's thread, so nothing is sent or received between
 * calls.
 */
#include "platform/grpc/testing/raw_h2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/message_lite.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.h"

namespace quelt::grpctest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; an expired deadline thus
// becomes a single check without waiting.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Empties OpenSSL's per-thread error queue, oldest entry first, joining the entries with "; ".
std::string sslErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "TLS failure" : text;
}

}  // namespace

RawConn::RawConn(int port, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Panic("socket failed");
  // Set before connect, because TCP agrees on its window scaling in the connection handshake.
  if (receiveBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Panic(std::string("connect failed: ") + std::strerror(errno));
  }
  // Made non-blocking only after connect, which therefore succeeds or fails on the spot instead of
  // returning EINPROGRESS. From here on, waiting is done by poll against a deadline.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// SSL_set_fd does not hand the descriptor over to OpenSSL, so it is closed here. No TLS
// close_notify is sent first.
RawConn::~RawConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool RawConn::waitFor(short events, Clock::time_point deadline) {
  pollfd p{fd_, events, 0};
  return poll(&p, 1, remainingMs(deadline)) > 0;
}

// Returns "" on success, otherwise the reason for the failure. Until this is called ssl_ is unset,
// and Read and Write use the bare socket.
std::string RawConn::StartTLS(const std::vector<std::string>& alpn, milliseconds timeout) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) Panic("SSL_CTX_new failed");
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  if (!alpn.empty()) {
    std::string wire;
    // ALPN's wire form puts a length byte before each name: {"h2"} becomes the three bytes 2, 'h',
    // '2'.
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could turn a plain WANT_READ into a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return "";
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return "TLS handshake timed out";
      }
      continue;
    }
    // With an empty queue there is no OpenSSL text to report: the transport itself ended or
    // failed.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return "connection closed in handshake";
    return sslErrorText();
  }
}

std::string RawConn::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// One deadline covers the whole of data. False can come after part of it has gone out, so the
// caller cannot simply send it again.
bool RawConn::Write(std::string_view data, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n;
    bool wantRead = false;
    if (ssl_) {
      ERR_clear_error();
      // OpenSSL wants a write that returned WANT_READ or WANT_WRITE repeated with the same
      // arguments. That holds here, since data only advances after a success.
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (rc > 0) {
        n = rc;
      } else {
        int e = SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
        // TLS may have to receive before it can send. Waiting for POLLOUT then would return at
        // once and spin.
        wantRead = e == SSL_ERROR_WANT_READ;
        n = -1;
        // Brings the TLS case into the same retry path as a bare socket that would block.
        errno = EAGAIN;
      }
    } else {
      n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!waitFor(wantRead ? POLLIN : POLLOUT, deadline)) return false;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to out and returns after the first batch of bytes instead of waiting for more. Errors
// other than "try again" count as kClosed, so a connection reset and an orderly end look the same
// to the caller.
RawConn::ReadStatus RawConn::Read(std::string* out, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[16384];
  for (;;) {
    ssize_t n;
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read(ssl_, buf, sizeof buf);
      if (rc > 0) {
        out->append(buf, static_cast<size_t>(rc));
        // Take what else is already here without waiting.
        while (SSL_pending(ssl_) > 0 && (rc = SSL_read(ssl_, buf, sizeof buf)) > 0) {
          out->append(buf, static_cast<size_t>(rc));
        }
        return ReadStatus::kData;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return ReadStatus::kClosed;
      if (!waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return ReadStatus::kTimeout;
      }
      continue;
    }
    n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      return ReadStatus::kData;
    }
    if (n == 0) return ReadStatus::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ReadStatus::kClosed;
    if (!waitFor(POLLIN, deadline)) return ReadStatus::kTimeout;
  }
}

bool RawConn::WaitClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string discard;
    switch (Read(&discard, milliseconds(remainingMs(deadline)))) {
      case ReadStatus::kClosed:
        return true;
      case ReadStatus::kTimeout:
        return false;
      case ReadStatus::kData:
        // Read returns bytes that are already there even with no time left, so without this check
        // a peer that keeps sending would hold the loop past its deadline.
        if (Clock::now() >= deadline) return false;
        break;
    }
  }
}

// nghttp2 callbacks: they only record what arrives.
struct H2Client::Callbacks {
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& st = self(user).streams_[frame->hd.stream_id];
    // nghttp2 gives the first response block its own category, so a later block lands in trailers.
    // A response that consists of one block only, as gRPC sends for an immediate failure, leaves
    // its status in headers; GrpcTrailer looks in both.
    bool trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS && !st.headers.empty();
    (trailers ? st.trailers
              : st.headers)[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    self(user).streams_[id].data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& st = self(user).streams_[id];
    st.closed = true;
    st.errorCode = code;
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user).goaway_ = true;
    return 0;
  }

  // nghttp2 calls this while building DATA frames, with length already cut to what flow control
  // permits. A 20000-byte body with length 16384 goes out as 16384 and then 3616 bytes. If the
  // body is drained but not ended, the next call finds n == 0 and defers the stream, which stays
  // open and silent until SendData resumes it.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& out = self(user).outgoing_[id];
    size_t n = std::min(length, out.data.size() - out.offset);
    std::memcpy(buf, out.data.data() + out.offset, n);
    out.offset += n;
    if (out.offset == out.data.size()) {
      std::string().swap(out.data);  // what went out is not kept
      out.offset = 0;
      if (out.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(RawConn& conn, Options opts) : conn_(conn) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrame);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, opts.manualWindowUpdate ? 1 : 0);
  // The stream limit assumed until the server's SETTINGS arrive. A high value lets a test open
  // more streams than the server will accept.
  nghttp2_option_set_peer_max_concurrent_streams(opt, opts.assumedMaxConcurrentStreams);
  // The session keeps this as the callbacks' user pointer, so the object must stay at its address.
  // Callbacks and options are copied, which is why both can be freed right below.
  if (nghttp2_session_client_new2(&session_, cbs, this, opt) != 0) {
    Panic("nghttp2_session_client_new2 failed");
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  if (opts.initialWindowSize) {
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.initialWindowSize});
  }
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // SETTINGS_INITIAL_WINDOW_SIZE covers streams only; the connection's window, stream 0, has to be
  // changed separately.
  if (opts.connectionWindowSize) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          opts.connectionWindowSize);
  }
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

// Queues the request and returns its stream id. nghttp2 copies the names and values, so headers
// need only live through this call.
int32_t H2Client::Submit(const Headers& headers, std::string body, bool endStream) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readBody;
  // With an empty body and endStream, the HEADERS frame itself ends the stream. An empty body
  // without endStream still needs the provider, whose deferral keeps the request open.
  bool withBody = !body.empty() || !endStream;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      withBody ? &provider : nullptr, nullptr);
  if (id < 0) Panic(std::string("nghttp2_submit_request: ") + nghttp2_strerror(id));
  if (withBody) outgoing_[id] = Outgoing{std::move(body), 0, endStream};
  // Creates the record now, so the stream can be looked up before any reply has arrived.
  streams_[id];
  return id;
}

// For a stream that Submit left open. Bytes still unsent stay ahead of the new ones, and the
// resume wakes a stream that readBody had deferred.
void H2Client::SendData(int32_t id, std::string body, bool endStream) {
  auto& out = outgoing_[id];
  out.data.append(body);
  out.end = endStream;
  nghttp2_session_resume_data(session_, id);
}

// True once nghttp2 has taken the whole body, or if the stream never had one. Flow control can
// keep this false for long, so wait for it through RunUntil.
bool H2Client::AllSent(int32_t id) const {
  auto it = outgoing_.find(id);
  return it == outgoing_.end() || it->second.offset == it->second.data.size();
}

void H2Client::Reset(int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Returns true when nghttp2 has nothing it may send now, which includes bodies held back by flow
// control. The timeout applies to each chunk, not to the whole flush.
bool H2Client::Flush(milliseconds timeout) {
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) Panic(std::string("nghttp2_session_mem_send: ") + nghttp2_strerror(int(n)));
    if (n == 0) return true;
    if (!conn_.Write(std::string_view(reinterpret_cast<const char*>(data), size_t(n)), timeout)) {
      // A frame may have been cut off halfway, after which the connection cannot carry further
      // frames.
      ended_ = true;
      return false;
    }
  }
}

// Returns what pred says at the end, so a pred that waits for the connection to end can succeed
// although the loop stopped for that very reason. A zero timeout flushes but reads nothing.
bool H2Client::RunUntil(const std::function<bool()>& pred, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred() && !ended_) {
    if (!Flush()) break;
    if (pred()) break;
    int left = remainingMs(deadline);
    if (left == 0) break;
    std::string in;
    // Reads wait at most 50 ms, so a pred that depends on something other than this connection,
    // such as server counters, is still checked regularly.
    auto status = conn_.Read(&in, milliseconds(std::min(left, 50)));
    if (!in.empty()) {
      ssize_t rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()),
                                            in.size());
      if (rc < 0) ended_ = true;
    }
    if (status == RawConn::ReadStatus::kClosed) ended_ = true;
  }
  (void)Flush();
  return pred();
}

bool H2Client::AwaitClosed(int32_t id, milliseconds timeout) {
  return RunUntil([&] { return streams_[id].closed; }, timeout);
}

// Matters with manualWindowUpdate, where received bytes reopen the windows only once reported.
// This credits both the stream and the connection; ConsumeConnection credits the connection alone.
void H2Client::Consume(int32_t id, size_t n) { nghttp2_session_consume(session_, id, n); }

void H2Client::ConsumeConnection(size_t n) { nghttp2_session_consume_connection(session_, n); }

// The client is built even when the handshake failed, so callers check that tlsError is empty
// before using it.
H2Conn::H2Conn(int port, H2Client::Options opts, int receiveBuffer)
    : conn(port, receiveBuffer), tlsError(conn.StartTLS({"h2"})) {
  client = std::make_unique<H2Client>(conn, opts);
}

std::string GrpcTrailer(const H2Client::Stream& st, const std::string& name) {
  for (const auto* m : {&st.trailers, &st.headers}) {
    auto it = m->find(name);
    if (it != m->end()) return it->second;
  }
  return "";
}

H2Client::Headers GrpcRequestHeaders(const std::string& method, const std::string& contentType) {
  return {{":method", "POST"},         {":scheme", "https"},          {":path", method},
          {":authority", "localhost"}, {"content-type", contentType}, {"te", "trailers"}};
}

// Prefixes the message with a flag byte and its length in four bytes, high byte first: 300 bytes
// give 0, 0, 0, 1, 44. The compressed argument only sets the flag; the caller passes bytes that
// are already compressed.
std::string GrpcFrame(std::string_view message, bool compressed) {
  std::string out(5, '\0');
  out[0] = compressed ? 1 : 0;
  uint32_t n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; i++) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  out.append(message);
  return out;
}

std::string GrpcFrame(const google::protobuf::MessageLite& message) {
  return GrpcFrame(message.SerializeAsString());
}

}  // namespace quelt::grpctest
