#include "platform/grpc/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/internal/transport.h"
#include "platform/grpc/internal/wire.h"
#include "platform/grpc/status.h"
#include "platform/net/tls.h"

namespace quelt::grpc {

namespace {

constexpr std::string_view kLibraryUserAgent = "quelt-grpc/1.0";
// HTTP/2 receive windows: per stream, returned as the call takes what it received, and per
// connection, returned on receipt.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// SendMsg waits while this much of a stream's output is queued and not yet taken by HTTP/2.
constexpr size_t kSendBufferLimit = 256 << 10;

// The status a call gets from its context once the context is done.
Error contextStatus(const Error& ctxErr) {
  if (ctxErr == DeadlineExceeded()) return NewStatusError(Code::DeadlineExceeded, ctxErr.Message());
  return NewStatusError(Code::Canceled, ctxErr.Message());
}

Code codeFromRST(uint32_t errorCode) {
  switch (errorCode) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::Unavailable;
    case NGHTTP2_CANCEL:
      return Code::Canceled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::PermissionDenied;
    default:
      return Code::Internal;
  }
}

// The host of a target: "host:port", "[v6]:port", "[v6]", or a bare host.
std::string hostOf(const std::string& target) {
  auto [hp, err] = net::SplitHostPort(target);
  if (!err) return hp.first;
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    return target.substr(1, target.size() - 2);
  }
  return target;
}

// The delay before retry number retries (0: the first failure), as gRPC's connection back-off
// computes it.
Duration backoffDelay(const BackoffConfig& cfg, int retries) {
  if (retries == 0) return cfg.baseDelay;
  double delay = static_cast<double>(cfg.baseDelay.Nanoseconds());
  const double max = static_cast<double>(cfg.maxDelay.Nanoseconds());
  while (delay < max && retries > 0) {
    delay *= cfg.multiplier;
    --retries;
  }
  delay = std::min(delay, max);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  delay *= 1 + cfg.jitter * spread(rng);
  return Duration(delay < 0 ? 0 : static_cast<int64_t>(delay));
}

// One call's state on its connection, guarded by the connection's mu().
struct callStream {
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

class clientTransport;

// Whether a stream could not be started on a connection that is going away; the call may try
// another connection.
const Error& errTransportGone() {
  static const Error* err = new Error(errors::New("transport is going away"));
  return *err;
}

class clientTransport final : public internal::Transport {
 public:
  clientTransport(std::shared_ptr<net::Conn> conn, std::unique_ptr<net::TLSEngine> tls,
                  Duration writeTimeout, std::function<void()> onEvent)
      : Transport(std::move(conn), std::move(tls), writeTimeout, "h2c-writer"),
        onEvent_(std::move(onEvent)) {}

  ~clientTransport() override = default;

  // Connected: handshakes done and the server's SETTINGS received.
  bool Ready() {
    std::lock_guard<std::mutex> guard(mu());
    return ready_ && !ClosedLocked();
  }
  // No new streams: GOAWAY received or closed.
  bool Gone() {
    std::lock_guard<std::mutex> guard(mu());
    return goaway_ || ClosedLocked();
  }
  bool Finished() {
    std::lock_guard<std::mutex> guard(mu());
    return ClosedLocked();
  }
  // Why the connection ended, and whether it did so before the TLS handshake was done.
  std::pair<Error, bool> CloseReason() {
    std::lock_guard<std::mutex> guard(mu());
    return {ClosedErrLocked(), handshakeDoneLocked()};
  }

