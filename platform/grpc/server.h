#pragma once

// The gRPC server: methods registered by full path ("/pkg.Service/Method"), served over HTTP/2
// (nghttp2) with TLS on every connection a Listener accepts.
//
// Threads: with IOLoops, each accepted connection whose socket can be lent (net::socketLender:
// the TCP connections a listener accepts, and the wrappers that pass the loan on) is driven by
// one of the loops, with no thread of its own; any other Conn (a WebSocket tunnel's, a test's)
// has a reader and a writer thread, as has every connection without IOLoops. Each call runs its handler
// (through the interceptors) on a thread of its own, started when the call's first message (or
// its half-close) arrives, not at its headers. Handlers may block; a slow handler back-pressures
// only its own client stream. Threads stay bounded: at most maxCalls call threads server-wide (and
// those of calls ending to give their slot to another connection) and two per connection,
// whatever clients do.
//
// Limits: every resource a client can make the server spend has one (serverOptions). A call
// beyond a limit ends at once with a status naming it (RESOURCE_EXHAUSTED, DEADLINE_EXCEEDED);
// a connection beyond one is closed. Each refusal and closure is counted (Server::Stats) and
// logged as one line through the error log; nothing is logged per message or per normal call.

#include <google/protobuf/message_lite.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/status.h"
#include "platform/net/net.h"

namespace quelt::event {
class Group;
}

namespace quelt::grpc {

using google::protobuf::MessageLite;

// The server side of one call, handed to a stream handler. RecvMsg and SendMsg may each be used
// by one thread at a time (one receiving and one sending thread at once is fine); the stream
// lives until the handler returns.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // Done when the client cancels the call (RST_STREAM), the connection is lost, the server
  // stops, or the deadline the client sent (grpc-timeout) passes.
  virtual quelt::Context Context() const = 0;
  // Parses the next request message into m. ErrEOF() once the client has half-closed and every
  // message was read; otherwise a status error: Canceled or DeadlineExceeded when the call's
  // context ended, ResourceExhausted for a message over the receive limit, Internal for a
  // message that does not parse or a stream that ends inside a message.
  virtual Error RecvMsg(MessageLite* m) = 0;
  // Hands the next request message's bytes, decompressed, to use instead of parsing them (for a
  // handler that decodes the wire format itself); the bytes are valid only during the call. The
  // errors of RecvMsg, or use's own error unchanged. Streams that cannot do it give Unimplemented.
  virtual Error RecvMsgBytes(const std::function<Error(std::string_view)>& use);
  // True when the next RecvMsg or RecvMsgBytes returns a message without waiting: a whole one
  // has been received and not taken yet. A handler may gather what it does with the messages
  // that are here and pass the group on when this turns false (before it would wait). From the
  // receiving thread; streams that cannot tell say false.
  virtual bool MessageReady() const { return false; }
  // The error RecvMsg gives for a message that does not parse (Internal), for a handler that
  // decodes the bytes itself to report in the same way.
  static Error UnmarshalError();
  // Queues m for the client (the response headers go first, with the first message). Returns
  // once m is queued, waiting while much is queued that the client has not taken yet; a status
  // error when the call has ended.
  virtual Error SendMsg(const MessageLite& m) = 0;
  // The full method name, "/pkg.Service/Method".
  virtual const std::string& Method() const = 0;
  // The custom headers of the request.
  virtual const grpc::Metadata& RequestMetadata() const = 0;
};

// A unary method: the request parsed from the one request message; the response, or the error
// whose status ends the call.
using UnaryHandler = std::function<Result<std::unique_ptr<MessageLite>>(const quelt::Context& ctx,
                                                                        const MessageLite& req)>;
// A streaming method: it owns the stream for its duration; its error (null: OK) ends the call.
using StreamHandler = std::function<Error(ServerStream& stream)>;

struct UnaryServerInfo {
  std::string fullMethod;                     // "/pkg.Service/Method"
  const Metadata* requestMetadata = nullptr;  // the request's custom headers, during the call
};

struct StreamServerInfo {
  std::string fullMethod;
  bool isClientStream = false;
  bool isServerStream = false;
};

// Interceptors in the order given: the first is outermost. Each calls handler to go on (or
// not); what it returns is what the call returns.
using UnaryServerInterceptor = std::function<Result<std::unique_ptr<MessageLite>>(
    const quelt::Context& ctx, const MessageLite& req, const UnaryServerInfo& info,
    const UnaryHandler& handler)>;
using StreamServerInterceptor = std::function<Error(
    ServerStream& stream, const StreamServerInfo& info, const StreamHandler& handler)>;

// Makes the empty request message that a unary call parses into.
using NewMessageFunc = std::function<std::unique_ptr<MessageLite>()>;

