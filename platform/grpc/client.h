#pragma once

// The gRPC client: ClientConn, one HTTP/2 connection to a target that carries any number of
// concurrent calls, with a dialer, transport security, a default compressor and chained client
// interceptors.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/server.h"
#include "platform/net/net.h"

namespace quelt::grpc {

class ClientConn;

// What a call may change with CallOptions.
struct CallInfo {
  // The value of grpc-encoding for the request messages; empty: uncompressed.
  std::string compressor;
  // The largest response message accepted (ResourceExhausted beyond).
  size_t maxReceiveMessageSize = 4 << 20;
  // Custom headers sent with the request (keys in lower case, no pseudo-headers).
  Metadata metadata;
};
using CallOption = std::function<void(CallInfo&)>;

// Compresses the call's request messages with the registered compressor of that name.
CallOption UseCompressor(std::string name);
CallOption MaxCallRecvMsgSize(size_t bytes);
// Sends md with the call's request headers, after what earlier options added.
CallOption AppendMetadata(Metadata md);

// One call's stream. SendMsg and CloseSend belong to one thread, RecvMsg to one thread (maybe
// another); the stream may be destroyed at any time, which cancels an unfinished call.
class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // The call's context: the one given to NewStream.
  virtual quelt::Context Context() const = 0;
  // Sends one message. Blocks while the stream's send buffer is full (the server's flow control).
  // Once the call has ended, the error is ErrEOF() and RecvMsg tells the status.
  virtual Error SendMsg(const MessageLite& m) = 0;
  // Half-closes the call: no more messages will be sent.
  virtual Error CloseSend() = 0;
  // Receives the next response message into m. At the end of the responses of a call that ended
  // with status OK: ErrEOF() (for a call whose server does not stream, the one response is
  // expected: RecvMsg returns null after it, or an Internal status error without it). Otherwise
  // the call's status error: Canceled or DeadlineExceeded for the context, Unavailable for a
  // lost connection, or what the server sent.
  virtual Error RecvMsg(MessageLite* m) = 0;

  // CloseSend, then RecvMsg of the one response (client-streaming methods).
  Error CloseAndRecv(MessageLite* m);
};

// The end of a unary interceptor chain: performs the call.
using UnaryInvoker =
    std::function<Error(const Context& ctx, const std::string& method, const MessageLite& req,
                        MessageLite* reply, ClientConn& cc, const std::vector<CallOption>& opts)>;
using UnaryClientInterceptor = std::function<Error(
    const Context& ctx, const std::string& method, const MessageLite& req, MessageLite* reply,
    ClientConn& cc, const UnaryInvoker& invoker, const std::vector<CallOption>& opts)>;

// The end of a stream interceptor chain: opens the stream.
using Streamer = std::function<Result<std::unique_ptr<ClientStream>>(
    const Context& ctx, const StreamDesc& desc, ClientConn& cc, const std::string& method,
    const std::vector<CallOption>& opts)>;
using StreamClientInterceptor = std::function<Result<std::unique_ptr<ClientStream>>(
    const Context& ctx, const StreamDesc& desc, ClientConn& cc, const std::string& method,
    const Streamer& streamer, const std::vector<CallOption>& opts)>;

// Opens the byte stream to the server. target is the ClientConn's target. The context ends when
// the attempt's connect deadline passes or the ClientConn is closed.
using ContextDialer = std::function<Result<std::shared_ptr<net::Conn>>(const Context& ctx,
                                                                       const std::string& target)>;

// The waits between connection attempts: baseDelay after the first failure, then multiplied
// by multiplier up to maxDelay, each spread randomly by +-jitter (a fraction). One attempt
// (dial, TLS and HTTP/2 handshakes) may take the larger of minConnectTimeout and the current
// back-off.
struct BackoffConfig {
  Duration baseDelay = kSecond;
  double multiplier = 1.6;
  double jitter = 0.2;
  Duration maxDelay = 120 * kSecond;
  Duration minConnectTimeout = 20 * kSecond;
};