  // Starts a call: the request headers, then initial (framed messages), then END_STREAM when
  // closeSend. errTransportGone() when the connection takes no new streams.
  Result<std::shared_ptr<callStream>> OpenStream(const std::vector<nghttp2_nv>& headers,
                                                 std::string initial, bool closeSend) {
    auto s = std::make_shared<callStream>();
    s->out = std::move(initial);
    s->sendClosed = closeSend;
    std::lock_guard<std::mutex> guard(mu());
    if (goaway_ || ClosedLocked() || !session_) return {nullptr, errTransportGone()};
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = &clientTransport::readRequestData;
    int32_t id =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &prd, s.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        goaway_ = true;
        return {nullptr, errTransportGone()};
      }
      return {nullptr,
              NewStatusError(Code::Internal, Sprintf("transport: cannot start a stream: %s",
                                                     nghttp2_strerror(id)))};
    }
    s->id = id;
    streams_[id] = s;
    WakeWriterLocked();
    return {s, {}};
  }

  // Queues framed messages, waiting while the stream's output is full. ErrEOF() when the call
  // has ended; the context's status error when ctx ended first (the call is then cancelled).
  Error Send(const Context& ctx, callStream& s, std::string_view framed) {
    std::unique_lock<std::mutex> lock(mu());
    Error err = WaitFor(ctx, lock, s.cv, [&] {
      return s.done || s.sendClosed || s.outPending() < kSendBufferLimit;
    });
    if (s.done || s.sendClosed) return ErrEOF();
    if (err) {
      cancelLocked(s, contextStatus(err));
      return ErrEOF();
    }
    if (s.outPos > 0 && s.outPos == s.out.size()) {
      s.out.clear();
      s.outPos = 0;
    }
    s.out.append(framed);
    resumeLocked(s);
    return {};
  }

  void CloseSend(callStream& s) {
    std::lock_guard<std::mutex> guard(mu());
    if (s.done || s.sendClosed) return;
    s.sendClosed = true;
    resumeLocked(s);
  }

  // Waits for response bytes or the call's end and moves the bytes into into. {true, null}:
  // bytes were taken; {false, null}: the call is done and nothing is left (its status in
  // s.status); {false, err}: ctx ended first (the call is cancelled with that status).
  Result<bool> Receive(const Context& ctx, callStream& s, internal::MessageBuffer& into,
                       std::string* encoding) {
    std::unique_lock<std::mutex> lock(mu());
    Error err = WaitFor(ctx, lock, s.cv, [&] { return !s.in.empty() || s.done; });
    if (s.in.empty()) {
      if (s.done) return {false, {}};
      Error status = contextStatus(err);
      cancelLocked(s, status);
      return {false, status};
    }
    *encoding = s.encoding;
    const size_t n = s.in.size();
    into.Take(s.in);
    if (!s.done && session_ && !ClosedLocked()) {
      nghttp2_session_consume_stream(session_, s.id, n);
      WakeWriterLocked();
    }
    return {true, {}};
  }

  // Ends the call locally with status and resets the stream (RST_STREAM CANCEL).
  void Cancel(callStream& s, const Error& status) {
    std::lock_guard<std::mutex> guard(mu());
    cancelLocked(s, status);
  }

  Error Status(callStream& s) {
    std::lock_guard<std::mutex> guard(mu());
    return s.status;
  }

 protected:
  Error newSessionLocked() override {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return errors::New("nghttp2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, &clientTransport::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &clientTransport::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &clientTransport::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &clientTransport::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &clientTransport::onFrameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &clientTransport::onFrameNotSend);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return errors::New("nghttp2: out of memory");
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return quelt::Errorf("nghttp2: %s", nghttp2_strerror(rv));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0)
      rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    if (rv != 0) return quelt::Errorf("nghttp2: %s", nghttp2_strerror(rv));
    return {};
  }

  void afterRecvUnlocked() override {
    if (eventPending_) {
      eventPending_ = false;
      onEvent_();
    }
  }

  void onClosedLocked(const Error& cause) override {
    Error status = cause == ErrClientConnClosing()
                       ? cause
                       : NewStatusError(Code::Unavailable,
                                        Sprintf("connection error: desc = \"transport: %s\"",
                                                cause.Message()));
    for (auto& [id, s] : streams_) finishLocked(*s, status);
    streams_.clear();
  }

  void afterClosedUnlocked() override { onEvent_(); }

 private:
  static clientTransport& self(void* user) { return *static_cast<clientTransport*>(user); }
  callStream* streamOf(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void resumeLocked(callStream& s) {
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    WakeWriterLocked();
  }

  void finishLocked(callStream& s, const Error& status) {
    if (s.done) return;
    s.done = true;
    s.status = status;
    s.cv.notify_all();
  }

  void cancelLocked(callStream& s, const Error& status) {
    if (s.done) return;
    finishLocked(s, status);
    s.out.clear();
    s.outPos = 0;
    if (ClosedLocked() || !streams_.count(s.id)) return;
    if (!s.opened) {
      s.cancelPending = true;
      return;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    WakeWriterLocked();
  }

  // The status of a stream the server ended, from what it sent.
  Error statusFromResponse(const callStream& s, uint32_t rstCode, bool reset) {
    if (s.haveGrpcStatus) {
      return NewStatusError(s.grpcStatus, internal::DecodeGrpcMessage(s.grpcMessage));
    }
    if (s.headersSeen && s.httpStatus != 200) {
      return NewStatusError(
          internal::CodeFromHTTPStatus(s.httpStatus),
          Sprintf("unexpected HTTP status code received from server: %d", s.httpStatus));
    }
    if (s.headersSeen && !internal::IsGrpcContentType(s.contentType)) {
      return NewStatusError(
          Code::Unknown,
          Sprintf("transport: received unexpected content-type \"%s\"", s.contentType));
    }
    if (reset) {
      return NewStatusError(codeFromRST(rstCode),
                            Sprintf("stream terminated by RST_STREAM with error code: %s",
                                    nghttp2_http2_strerror(rstCode)));
    }
    return NewStatusError(Code::Internal, "server closed the stream without sending trailers");
  }

  static ssize_t readRequestData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<callStream*>(source->ptr);
    const size_t avail = s.outPending();
    if (avail == 0) {
      if (s.sendClosed || s.done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(avail, length);
    std::memcpy(buf, s.out.data() + s.outPos, n);
    s.outPos += n;
    if (s.outPos == s.out.size()) {
      s.out.clear();
      s.outPos = 0;
      if (s.sendClosed) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    s.cv.notify_all();
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    callStream* s = self(user).streamOf(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view k(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      s->headersSeen = true;
      if (k == ":status") {
        auto [code, err] = strconv::Atoi(v);
        s->httpStatus = err ? 0 : static_cast<int>(code);
      } else if (k == "content-type") {
        s->contentType = std::string(v);
      } else if (k == "grpc-encoding") {
        s->encoding = std::string(v);
      }
    }
    if (k == "grpc-status") {
      s->haveGrpcStatus = true;
      s->grpcStatus = internal::ParseStatusCode(v);
    } else if (k == "grpc-message") {
      s->grpcMessage = std::string(v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    clientTransport& t = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !t.ready_) {
          t.ready_ = true;
          t.eventPending_ = true;
        }
        break;
      case NGHTTP2_GOAWAY:
        if (!t.goaway_) {
          t.goaway_ = true;
          t.eventPending_ = true;
        }
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          callStream* s = t.streamOf(frame->hd.stream_id);
          if (s && !s->done) {
            t.finishLocked(*s, t.statusFromResponse(*s, 0, false));
            // The server ended the call: stop sending whatever is still queued.
            if (!s->sendClosed || s->outPending() > 0) {
              s->out.clear();
              s->outPos = 0;
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
            }
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data,
                         size_t len, void* user) {
    nghttp2_session_consume_connection(session, len);
    callStream* s = self(user).streamOf(streamId);
    if (!s || s->done) {
      nghttp2_session_consume_stream(session, streamId, len);
      return 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->cv.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user) {
    clientTransport& t = self(user);
    auto it = t.streams_.find(streamId);
    if (it == t.streams_.end()) return 0;
    std::shared_ptr<callStream> s = std::move(it->second);
    t.streams_.erase(it);
    t.finishLocked(*s, t.statusFromResponse(*s, errorCode, true));
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    callStream* s = self(user).streamOf(frame->hd.stream_id);
    if (!s) return 0;
    s->opened = true;
    if (s->cancelPending) {
      s->cancelPending = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libErr, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    clientTransport& t = self(user);
    auto it = t.streams_.find(frame->hd.stream_id);
    if (it == t.streams_.end()) return 0;
    std::shared_ptr<callStream> s = std::move(it->second);
    t.streams_.erase(it);
    t.finishLocked(*s, NewStatusError(Code::Unavailable,
                                      Sprintf("transport: the stream could not be started: %s",
                                              nghttp2_strerror(libErr))));
    return 0;
  }

  const std::function<void()> onEvent_;
  // Set by the reader thread's callbacks for afterRecvUnlocked, on that thread only.
  bool eventPending_ = false;
  // Guarded by mu().
  bool ready_ = false;
  bool goaway_ = false;
  std::unordered_map<int32_t, std::shared_ptr<callStream>> streams_;
};

}  // namespace

const Error& ErrClientConnClosing() {
  static const Error* err =
      new Error(NewStatusError(Code::Canceled, "grpc: the client connection is closing"));
  return *err;
}

std::string StateName(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::kIdle:
      return "IDLE";
    case ConnectivityState::kConnecting:
      return "CONNECTING";
    case ConnectivityState::kReady:
      return "READY";
    case ConnectivityState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown:
      return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

CallOption UseCompressor(std::string name) {
  return [name = std::move(name)](CallInfo& ci) { ci.compressor = name; };
}
CallOption MaxCallRecvMsgSize(size_t bytes) {
  return [bytes](CallInfo& ci) { ci.maxReceiveMessageSize = bytes; };
}

CallOption AppendMetadata(Metadata md) {
  return [md = std::move(md)](CallInfo& ci) {
    ci.metadata.insert(ci.metadata.end(), md.begin(), md.end());
  };
}

DialOption WithContextDialer(ContextDialer dialer) {
  return [dialer = std::move(dialer)](DialOptions& o) { o.dialer = dialer; };
}
DialOption WithTransportCredentials(std::shared_ptr<const ClientCredentials> credentials) {
  return [credentials = std::move(credentials)](DialOptions& o) {
    o.credentials = credentials;
    o.insecure = false;
  };
}
DialOption WithInsecure() {
  return [](DialOptions& o) {
    o.credentials = nullptr;
    o.insecure = true;
  };
}
DialOption WithDefaultCallOptions(std::vector<CallOption> opts) {
  return [opts = std::move(opts)](DialOptions& o) {
    o.defaultCallOptions.insert(o.defaultCallOptions.end(), opts.begin(), opts.end());
  };
}
DialOption WithDefaultCompressor(std::string name) {
  return WithDefaultCallOptions({UseCompressor(std::move(name))});
}
DialOption WithChainUnaryInterceptor(std::vector<UnaryClientInterceptor> interceptors) {
  return [interceptors = std::move(interceptors)](DialOptions& o) {
    o.unaryInterceptors.insert(o.unaryInterceptors.end(), interceptors.begin(), interceptors.end());
  };
}
DialOption WithChainStreamInterceptor(std::vector<StreamClientInterceptor> interceptors) {
  return [interceptors = std::move(interceptors)](DialOptions& o) {
    o.streamInterceptors.insert(o.streamInterceptors.end(), interceptors.begin(),
                                interceptors.end());
  };
}
DialOption WithBackoff(BackoffConfig backoff) {
  return [backoff](DialOptions& o) { o.backoff = backoff; };
}
DialOption WithAuthority(std::string authority) {
  return [authority = std::move(authority)](DialOptions& o) { o.authority = authority; };
}
DialOption WithUserAgent(std::string userAgent) {
  return [userAgent = std::move(userAgent)](DialOptions& o) { o.userAgent = userAgent; };
}
DialOption WithWriteTimeout(Duration d) {
  return [d](DialOptions& o) { o.writeTimeout = d; };
}

Error ClientStream::CloseAndRecv(MessageLite* m) {
  if (Error err = CloseSend()) return err;
  return RecvMsg(m);
}

namespace {

// The client side of one call on one connection.
class clientStream final : public ClientStream {
 public:
  clientStream(const quelt::Context& ctx, std::shared_ptr<clientTransport> t,
               std::shared_ptr<callStream> s, CallInfo ci, bool serverStreams)
      : ctx_(ctx),
        t_(std::move(t)),
        s_(std::move(s)),
        ci_(std::move(ci)),
        serverStreams_(serverStreams) {
    if (!ci_.compressor.empty()) sendCompressor_ = GetCompressor(ci_.compressor);
    // Reset the stream as soon as the context ends, even while nobody waits on it, so that the
    // server's handler sees the cancellation.
    cancelOnDone_ =
        ctx_.AfterDone([ctx = ctx_, t = t_, s = s_] { t->Cancel(*s, contextStatus(ctx.Err())); });
  }

  ~clientStream() override {
    (void)cancelOnDone_.Stop();
    t_->Cancel(*s_, NewStatusError(Code::Canceled, "grpc: the client stream was destroyed"));
  }

  quelt::Context Context() const override { return ctx_; }

  Error SendMsg(const MessageLite& m) override {
    std::string framed;
    if (Error err = internal::AppendMessage(framed, m, sendCompressor_.get())) {
      t_->Cancel(*s_, err);
      return err;
    }
    return t_->Send(ctx_, *s_, framed);
  }

  Error CloseSend() override {
    t_->CloseSend(*s_);
    return {};
  }

  Error RecvMsg(MessageLite* m) override {
    if (finished_) return finalErr_;
    for (;;) {
      internal::MessagePrefix prefix;
      std::span<const char> payload;
      auto [ok, err] = rbuf_.Next(ci_.maxReceiveMessageSize, &prefix, &payload);
      if (err) return fail(err);
      if (ok) {
        if (gotMessage_ && !serverStreams_) {
          return fail(NewStatusError(Code::Internal,
                                     "cardinality violation: expected <EOF> for non "
                                     "server-streaming RPCs, but received another message"));
        }
        std::shared_ptr<Compressor> c;
        if (prefix.compressed && !encoding_.empty() && encoding_ != "identity") {
          c = GetCompressor(encoding_);
          if (!c) {
            return fail(NewStatusError(
                Code::Internal,
                Sprintf("grpc: Decompressor is not installed for grpc-encoding \"%s\"",
                        encoding_)));
          }
        }
        if (Error derr = internal::DecodeMessage(payload, prefix.compressed, c.get(),
                                                 ci_.maxReceiveMessageSize, m)) {
          return fail(derr);
        }
        gotMessage_ = true;
        if (serverStreams_) return {};
        continue;  // a unary response: the status has to follow
      }
      auto [took, rerr] = t_->Receive(ctx_, *s_, rbuf_, &encoding_);
      if (rerr) return finish(rerr);
      if (took) continue;
      Error status = t_->Status(*s_);
      if (status) return finish(status);
      if (rbuf_.Buffered() > 0) {
        return finish(
            NewStatusError(Code::Internal, "grpc: the server ended the stream inside a message"));
      }
      if (serverStreams_) return finish(ErrEOF());
      if (!gotMessage_) {
        return finish(NewStatusError(Code::Internal, "grpc: the server sent no response message"));
      }
      (void)finish(ErrEOF());
      return {};
    }
  }

 private:
  // Cancels the call (RST_STREAM) with err as its status.
  Error fail(const Error& err) {
    t_->Cancel(*s_, err);
    return finish(err);
  }
  Error finish(const Error& err) {
    finished_ = true;
    finalErr_ = err;
    (void)cancelOnDone_.Stop();
    return err;
  }

  const quelt::Context ctx_;
  const std::shared_ptr<clientTransport> t_;
  const std::shared_ptr<callStream> s_;
  const CallInfo ci_;
  const bool serverStreams_;
  std::shared_ptr<Compressor> sendCompressor_;
  CallbackRegistration cancelOnDone_;
  // Used by the receiving thread only.
  internal::MessageBuffer rbuf_;
  std::string encoding_;
  bool gotMessage_ = false;
  bool finished_ = false;
  Error finalErr_;
};

}  // namespace

class ClientConn::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::string target, DialOptions opts)
      : target_(std::move(target)),
        opts_(std::move(opts)),
        authority_(opts_.authority.empty() ? target_ : opts_.authority),
        serverName_(opts_.credentials && !opts_.credentials->ServerNameOverride().empty()
                        ? opts_.credentials->ServerNameOverride()
                        : hostOf(target_)),
        userAgent_(opts_.userAgent.empty()
                       ? std::string(kLibraryUserAgent)
                       : opts_.userAgent + " " + std::string(kLibraryUserAgent)) {
    auto [ctx, cancel] = WithCancel(Background());
    closeCtx_ = ctx;
    closeCancel_ = cancel;
  }

  void Start() {
    std::lock_guard<std::mutex> guard(mu_);
    connectRequested_ = true;
    connector_ = Thread("h2c-connect", [self = shared_from_this()] { self->connectLoop(); });
  }

  const std::string& Target() const { return target_; }
  const DialOptions& Options() const { return opts_; }

  ConnectivityState State() {
    std::lock_guard<std::mutex> guard(mu_);
    return state_;
  }

  bool WaitForStateChange(const Context& ctx, ConnectivityState source) {
    std::unique_lock<std::mutex> lock(mu_);
    return !WaitFor(ctx, lock, cv_, [&] { return state_ != source; });
  }

  void Connect() {
    std::lock_guard<std::mutex> guard(mu_);
    if (state_ == ConnectivityState::kIdle && !connectRequested_) {
      connectRequested_ = true;
      cv_.notify_all();
    }
  }

  void Close() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (closed_) return;
      closed_ = true;
      setStateLocked(ConnectivityState::kShutdown);
    }
    closeCancel_();
    if (connector_.Joinable()) connector_.Join();
  }

  // The base of the chains: one call on the current connection.
  Result<std::unique_ptr<ClientStream>> newStream(const Context& ctx, const StreamDesc& desc,
                                                  const std::string& method,
                                                  const std::vector<CallOption>& opts,
                                                  const MessageLite* unaryRequest) {
    CallInfo ci;
    ci.maxReceiveMessageSize = internal::kDefaultMaxRecvMsgSize;
    for (const CallOption& o : opts) o(ci);
    std::shared_ptr<Compressor> comp;
    if (!ci.compressor.empty() && ci.compressor != "identity") {
      comp = GetCompressor(ci.compressor);
      if (!comp) {
        return {nullptr, NewStatusError(Code::Internal,
                                        Sprintf("grpc: Compressor is not installed for requested "
                                                "grpc-encoding \"%s\"",
                                                ci.compressor))};
      }
    } else {
      ci.compressor.clear();
    }
    std::string initial;
    if (unaryRequest) {
      if (Error err = internal::AppendMessage(initial, *unaryRequest, comp.get())) {
        return {nullptr, err};
      }
    }
    for (;;) {
      if (Error err = ctx.Err()) return {nullptr, contextStatus(err)};
      auto [t, err] = transportFor(ctx);
      if (err) return {nullptr, err};
      std::optional<Duration> timeout;
      if (auto deadline = ctx.Deadline()) {
        timeout = SubSteady(*deadline, ctx.DeadlineClock().SteadyNow());
        if (*timeout <= Duration()) return {nullptr, contextStatus(DeadlineExceeded())};
      }
      std::vector<std::pair<std::string, std::string>> hdrs;
      hdrs.reserve(10);
      hdrs.emplace_back(":method", "POST");
      hdrs.emplace_back(":scheme", opts_.insecure ? "http" : "https");
      hdrs.emplace_back(":path", method);
      hdrs.emplace_back(":authority", authority_);
      hdrs.emplace_back("content-type", std::string(internal::kContentType));
      hdrs.emplace_back("user-agent", userAgent_);
      hdrs.emplace_back("te", "trailers");
      if (timeout) hdrs.emplace_back("grpc-timeout", internal::EncodeTimeout(*timeout));
      if (!ci.compressor.empty()) hdrs.emplace_back("grpc-encoding", ci.compressor);
      std::string accept = internal::AcceptEncodingValue();
      if (!accept.empty()) hdrs.emplace_back("grpc-accept-encoding", std::move(accept));
      hdrs.insert(hdrs.end(), ci.metadata.begin(), ci.metadata.end());
      std::vector<nghttp2_nv> nv;
      nv.reserve(hdrs.size());
      for (auto& [k, v] : hdrs) {
        nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                      k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      auto [s, serr] = t->OpenStream(nv, initial, unaryRequest != nullptr);
      if (serr == errTransportGone()) {
        transportGone(t);
        continue;
      }
      if (serr) return {nullptr, serr};
      return {std::make_unique<clientStream>(ctx, t, s, std::move(ci), desc.serverStreams), {}};
    }
  }

  Error invoke(const Context& ctx, const std::string& method, const MessageLite& req,
               MessageLite* reply, const std::vector<CallOption>& opts) {
    static const StreamDesc kUnary{};
    auto [stream, err] = newStream(ctx, kUnary, method, opts, &req);
    if (err) return err;
    return stream->RecvMsg(reply);
  }

  UnaryInvoker unaryChain;
  Streamer streamChain;

 private:
  struct connRecord {
    std::shared_ptr<clientTransport> t;
    Thread reader;
  };

  void setStateLocked(ConnectivityState s) {
    if (state_ == ConnectivityState::kShutdown) return;
    state_ = s;
    cv_.notify_all();
  }

  // The connection a new call goes on, waiting while one is being made.
  Result<std::shared_ptr<clientTransport>> transportFor(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    // An attempt that fails while the call waits fails the call, even when the connector went
    // straight on to the next attempt without the call seeing the failed state.
    const uint64_t failuresSeen = failures_;
    for (;;) {
      if (closed_) return {nullptr, ErrClientConnClosing()};
      if (failures_ != failuresSeen) {
        return {nullptr, NewStatusError(Code::Unavailable, lastErr_.Message())};
      }
      switch (state_) {
        case ConnectivityState::kReady:
          return {current_, {}};
        case ConnectivityState::kTransientFailure:
          return {nullptr, NewStatusError(Code::Unavailable, lastErr_.Message())};
        case ConnectivityState::kIdle:
          if (!connectRequested_) {
            connectRequested_ = true;
            cv_.notify_all();
          }
          break;
        default:
          break;
      }
      Error err = WaitFor(ctx, lock, cv_, [&] {
        return closed_ || failures_ != failuresSeen || state_ == ConnectivityState::kReady ||
               state_ == ConnectivityState::kTransientFailure ||
               (state_ == ConnectivityState::kIdle && !connectRequested_);
      });
      if (err && !closed_ && failures_ == failuresSeen && state_ != ConnectivityState::kReady &&
          state_ != ConnectivityState::kTransientFailure) {
        return {nullptr, contextStatus(err)};
      }
    }
  }

  // A call found t taking no new streams: let the next call make a new connection.
  void transportGone(const std::shared_ptr<clientTransport>& t) {
    std::lock_guard<std::mutex> guard(mu_);
    if (current_ == t && state_ == ConnectivityState::kReady) {
      current_.reset();
      setStateLocked(ConnectivityState::kIdle);
    }
  }

  // Wakes the connector: a connection became ready, got GOAWAY or ended.
  void onTransportEvent() {
    std::lock_guard<std::mutex> guard(mu_);
    cv_.notify_all();
  }

  // Joins the connections whose threads have ended (all of them when closing). With lock held;
  // releases it while joining.
  void reapLocked(std::unique_lock<std::mutex>& lock, bool all) {
    std::vector<connRecord> done;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->t->Finished()) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (done.empty()) return;
    lock.unlock();
    for (connRecord& r : done) {
      if (all) r.t->Close(ErrClientConnClosing());
      r.reader.Join();
    }
    lock.lock();
  }

  void connectLoop() {
    int retries = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || connectRequested_ || anyFinishedLocked(); });
      reapLocked(lock, false);
      if (closed_) break;
      if (!connectRequested_) continue;
      setStateLocked(ConnectivityState::kConnecting);
      const Duration backoff = backoffDelay(opts_.backoff, retries);
      const SteadyTime start = RealClock().SteadyNow();
      const SteadyTime deadline =
          AddDuration(start, std::max(opts_.backoff.minConnectTimeout, backoff));
      lock.unlock();
      auto [t, err] = attempt(deadline);
      lock.lock();
      if (closed_) break;
      if (!err) {
        retries = 0;
        current_ = t;
        connectRequested_ = false;
        setStateLocked(ConnectivityState::kReady);
        // Serve calls until the connection goes away; a later call makes the next one.
        for (;;) {
          cv_.wait(lock,
                   [&] { return closed_ || current_ != t || t->Gone() || anyFinishedLocked(); });
          reapLocked(lock, false);
          if (closed_ || current_ != t || t->Gone()) break;
        }
        if (closed_) break;
        if (current_ == t) {
          current_.reset();
          setStateLocked(ConnectivityState::kIdle);
        }
        continue;
      }
      lastErr_ = err;
      ++failures_;
      ++retries;
      setStateLocked(ConnectivityState::kTransientFailure);
      const SteadyTime retryAt = AddDuration(start, backoff);
      while (!closed_ && RealClock().SteadyNow() < retryAt) {
        RealClock().WaitUntil(lock, cv_, retryAt);
        reapLocked(lock, false);
      }
      if (closed_) break;
      connectRequested_ = true;
    }
    current_.reset();
    reapLocked(lock, true);
  }

  bool anyFinishedLocked() {
    for (const connRecord& r : conns_) {
      if (r.t->Finished()) return true;
    }
    return false;
  }

  // One connection attempt: dial, TLS, HTTP/2 preface and the server's SETTINGS, all before
  // deadline.
  Result<std::shared_ptr<clientTransport>> attempt(SteadyTime deadline) {
    auto [dctx, cancel] = WithDeadline(closeCtx_, deadline);
    Result<std::shared_ptr<net::Conn>> dialed;
    if (opts_.dialer) {
      dialed = opts_.dialer(dctx, target_);
    } else {
      dialed = net::DialTCP(dctx, target_);
    }
    cancel();
    if (dialed.err) {
      return {nullptr,
              quelt::Errorf("connection error: desc = \"transport: Error while dialing: %s\"",
                            dialed.err.Message())};
    }
    std::shared_ptr<net::Conn> conn = std::move(dialed.value);
    if (!conn) {
      return {
          nullptr,
          errors::New("connection error: desc = \"transport: the dialer returned no connection\"")};
    }
    std::unique_ptr<net::TLSEngine> tls;
    if (!opts_.insecure) tls = net::TLSEngine::Client(opts_.credentials->TLS(), serverName_);
    (void)conn->SetReadDeadline(deadline);
    std::weak_ptr<Impl> weak = weak_from_this();
    auto t = std::make_shared<clientTransport>(conn, std::move(tls), opts_.writeTimeout, [weak] {
      if (auto self = weak.lock()) self->onTransportEvent();
    });
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) {
      lock.unlock();
      (void)conn->Close();
      return {nullptr, ErrClientConnClosing()};
    }
    conns_.push_back({t, Thread("h2c-reader", [t] { t->Run(); })});
    while (!closed_ && !t->Ready() && !t->Finished() && RealClock().SteadyNow() < deadline) {
      RealClock().WaitUntil(lock, cv_, deadline);
    }
    if (!closed_ && t->Ready()) {
      (void)conn->SetReadDeadline(std::nullopt);
      return {t, {}};
    }
    if (closed_) return {nullptr, ErrClientConnClosing()};
    lock.unlock();
    auto [cause, handshakeDone] = t->CloseReason();
    if (!cause) cause = net::ErrDeadlineExceeded();
    t->Close(cause);
    if (!handshakeDone) {
      return {nullptr,
              quelt::Errorf("connection error: desc = \"transport: authentication handshake "
                            "failed: %s\"",
                            cause.Message())};
    }
    return {nullptr, quelt::Errorf("connection error: desc = \"transport: error reading server "
                                   "preface: %s\"",
                                   cause.Message())};
  }

  const std::string target_;
  const DialOptions opts_;
  const std::string authority_;
  const std::string serverName_;
  const std::string userAgent_;
  Context closeCtx_;
  CancelFunc closeCancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  ConnectivityState state_ = ConnectivityState::kIdle;
  bool connectRequested_ = false;
  bool closed_ = false;
  Error lastErr_;
  uint64_t failures_ = 0;  // connection attempts that failed, ever
  std::shared_ptr<clientTransport> current_;
  std::vector<connRecord> conns_;
  Thread connector_;
};