struct MethodDesc {
  std::string methodName;  // "Method"
  NewMessageFunc newRequest;
  UnaryHandler handler;
};

struct StreamDesc {
  std::string streamName;  // "Method"
  StreamHandler handler;
  bool serverStreams = false;
  bool clientStreams = false;
};

struct ServiceDesc {
  std::string serviceName;  // "pkg.Service"
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
};

// A unary method with typed messages: fn(const Context&, const Req&, Resp&) -> Error fills the
// response (which starts empty).
template <class Req, class Resp, class F>
MethodDesc UnaryMethod(std::string name, F fn) {
  MethodDesc d;
  d.methodName = std::move(name);
  d.newRequest = [] { return std::make_unique<Req>(); };
  d.handler = [fn = std::move(fn)](const quelt::Context& ctx,
                                   const MessageLite& req) -> Result<std::unique_ptr<MessageLite>> {
    auto resp = std::make_unique<Resp>();
    Error err = fn(ctx, static_cast<const Req&>(req), *resp);
    if (err) return {nullptr, err};
    return {std::move(resp), {}};
  };
  return d;
}

// The settings a Server is made with; ServerOptions set them one by one over the defaults.
struct serverOptions {
  // TLS on every connection; null serves HTTP/2 in plain text (prior knowledge), for tests.
  std::shared_ptr<const ServerCredentials> creds;
  std::vector<UnaryServerInterceptor> unaryInterceptors;
  std::vector<StreamServerInterceptor> streamInterceptors;
  // SETTINGS_MAX_CONCURRENT_STREAMS of every connection. A client that opens more before it
  // has acknowledged the setting gets RST_STREAM REFUSED_STREAM for each stream beyond it; one
  // that does so after has broken the protocol, and nghttp2 closes its connection
  // (PROTOCOL_ERROR).
  uint32_t maxConcurrentStreams = 100;
  // Concurrent calls server-wide, counted from a call's headers to its end. A call beyond it
  // ends at once, RESOURCE_EXHAUSTED. Fair share, whatever the order connections arrive in: a
  // connection's share is maxCalls over the connections holding calls. When the budget is full,
  // a call on a connection below its share takes a slot from the connection furthest above its
  // share, which ends one of its calls (one not yet running, else its newest) RESOURCE_EXHAUSTED;
  // a call on a connection at or above its share is refused, as is one on a connection already
  // holding as many calls as the budget has left. While taken slots are given back, up to
  // maxCalls more calls may hold one.
  uint32_t maxCalls = 1000;
  // The largest request message accepted, after decompression.
  size_t maxRecvMsgSize = 4 << 20;
  // The bytes one connection may hold: received and not yet taken by its handlers, plus the
  // decompressed bytes of the messages being decoded. The connection's receive window is at
  // most this and is returned as handlers take bytes. A call whose bytes would pass it ends
  // RESOURCE_EXHAUSTED. Raised to 2 * maxRecvMsgSize + initialWindowSize when smaller, so that
  // one message of the largest size can always be received and decompressed.
  size_t maxConnectionMemory = 16 << 20;
  // A connection must finish its TLS handshake and the HTTP/2 preface within this time.
  Duration connectionTimeout = 3 * kSecond;
  // A connection without calls for this long gets GOAWAY and is closed.
  Duration idleTimeout = 5 * kMinute;
  // After keepaliveInterval with nothing received the server sends a PING; a connection from
  // which nothing (not even the PING's ACK) arrives within keepaliveTimeout after it is closed.
  Duration keepaliveInterval = 2 * kMinute;
  Duration keepaliveTimeout = 20 * kSecond;
  // A call that has received no message bytes and no half-close for this long ends with
  // DEADLINE_EXCEEDED.
  Duration callIdleTimeout = 2 * kMinute;
  // A write to a connection blocked this long (at least half of it: the peer does not read)
  // closes the connection.
  Duration writeTimeout = 30 * kSecond;
  // The HTTP/2 receive windows: per stream and per connection (at most maxConnectionMemory),
  // both returned as the handlers take the bytes.
  int32_t initialWindowSize = 256 << 10;
  int32_t initialConnWindowSize = 16 << 20;
  // Where connection errors and refusals are logged, one line each; null: nowhere.
  std::function<void(std::string_view line)> errorLog;
  // Makes text a client sent (a method name) safe for a log line; null: kept as it is.
  std::function<std::string(std::string_view clientText)> escape;
  // The event loops that drive the connections whose sockets can be lent; null: none (a reader
  // and a writer thread per connection). Not owned: the loops must outlive the server.
  event::Group* loops = nullptr;
};