// The settings of a ClientConn; DialOptions change them in order.
struct DialOptions {
  // Null: TCP to the target (host:port).
  ContextDialer dialer;
  // TLS on every connection; Dial fails without it unless insecure is set.
  std::shared_ptr<const ClientCredentials> credentials;
  // HTTP/2 in clear text over the dialled connection (tests, trusted links).
  bool insecure = false;
  // Applied to every call before its own options.
  std::vector<CallOption> defaultCallOptions;
  // Outermost first.
  std::vector<UnaryClientInterceptor> unaryInterceptors;
  std::vector<StreamClientInterceptor> streamInterceptors;
  BackoffConfig backoff;
  // The :authority of the calls; empty: the target.
  std::string authority;
  // Sent as user-agent before the library's own name.
  std::string userAgent;
  // A write to the connection that takes longer than this (the server does not read) ends it.
  Duration writeTimeout = 20 * kSecond;
};
using DialOption = std::function<void(DialOptions&)>;

DialOption WithContextDialer(ContextDialer dialer);
DialOption WithTransportCredentials(std::shared_ptr<const ClientCredentials> credentials);
DialOption WithInsecure();
DialOption WithDefaultCallOptions(std::vector<CallOption> opts);
// Every call compresses its requests with that compressor (grpc-encoding), unless a call option
// says otherwise.
DialOption WithDefaultCompressor(std::string name);
// Appended to the chains: the first interceptor given is the outermost.
DialOption WithChainUnaryInterceptor(std::vector<UnaryClientInterceptor> interceptors);
DialOption WithChainStreamInterceptor(std::vector<StreamClientInterceptor> interceptors);
DialOption WithBackoff(BackoffConfig backoff);
DialOption WithAuthority(std::string authority);
DialOption WithUserAgent(std::string userAgent);
DialOption WithWriteTimeout(Duration d);

enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string StateName(ConnectivityState s);

// The error of a call on a closed ClientConn: a Canceled status error, "grpc: the client
// connection is closing".
const Error& ErrClientConnClosing();

// A connection to one target. Connecting starts at once on a thread of its own and never makes
// Dial wait. A call made while connecting waits for the attempt (within its context); a call made
// after an attempt failed, until the next one succeeds, fails at once with an Unavailable status
// error that carries the attempt's error. A lost connection is made again by the next call.
// All methods are safe from any thread. Destroying it closes it; streams still held then fail
// with ErrClientConnClosing().
class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // A unary call of method ("/package.Service/Method"): sends req, parses the response into
  // reply. Null for status OK, else the call's status error (see ClientStream::RecvMsg). The
  // context's deadline is sent as grpc-timeout; cancelling it resets the call.
  Error Invoke(const Context& ctx, const std::string& method, const MessageLite& req,
               MessageLite* reply, const std::vector<CallOption>& opts = {});
  // Opens a streaming call of method (StreamDesc of server.h: with serverStreams false, RecvMsg
  // expects exactly one response). The call lives until its status is received, ctx ends, or
  // the stream is destroyed.
  Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc,
                                                  const std::string& method,
                                                  const std::vector<CallOption>& opts = {});

  // Cuts the connection, cancels a dial in progress and fails running and later calls with
  // ErrClientConnClosing(); waits for the connection's threads. Idempotent; always null.
  Error Close();

  const std::string& Target() const;
  ConnectivityState GetState() const;
  // Waits until the state differs from source: true, or false when ctx ended first.
  bool WaitForStateChange(const Context& ctx, ConnectivityState source);
  // Starts connecting when idle.
  void Connect();

  class Impl;
  explicit ClientConn(std::shared_ptr<Impl> impl);

 private:
  const std::shared_ptr<Impl> impl_;
};

// A ClientConn to target. Fails only for options that cannot work (no credentials); connecting
// happens behind it.
Result<std::shared_ptr<ClientConn>> Dial(const std::string& target,
                                         const std::vector<DialOption>& opts);

}  // namespace quelt::grpc