ClientConn::ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConn::~ClientConn() { (void)Close(); }

Error ClientConn::Invoke(const Context& ctx, const std::string& method, const MessageLite& req,
                         MessageLite* reply, const std::vector<CallOption>& opts) {
  const auto& defaults = impl_->Options().defaultCallOptions;
  if (defaults.empty()) return impl_->unaryChain(ctx, method, req, reply, *this, opts);
  std::vector<CallOption> all = defaults;
  all.insert(all.end(), opts.begin(), opts.end());
  return impl_->unaryChain(ctx, method, req, reply, *this, all);
}

Result<std::unique_ptr<ClientStream>> ClientConn::NewStream(const Context& ctx,
                                                            const StreamDesc& desc,
                                                            const std::string& method,
                                                            const std::vector<CallOption>& opts) {
  const auto& defaults = impl_->Options().defaultCallOptions;
  if (defaults.empty()) return impl_->streamChain(ctx, desc, *this, method, opts);
  std::vector<CallOption> all = defaults;
  all.insert(all.end(), opts.begin(), opts.end());
  return impl_->streamChain(ctx, desc, *this, method, all);
}

Error ClientConn::Close() {
  impl_->Close();
  return {};
}

const std::string& ClientConn::Target() const { return impl_->Target(); }
ConnectivityState ClientConn::GetState() const { return impl_->State(); }
bool ClientConn::WaitForStateChange(const Context& ctx, ConnectivityState source) {
  return impl_->WaitForStateChange(ctx, source);
}
void ClientConn::Connect() { impl_->Connect(); }