class ServerOption {
 public:
  explicit ServerOption(std::function<void(serverOptions&)> apply) : apply_(std::move(apply)) {}
  void Apply(serverOptions& o) const { apply_(o); }

 private:
  std::function<void(serverOptions&)> apply_;
};

ServerOption Creds(std::shared_ptr<const ServerCredentials> creds);
// Appends interceptors to the chain (outermost first); may be given more than once.
ServerOption ChainUnaryInterceptor(std::vector<UnaryServerInterceptor> interceptors);
ServerOption ChainStreamInterceptor(std::vector<StreamServerInterceptor> interceptors);
ServerOption MaxConcurrentStreams(uint32_t n);
ServerOption MaxRecvMsgSize(size_t bytes);
ServerOption MaxCalls(uint32_t n);
ServerOption MaxConnectionMemory(size_t bytes);
ServerOption ConnectionTimeout(Duration d);
ServerOption IdleTimeout(Duration d);
ServerOption Keepalive(Duration interval, Duration timeout);
ServerOption CallIdleTimeout(Duration d);
ServerOption WriteTimeout(Duration d);
ServerOption InitialWindowSize(int32_t bytes);
ServerOption InitialConnWindowSize(int32_t bytes);
// Sets errorLog and escape (see serverOptions).
ServerOption ErrorLog(std::function<void(std::string_view line)> log,
                      std::function<std::string(std::string_view clientText)> escape = nullptr);
// Drives connections on loops (see serverOptions::loops).
ServerOption IOLoops(event::Group* loops);

// "grpc: the server has been stopped": Serve called after Stop or GracefulStop. Compare by
// identity.
const Error& ErrServerStopped();

// A snapshot of a server's counters, for operators. Counts are since the server was made.
struct ServerStats {
  uint64_t connectionsOpen = 0;
  // Calls holding a slot of the maxCalls budget now (from their headers until their handler's
  // thread has returned).
  uint64_t callsActive = 0;
  // Connections the server closed: no calls for idleTimeout; TLS handshake or preface not done
  // within connectionTimeout; no answer to a keepalive PING; client resets outrunning its calls.
  uint64_t connectionsClosedIdle = 0;
  uint64_t connectionsClosedHandshakeTimeout = 0;
  uint64_t connectionsClosedKeepalive = 0;
  uint64_t connectionsClosedResets = 0;
  // Calls whose handler thread started.
  uint64_t callsStarted = 0;
  // Calls refused: server budget (maxCalls, with the fair share); streams beyond
  // maxConcurrentStreams; no thread to run them; the connection's memory budget.
  uint64_t callsRefusedMaxCalls = 0;
  uint64_t callsRefusedMaxStreams = 0;
  uint64_t callsRefusedThread = 0;
  uint64_t callsRefusedMemory = 0;
  // Calls ended RESOURCE_EXHAUSTED to give their slot of the budget to a call on a connection
  // holding less than its fair share (see MaxCalls).
  uint64_t callsShed = 0;
  // Calls that ended, by the code of their status (indexed by Code's value).
  std::array<uint64_t, 17> callsByCode{};
};

namespace internal {
class ServerCore;
}

// Thread safety: all methods may be called from any thread. Register services before the first
// Serve. Destroying the server stops it (as Stop).
class Server {
 public:
  explicit Server(std::vector<ServerOption> opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers every method of desc under "/<serviceName>/<name>". Panics on a duplicate path, a
  // method without handler, or after Serve was called.
  void RegisterService(const ServiceDesc& desc);
  // One method by its full path ("/pkg.Service/Method"), with the same rules.
  void RegisterUnary(std::string fullMethod, NewMessageFunc newRequest, UnaryHandler handler);
  void RegisterStream(std::string fullMethod, StreamHandler handler, bool clientStreams = true,
                      bool serverStreams = false);

  // Accepts connections from lis until Stop or GracefulStop (then null) or until Accept fails
  // with an error that is not temporary (that error; temporary ones are retried after a short
  // pause). Returns ErrServerStopped() at once when the server was stopped before. Closes lis
  // when it returns. May run on several listeners at once.
  Error Serve(std::shared_ptr<net::Listener> lis);

  // Stops accepting, tells every client to start no new calls (GOAWAY), refuses calls that
  // still arrive, and waits until the running calls have finished; then closes the connections.
  void GracefulStop();
  // Closes listeners and connections at once: running calls are cancelled (their contexts end
  // and their RecvMsg fail). Waits until their handlers have returned.
  void Stop();

  // The counters now (each read on its own, so the snapshot is not one instant).
  ServerStats Stats() const;

 private:
  std::shared_ptr<internal::ServerCore> core_;
};

}  // namespace quelt::grpc
