#pragma once

// Primitive clients for sending a server what proper clients never send: a TCP connection with
// optional TLS (plain sockets and OpenSSL, independent of platform/net), and an HTTP/2 client
// session (nghttp2) over it whose every frame the test chooses. Single-threaded: one thread
// drives each object. Failures of the local machinery panic; the peer's behaviour is reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct nghttp2_session;

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace quelt::grpctest {

using std::chrono::milliseconds;

class RawConn {
 public:
  // Connects to 127.0.0.1:port (non-blocking socket, polled with time limits). A small
  // receiveBuffer (SO_RCVBUF, bytes) makes a server that writes to a client that does not
  // read block soon.
  explicit RawConn(int port, int receiveBuffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // A TLS handshake offering the ALPN protocols given (none: no ALPN extension), without
  // verifying the server. Empty on success, else the failure's text.
  std::string StartTLS(const std::vector<std::string>& alpn,
                       milliseconds timeout = milliseconds(10000));
  // The protocol the server chose, once TLS is up.
  std::string Alpn() const;

  // Writes all of data (through TLS once started) within timeout. False on failure.
  bool Write(std::string_view data, milliseconds timeout = milliseconds(10000));

  enum class ReadStatus { kData, kTimeout, kClosed };
  // Appends what arrives within timeout to out. kClosed: the peer closed or reset the
  // connection (any data before that is appended first).
  ReadStatus Read(std::string* out, milliseconds timeout);
  // Reads and discards until the peer closes the connection: true when it did within timeout.
  bool WaitClosed(milliseconds timeout);

 private:
  bool waitFor(short events, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

class H2Client {
 public:
  struct Options {
    // Our receive windows per stream (SETTINGS_INITIAL_WINDOW_SIZE) and for the connection; 0
    // keeps the defaults.
    uint32_t initialWindowSize = 0;
    int32_t connectionWindowSize = 0;
    // Receive windows are returned only by Consume, not as data arrives.
    bool manualWindowUpdate = false;
    // How many streams may be open before the server's SETTINGS arrive.
    uint32_t assumedMaxConcurrentStreams = 100;
  };
  struct Stream {
    std::map<std::string, std::string> headers;   // the response headers
    std::map<std::string, std::string> trailers;  // the trailers (empty for trailers-only)
    std::string data;                             // every DATA byte received
    bool closed = false;
    uint32_t errorCode = 0;  // the HTTP/2 error code the stream ended with (RST_STREAM)
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Queues the connection preface and SETTINGS; nothing is sent before Flush or RunUntil.
  H2Client(RawConn& conn, Options opts);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream with headers (pseudo-headers first) and body as DATA, half-closing it when
  // endStream. Returns the stream id.
  int32_t Submit(const Headers& headers, std::string body, bool endStream);
  // Adds DATA to a stream opened by Submit.
  void SendData(int32_t id, std::string body, bool endStream);
  // Sends RST_STREAM(CANCEL).
  void Reset(int32_t id);
  // Sends what the session has queued. False when the connection failed.
  bool Flush(milliseconds timeout = milliseconds(10000));
  // Sends, reads and processes frames until pred() holds, the time passes or the connection
  // ends. Returns pred().
  bool RunUntil(const std::function<bool()>& pred, milliseconds timeout);
  bool AwaitClosed(int32_t id, milliseconds timeout);
  // Returns n received bytes of stream id (and of the connection) to the server's windows.
  void Consume(int32_t id, size_t n);
  void ConsumeConnection(size_t n);

  const Stream& Get(int32_t id) { return streams_[id]; }
  // Whether every DATA byte given for stream id has been handed to the session (and so goes out
  // with the next Flush).
  bool AllSent(int32_t id) const;
  bool ConnectionEnded() const { return ended_; }
  bool GoawayReceived() const { return goaway_; }

 private:
  struct Outgoing {
    std::string data;
    size_t offset = 0;
    bool end = false;
  };
  struct Callbacks;

  RawConn& conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, Outgoing> outgoing_;
  bool ended_ = false;
  bool goaway_ = false;
};

// An HTTP/2 session over TLS (offering ALPN h2) to 127.0.0.1:port.
struct H2Conn {
  explicit H2Conn(int port, H2Client::Options opts = {}, int receiveBuffer = 0);
  RawConn conn;
  std::string tlsError;  // empty when the handshake succeeded
  std::unique_ptr<H2Client> client;
};

// A header of a gRPC response: from the trailers, or from the headers of a trailers-only
// response; empty when absent.
std::string GrpcTrailer(const H2Client::Stream& st, const std::string& name);

// The request headers of a gRPC call of method ("/pkg.Service/Method"), with the content type
// given and nothing else changed.
H2Client::Headers GrpcRequestHeaders(const std::string& method,
                                     const std::string& contentType = "application/grpc");
// A gRPC message as it travels: the compressed flag, the 4-byte length, the bytes.
std::string GrpcFrame(std::string_view message, bool compressed = false);
std::string GrpcFrame(const google::protobuf::MessageLite& message);

}  // namespace quelt::grpctest