Result<std::shared_ptr<ClientConn>> Dial(const std::string& target,
                                         const std::vector<DialOption>& opts) {
  DialOptions o;
  for (const DialOption& opt : opts) opt(o);
  if (!o.insecure && !o.credentials) {
    return {nullptr, errors::New("grpc: no transport security set (use WithTransportCredentials "
                                 "or WithInsecure)")};
  }
  if (!o.insecure && !o.credentials->TLS()) {
    return {nullptr, errors::New("grpc: the transport credentials have no TLS configuration")};
  }
  auto impl = std::make_shared<ClientConn::Impl>(target, std::move(o));
  // The Impl is owned by the ClientConn, which outlives every call made through it.
  ClientConn::Impl* raw = impl.get();
  UnaryInvoker unary = [raw](const Context& ctx, const std::string& method, const MessageLite& req,
                             MessageLite* reply, ClientConn&, const std::vector<CallOption>& co) {
    return raw->invoke(ctx, method, req, reply, co);
  };
  for (auto it = raw->Options().unaryInterceptors.rbegin();
       it != raw->Options().unaryInterceptors.rend(); ++it) {
    unary = [ic = *it, next = std::move(unary)](const Context& ctx, const std::string& method,
                                                const MessageLite& req, MessageLite* reply,
                                                ClientConn& cc, const std::vector<CallOption>& co) {
      return ic(ctx, method, req, reply, cc, next, co);
    };
  }
  Streamer streamer = [raw](const Context& ctx, const StreamDesc& desc, ClientConn&,
                            const std::string& method, const std::vector<CallOption>& co) {
    return raw->newStream(ctx, desc, method, co, nullptr);
  };
  for (auto it = raw->Options().streamInterceptors.rbegin();
       it != raw->Options().streamInterceptors.rend(); ++it) {
    streamer = [ic = *it, next = std::move(streamer)](const Context& ctx, const StreamDesc& desc,
                                                      ClientConn& cc, const std::string& method,
                                                      const std::vector<CallOption>& co) {
      return ic(ctx, desc, cc, method, next, co);
    };
  }
  raw->unaryChain = std::move(unary);
  raw->streamChain = std::move(streamer);
  impl->Start();
  return {std::make_shared<ClientConn>(std::move(impl)), {}};
}

}  // namespace quelt::grpc
