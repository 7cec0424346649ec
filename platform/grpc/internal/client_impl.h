#pragma once

// The client's private parts: one call's state on its connection (CallStream), the HTTP/2
// connection that carries the calls (ClientTransport, over Transport's reader and writer), and
// the ClientStream a call is used through.
//
// Lock discipline: Transport's. A CallStream is guarded by the mu() of its connection.

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/client.h"
#include "platform/grpc/internal/transport.h"
#include "platform/grpc/internal/wire.h"
#include "platform/grpc/status.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::grpc::internal {

// HTTP/2 receive windows: per stream, returned as the call takes what it received, and per
// connection, returned on receipt.
inline constexpr int32_t kStreamWindow = 1 << 20;
inline constexpr int32_t kConnWindow = 16 << 20;
// SendMsg waits while this much of a stream's output is queued and not yet taken by HTTP/2.
inline constexpr size_t kSendBufferLimit = 256 << 10;

// The status a call gets from its context once the context is done.
Error ContextStatus(const Error& ctxErr);

// Whether a stream could not be started on a connection that is going away; the call may try
// another connection.
const Error& ErrTransportGone();

// One call's state on its connection, guarded by the connection's mu().
struct CallStream {
  int32_t id = -1;
  // HEADERS went out; before that a reset has to wait (cancelPending).
  bool opened = false;
  bool cancelPending = false;

  // Framed request messages not yet taken by nghttp2.
  std::string out;
  size_t outPos = 0;
  bool sendClosed = false;  // CloseSend: END_STREAM after out
  bool deferred = false;    // the data source waits for resume

  // The response headers.
  bool headersSeen = false;
  int httpStatus = 0;
  std::string contentType;
  std::string encoding;
  bool haveGrpcStatus = false;
  Code grpcStatus = Code::OK;
  std::string grpcMessage;

  // Received framed response bytes the call has not taken.
  std::string in;

  // The call's end: its status is final once done is set.
  bool done = false;
  Error status;
  std::condition_variable cv;

  size_t outPending() const { return out.size() - outPos; }
};

class ClientTransport final : public Transport {
 public:
  ClientTransport(std::shared_ptr<net::Conn> conn, std::unique_ptr<net::TLSEngine> tls,
                  Duration writeTimeout, std::function<void()> onEvent)
      : Transport(std::move(conn), std::move(tls), writeTimeout, "h2c-writer"),
        onEvent_(std::move(onEvent)) {}

  ~ClientTransport() override = default;

  // Connected: handshakes done and the server's SETTINGS received.
  bool Ready();
  // No new streams: GOAWAY received or closed.
  bool Gone();
  bool Finished();
  // Why the connection ended, and whether it did so before the TLS handshake was done.
  std::pair<Error, bool> CloseReason();

  // Starts a call: the request headers, then initial (framed messages), then END_STREAM when
  // closeSend. ErrTransportGone() when the connection takes no new streams.
  Result<std::shared_ptr<CallStream>> OpenStream(const std::vector<nghttp2_nv>& headers,
                                                 std::string initial, bool closeSend);

  // Queues framed messages, waiting while the stream's output is full. ErrEOF() when the call
  // has ended; the context's status error when ctx ended first (the call is then cancelled).
  Error Send(const Context& ctx, CallStream& s, std::string_view framed);

  void CloseSend(CallStream& s);

  // Waits for response bytes or the call's end and moves the bytes into into. {true, null}:
  // bytes were taken; {false, null}: the call is done and nothing is left (its status in
  // s.status); {false, err}: ctx ended first (the call is cancelled with that status).
  Result<bool> Receive(const Context& ctx, CallStream& s, internal::MessageBuffer& into,
                       std::string* encoding);

  // Ends the call locally with status and resets the stream (RST_STREAM CANCEL).
  void Cancel(CallStream& s, const Error& status);

  Error Status(CallStream& s);

 protected:
  Error newSessionLocked() QUELT_REQUIRES(mu()) override;
  void afterRecvUnlocked() override;
  void onClosedLocked(const Error& cause) QUELT_REQUIRES(mu()) override;
  void afterClosedUnlocked() override { onEvent_(); }

 private:
  static ClientTransport& self(void* user) { return *static_cast<ClientTransport*>(user); }
  CallStream* streamOf(int32_t id) QUELT_REQUIRES(mu());
  void resumeLocked(CallStream& s) QUELT_REQUIRES(mu());
  void finishLocked(CallStream& s, const Error& status) QUELT_REQUIRES(mu());
  void cancelLocked(CallStream& s, const Error& status) QUELT_REQUIRES(mu());

  // The status of a stream the server ended, from what it sent.
  Error statusFromResponse(const CallStream& s, uint32_t rstCode, bool reset);
  static ssize_t readRequestData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user);
  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libErr, void* user);

  const std::function<void()> onEvent_;
  // Set by the reader thread's callbacks for afterRecvUnlocked, on that thread only.
  bool eventPending_ = false;
  bool ready_ QUELT_GUARDED_BY(mu()) = false;
  bool goaway_ QUELT_GUARDED_BY(mu()) = false;
  std::unordered_map<int32_t, std::shared_ptr<CallStream>> streams_ QUELT_GUARDED_BY(mu());
};

// The ClientStream of one call on connection t.
std::unique_ptr<ClientStream> NewClientStream(const quelt::Context& ctx,
                                              std::shared_ptr<ClientTransport> t,
                                              std::shared_ptr<CallStream> s, CallInfo ci,
                                              bool serverStreams);

}  // namespace quelt::grpc::internal
