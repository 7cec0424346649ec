/*
 * Runs the server side of gRPC on one HTTP/2 connection through nghttp2. Input reaches the
 * callbacks under the connection's lock: request headers create a call, checks on them admit it or
 * answer it at once, and the first body bytes or the half-close start its handler's thread. That
 * thread takes received bytes and queues response bytes, which readData hands to nghttp2, with the
 * status as trailers once the queue is empty. A reset, the call budget, a time-out or the
 * connection's end can finish a call earlier; each marks it under the same lock and wakes its
 * handler. Context cancels and thread starts are deferred until that lock is released.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/grpc/internal/server_impl.h"

namespace quelt::grpc::internal {
namespace {

// A handler's SendMsg waits while this much of its output has not gone out yet.
constexpr size_t kMaxPendingSend = 1 << 20;
// The most request header bytes accepted on one stream.
constexpr size_t kMaxHeaderBytes = 64 << 10;
// A call's receive buffer and decompression scratch are freed after a message once they have
// grown past this.
constexpr size_t kKeepBuffer = 64 << 10;
// A connection is closed once the streams its client reset before their calls had a status
// number more than this and more than its calls that ended, counted over the last
// kResetWindow of both (halved as they pass it).
constexpr uint64_t kMaxResets = 100;
constexpr uint64_t kResetWindow = 1000;
// nghttp2's own limit on incoming RST_STREAM: a burst, then this many a second.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetRate = 33;

// The status a handler's result ends its call with: a status error keeps its status, a context's
// cancellation or deadline error becomes Canceled or DeadlineExceeded (a handler that gave up with
// its context reports what happened to the call), anything else is Unknown with its text.
Status handlerStatus(const Error& err) {
  if (err && !errors::As<grpcError>(err)) {
    if (errors::Is(err, DeadlineExceeded())) return Status(Code::DeadlineExceeded, err.Message());
    if (errors::Is(err, Canceled())) return Status(Code::Canceled, err.Message());
  }
  return StatusFromError(err);
}

// The entry points at the caller's bytes. With no flag set, nghttp2 copies name and value during
// the submit call, so they need to live just until that returns. The const_casts exist because the
// C struct has non-const pointers.
nghttp2_nv makeNV(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Header lists whose strings live as long as the list (nghttp2 copies them when submitted).
class headerList {
 public:
  // The name is kept as a view, so it must outlive the list (the callers here pass literals); the
  // value is moved in and owned.
  void Add(std::string_view name, std::string value) {
    values_.push_back(std::move(value));
    names_.push_back(name);
  }
  // The entries point into this list, so it must stay alive until the submit call that uses them
  // has returned.
  std::vector<nghttp2_nv> NV() const {
    std::vector<nghttp2_nv> nv;
    nv.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) nv.push_back(makeNV(names_[i], values_[i]));
    return nv;
  }

 private:
  std::vector<std::string_view> names_;
  std::deque<std::string> values_;  // stable addresses
};

// The most bytes of a status message sent: peers bound the headers they take (gRPC C++ at
// 8 KiB by default, and percent-encoding can triple a byte), and a message that echoes a
// client's value could be any size. A longer one is cut at a character boundary and says how
// much was left out.
constexpr size_t kMaxStatusMessageBytes = 1024;

std::string boundedMessage(const std::string& msg) {
  if (msg.size() <= kMaxStatusMessageBytes) return msg;
  // Example: a 1500-byte message is cut at 1024 and ends in "... (476 more bytes)". If byte 1024
  // is the second byte of a two-byte UTF-8 character, the cut moves back to 1023 and the note says
  // 477. The index is in range because shorter messages have returned already. The note comes on
  // top of the limit.
  size_t cut = kMaxStatusMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
  return msg.substr(0, cut) + "... (" + std::to_string(msg.size() - cut) + " more bytes)";
}

// The message is cut before it is percent-encoded, so the cut cannot split an escape sequence; the
// encoded value may therefore be longer than the limit. An empty message sends no grpc-message at
// all.
void addStatus(headerList& h, const Status& st) {
  h.Add("grpc-status", std::to_string(static_cast<uint32_t>(st.Code())));
  if (!st.Message().empty()) {
    h.Add("grpc-message", EncodeGrpcMessage(boundedMessage(st.Message())));
  }
}

// Tells the ordinary ends of a connection (no error, end of input, a finished session, a server
// stop, a closed socket) from the ones afterClosedUnlocked logs.
bool isQuietCause(const Error& cause) {
  return !cause || cause == ErrEOF() || cause == ErrSessionDone() || cause == ErrServerStopped() ||
         errors::Is(cause, net::ErrClosed());
}

}  // namespace

// The nghttp2 callbacks, all run under the connection's lock (inside mem_recv or mem_send).
// None lets an exception through.
struct ServerTransport::callbacks {
  // The stream carries a plain pointer; the owning reference is the entry in calls_, which
  // onStreamClose and onClosedLocked drop. Null means that no call belongs to the stream, and the
  // callbacks check for it.
  static ServerCall* callOf(nghttp2_session* session, int32_t streamId) {
    return static_cast<ServerCall*>(nghttp2_session_get_stream_user_data(session, streamId));
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // Trailers a client sends after its body are HEADERS frames too, but of another category: they
    // must not create a second call on the stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
      auto* t = static_cast<ServerTransport*>(user);
      t->mu().AssertHeld();
      auto call = std::make_shared<ServerCall>(t->self(), frame->hd.stream_id);
      // Done while the local pointer still owns the call, since the next step moves it into the
      // map. nghttp2 treats a callback failure as fatal, so failing here ends the session and not
      // just this stream.
      if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call.get()) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      t->calls_[frame->hd.stream_id] = std::move(call);
      // Comes after the insertion, because the 0 to 1 transition is recognised by a map size of
      // exactly 1.
      t->callCountChangedLocked(true);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    ServerCall* call = callOf(session, frame->hd.stream_id);
    if (call == nullptr) return 0;
    try {
      // HTTP/2 counts 32 bytes of overhead for each field in a header list. A field with a 4-byte
      // name and a 28-byte value counts 64, so 1024 of them reach the 65536 limit exactly and the
      // next one goes over. The temporary failure resets this stream and leaves the connection
      // running.
      call->headerBytes_ += namelen + valuelen + 32;
      if (call->headerBytes_ > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":path") {
        call->path_ = std::move(v);
      } else if (n == ":method") {
        call->httpMethod_ = std::move(v);
      } else if (n == "content-type") {
        call->contentType_ = std::move(v);
      } else if (n == "grpc-timeout") {
        call->timeout_ = std::move(v);
      } else if (n == "grpc-encoding") {
        call->encoding_ = std::move(v);
      } else if (n == "grpc-accept-encoding") {
        // A repeated field is joined into one list: "gzip" followed by "deflate" becomes
        // "gzip,deflate", which ListContains can search whole. The fields above keep just the last
        // value they were given.
        if (!call->acceptEncoding_.empty()) call->acceptEncoding_.push_back(',');
        call->acceptEncoding_ += v;
      } else if (!IsReservedHeader(n)) {
        call->md_.emplace_back(std::string(n), std::move(v));
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* t = static_cast<ServerTransport*>(user);
    t->mu().AssertHeld();
    try {
      switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
          if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !t->prefaceSeen_) {
            // The client's preface is complete: the handshake deadline no longer applies.
            t->prefaceSeen_ = true;
            t->core_->NoteHandshake();
            // The idle time-out counts from the end of the preface, not from the accept.
            // callCountChangedLocked reports nothing before prefaceSeen_ is set, so the
            // connection's first idle report has to come from here.
            t->idleSince_ = RealClock().SteadyNow();
            const bool idle = t->calls_.empty();
            t->DeferLocked([conn = t->Conn(), idle] {
              (void)conn->SetReadDeadline(std::nullopt);
              if (idle) net::ReportIdle(*conn, true);
            });
          }
          return 0;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
          ServerCall* call = callOf(session, frame->hd.stream_id);
          if (call == nullptr) return 0;
          // Recorded before the call is begun: a request without a body carries END_STREAM on its
          // HEADERS frame, and no DATA will follow to start its thread. beginCallLocked admits it
          // and the check further down then starts it in this same callback.
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            call->halfClosed_ = true;
            call->recvBatch_ = t->batch_;
          }
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            t->beginCallLocked(*call);
          }
          // A call refused by beginCallLocked has finished_ set and started_ unset, so it gets
          // neither a thread nor a wake-up.
          if (call->halfClosed_ && call->started_ && !call->finished_) {
            if (call->threadStarted_) {
              t->wakeReceiverLocked(*call);
            } else {
              t->startThreadLocked(*call);
            }
          }
          return 0;
        }
        default:
          return 0;
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onDataChunkRecv(nghttp2_session* session, uint8_t, int32_t streamId,
                             const uint8_t* data, size_t len, void* user) {
    auto* t = static_cast<ServerTransport*>(user);
    t->mu().AssertHeld();
    // The windows are returned as the handler takes the bytes; bytes no handler will take at
    // once.
    ServerCall* call = callOf(session, streamId);
    // Automatic window updates are switched off in newSessionLocked, so dropped bytes must be
    // consumed explicitly. Otherwise the uploads of refused or ended calls would use up the
    // connection's window and stall the other calls on it.
    if (call == nullptr || !call->started_ || call->finished_ || call->reset_) {
      nghttp2_session_consume(session, streamId, len);
      return 0;
    }
    try {
      call->recvBatch_ = t->batch_;
      // The bytes are charged and stored even when they pass the limit: endCallLocked takes
      // exactly the size of incoming_ off held_ and memory_, so the three have to agree before it
      // runs. Going over ends the call that brought the bytes, not the connection.
      call->held_.fetch_add(len, std::memory_order_relaxed);
      const bool over = t->memory_.Charge(len);
      call->incoming_.append(reinterpret_cast<const char*>(data), len);
      if (over) {
        t->core_->Count().refusedMemory.fetch_add(1, std::memory_order_relaxed);
        const Error err = ErrConnectionMemory(t->memory_.Limit());
        t->logLocked("grpc: call %s from %s refused: %v", call->path_, t->peer(), err);
        t->endCallLocked(*call, StatusFromError(err));
        return 0;
      }
      if (call->threadStarted_) {
        t->wakeReceiverLocked(*call);
      } else {
        t->startThreadLocked(*call);
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onStreamClose(nghttp2_session* session, int32_t streamId, uint32_t errorCode,
                           void* user) {
    auto* t = static_cast<ServerTransport*>(user);
    t->mu().AssertHeld();
    ServerCall* call = callOf(session, streamId);
    if (call == nullptr) return 0;
    try {
      // Once this is set, the handler's thread no longer consumes, submits or resumes anything on
      // this stream id, which nghttp2 is about to forget.
      call->streamClosed_ = true;
      auto it = t->calls_.find(streamId);
      if (it == t->calls_.end()) return 0;
      // Keeps the call alive after its map entry is gone, for the rest of this function and for
      // the deferred steps that copy the pointer.
      std::shared_ptr<ServerCall> owned = std::move(it->second);
      t->calls_.erase(it);
      t->callCountChangedLocked(false);
      if (!owned->finished_) {
        // The client cancelled (RST_STREAM) or the stream failed before the call had a status.
        if (errorCode != NGHTTP2_NO_ERROR) t->countResetLocked();
        // Waiters are woken here, but the cancel is deferred, since cancelling runs callbacks that
        // take the connection's lock. A call that was never admitted has no cancel_ to run.
        if (owned->started_) {
          owned->reset_ = true;
          owned->recvCv_.notify_all();
          owned->sendCv_.notify_all();
          t->DeferLocked([owned] { owned->cancel_(); });
        }
      }
      // A call without a thread gives its slot back here; one with, when its thread ends.
      if (owned->started_ && !owned->threadStarted_) {
        t->DeferLocked([core = t->core_, owned] { core->ReleaseCall(*owned); });
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // nghttp2 refuses the streams a client opens beyond SETTINGS_MAX_CONCURRENT_STREAMS itself
  // (RST_STREAM REFUSED_STREAM); they are counted here.
  static int onInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int libErr,
                                void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || libErr != NGHTTP2_ERR_REFUSED_STREAM) return 0;
    auto* t = static_cast<ServerTransport*>(user);
    t->mu().AssertHeld();
    t->core_->Count().refusedMaxStreams.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    ServerCall* call = callOf(session, frame->hd.stream_id);
    // The status went out while the client is still sending: tell it to stop.
    if (call != nullptr && !call->halfClosed_) {
      // NO_ERROR lets the client keep the complete response and merely stop uploading. finished_
      // is already set by then, so onStreamClose does not count this as a reset by the client.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // The response body: the handler's queued messages, then the trailers.
  static ssize_t readData(nghttp2_session* session, int32_t streamId, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<ServerCall*>(source->ptr);
    try {
      // Example with a length of 16384 and 20000 bytes queued: the first call copies 16384, the
      // second the last 3616 and empties the queue. If the status is set by then, the second call
      // also submits the trailers; if not, a third call finds nothing and defers.
      const size_t n = std::min(length, call->pendingOutLocked());
      if (n > 0) {
        std::memcpy(buf, call->out_.data() + call->outPos_, n);
        call->outPos_ += n;
        if (call->outPos_ == call->out_.size()) {
          call->out_.clear();
          call->outPos_ = 0;
        }
        if (call->sendWaiting_ && call->pendingOutLocked() < kMaxPendingSend) {
          call->sendCv_.notify_all();
        }
      }
      // The status has to wait for queued messages: with bytes left, the function returns before
      // it looks at finished_.
      if (call->pendingOutLocked() > 0) return static_cast<ssize_t>(n);
      if (!call->finished_) {
        if (n > 0) return static_cast<ssize_t>(n);
        // nghttp2 will not ask for this stream's data again until it is resumed. SendMsg and
        // finishLocked look at this flag to do that; without it the response would stall.
        call->dataDeferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      // The flags above end the body without ending the stream, because the trailers' HEADERS
      // frame carries END_STREAM. If they cannot be submitted, the temporary failure resets just
      // this stream.
      headerList h;
      addStatus(h, call->status_);
      const auto nv = h.NV();
      if (nghttp2_submit_trailer(session, streamId, nv.data(), nv.size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return static_cast<ssize_t>(n);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  static nghttp2_session_callbacks* make() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) Panic("nghttp2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, onInvalidFrameRecv);
    return cbs;
  }
};

// The base is built while core is still valid, before it moves into core_. memory_ is declared
// after core_, so it may read the options through it, and its pointer to the counter stays good
// because core_ outlives it.
ServerTransport::ServerTransport(std::shared_ptr<ServerCore> core, std::shared_ptr<net::Conn> conn,
                                 std::unique_ptr<net::TLSEngine> tls, event::Loop* loop)
    : Transport(std::move(conn), std::move(tls), core->Options().writeTimeout, "h2-writer", loop),
      core_(std::move(core)),
      memory_(core_->Options().maxConnectionMemory, &core_->Count().refusedMemory) {}

ServerTransport::~ServerTransport() = default;

Error ServerTransport::newSessionLocked() {
  // One table serves every session and is built once, on first use; the static's initialisation is
  // thread-safe. The connection itself reaches the callbacks as the session's user pointer.
  static nghttp2_session_callbacks* const cbs = callbacks::make();
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return errors::New("http2: out of memory");
  // Windows reopen only through nghttp2_session_consume, so a handler that does not read holds its
  // client back instead of letting bytes pile up.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  const int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, SessionMemory());
  nghttp2_option_del(opt);
  if (rv != 0) return quelt::Errorf("http2: %s", nghttp2_strerror(rv));

  const serverOptions& o = core_->Options();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(o.initialWindowSize)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  if (int e = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings))) {
    return quelt::Errorf("http2: %s", nghttp2_strerror(e));
  }
  // The client may never send more than the connection may hold.
  const int32_t connWindow = static_cast<int32_t>(
      std::min<size_t>(static_cast<size_t>(o.initialConnWindowSize), o.maxConnectionMemory));
  // SETTINGS changes the windows of streams, not the connection's, which is raised here by naming
  // stream 0. The smaller option counts: a 1 MiB window with 512 KiB of connection memory gives
  // 524288.
  if (connWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    if (int e = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connWindow)) {
      return quelt::Errorf("http2: %s", nghttp2_strerror(e));
    }
  }
  return {};
}

void ServerTransport::Drain() {
  MutexLock lock(mu());
  if (ClosedLocked()) return;
  // No call can be running before the handshake and preface are done, so there is nothing to wait
  // for. The lock is released first because Close must run without it.
  if (!prefaceSeen_ || !handshakeDoneLocked()) {
    lock.Unlock();
    Close(ErrServerStopped());
    return;
  }
  if (draining_) return;
  draining_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  WakeWriterLocked();
}

// Everything that can refuse a call comes before or in AdmitCallLocked, so a refusal never has a
// budget slot to give back. started_ is set last and promises that ctx_ and cancel_ exist; other
// code calls cancel_ on the strength of it. Faults in the HTTP request get a 4xx status, while
// refusals by gRPC itself travel with HTTP 200.
void ServerTransport::beginCallLocked(ServerCall& call) {
  if (call.httpMethod_ != "POST") {
    abortLocked(call, 405,
                Status(Code::Internal, quelt::Sprintf("Received a HEADERS frame with :method %q "
                                                      "which should be POST",
                                                      call.httpMethod_)));
    return;
  }
  if (!IsGrpcContentType(call.contentType_)) {
    abortLocked(call, 415,
                Status(Code::InvalidArgument,
                       quelt::Sprintf("invalid gRPC request content-type %q", call.contentType_)));
    return;
  }
  std::optional<Duration> timeout;
  if (!call.timeout_.empty()) {
    auto [d, err] = DecodeTimeout(call.timeout_);
    if (err) {
      abortLocked(call, 400, Status(Code::Internal, "malformed grpc-timeout: " + err.Message()));
      return;
    }
    timeout = d;
  }
  if (!call.encoding_.empty() && call.encoding_ != "identity") {
    call.recvCompressor_ = GetCompressor(call.encoding_);
    if (!call.recvCompressor_) {
      abortLocked(call, 200,
                  Status(Code::Unimplemented,
                         quelt::Sprintf("grpc: Decompressor is not installed for grpc-encoding %q",
                                        call.encoding_)));
      return;
    }
    // Responses use the request's encoding when the client says it can read it.
    if (ListContains(call.acceptEncoding_, call.encoding_)) {
      call.sendCompressor_ = call.recvCompressor_;
      call.sendEncoding_ = call.encoding_;
    }
  }
  Status refusal;
  call.method_ = core_->FindMethod(call.path_, &refusal);
  if (call.method_ == nullptr) {
    abortLocked(call, 200, refusal);
    return;
  }
  if (!core_->AdmitCallLocked(call, &refusal)) {
    logLocked("grpc: call %s from %s refused: %s", call.path_, peer(), refusal.Message());
    abortLocked(call, 200, refusal);
    return;
  }
  call.maxRecv_ = core_->Options().maxRecvMsgSize;
  // The deadline runs from the arrival of the headers, before the handler has a thread. With a
  // grpc-timeout of 100 ms and a first message that takes 80 ms to come, the handler has about 20
  // ms left.
  if (timeout) {
    std::tie(call.ctx_, call.cancel_) = WithTimeout(Background(), *timeout);
  } else {
    std::tie(call.ctx_, call.cancel_) = WithCancel(Background());
  }
  // The handler's thread starts with the first message bytes or the half-close.
  call.started_ = true;
}

// The flag is set under the lock before the start is deferred, so several DATA chunks in one batch
// ask for one thread. The deferred step holds a reference, which keeps the call alive even if its
// stream closes first.
void ServerTransport::startThreadLocked(ServerCall& call) {
  if (call.threadStarted_) return;
  call.threadStarted_ = true;
  DeferLocked([core = core_, c = call.shared_from_this()] { core->StartCall(c); });
}

void ServerTransport::endCallLocked(ServerCall& call, const Status& st) {
  if (call.finished_) return;
  // Bytes no handler will take must be returned twice over, to the memory budget and to the
  // flow-control windows. Swapping with an empty string frees the storage, which clear() would
  // keep.
  if (!call.incoming_.empty()) {
    const size_t n = call.incoming_.size();
    call.held_.fetch_sub(n, std::memory_order_relaxed);
    memory_.Release(n);
    if (!call.streamClosed_ && !ClosedLocked()) nghttp2_session_consume(session_, call.id_, n);
    std::string().swap(call.incoming_);
  }
  // Without a thread no response has begun, so a trailers-only answer is possible and nobody needs
  // waking. The budget slot is not returned here: ShedCall or the stream's end does that.
  if (!call.threadStarted_) {
    abortLocked(call, 200, st);
    return;
  }
  // Setting reset_ makes the handler's next RecvMsg fail once its buffered messages are used up,
  // and finishLocked fixes the status now. Whatever the handler returns later is ignored, because
  // finish stops at finished_.
  call.reset_ = true;
  call.recvCv_.notify_all();
  call.sendCv_.notify_all();
  DeferLocked([c = call.shared_from_this()] { c->cancel_(); });
  call.t_->mu().AssertHeld();  // the call is this connection's
  call.finishLocked(st);
}

void ServerTransport::ShedCall() {
  MutexLock lock(mu());
  ServerCall* pick = nullptr;
  uint32_t held = 0;
  {
    MutexLock guard(core_->budgetMu_);
    // The slot may have come back by itself between the choice of this connection and this call;
    // ending a call then would be for nothing.
    if (shedOwed_ == 0) return;
    // A call not running yet costs its client least, then the newest running one; one already
    // ending only when there is no other.
    ServerCall* waiting = nullptr;
    ServerCall* running = nullptr;
    ServerCall* ending = nullptr;
    // Stream ids grow in the order a client opens streams, so the higher id is the newer call.
    // With call 5 waiting and calls 3 and 9 running, 5 is picked; without 5, it is 9.
    auto newer = [](ServerCall* a, ServerCall& b) { return a == nullptr || b.id_ > a->id_; };
    for (auto& [id, c] : calls_) {
      if (!c->budgeted_ || c->shed_) continue;
      ServerCall*& slot = c->finished_ ? ending : c->threadStarted_ ? running : waiting;
      if (newer(slot, *c)) slot = c.get();
    }
    pick = waiting != nullptr ? waiting : running != nullptr ? running : ending;
    // None here (their streams closed, their threads ending): the next of them to end gives
    // the slot back.
    if (pick == nullptr) return;
    pick->shed_ = true;
    --shedOwed_;
    held = budgetCalls_;
  }
  // A call that already has its status is just marked as the one giving its slot back; it is
  // neither counted as shed nor ended again.
  if (!pick->finished_) {
    core_->Count().shed.fetch_add(1, std::memory_order_relaxed);
    const std::string msg = quelt::Sprintf(
        "grpc: the server is at its limit of %d concurrent calls (max-calls) and this connection "
        "holds %d of them",
        core_->Options().maxCalls, held);
    logLocked("grpc: call %s from %s ended for a connection holding fewer calls: %s", pick->path_,
              peer(), msg);
    endCallLocked(*pick, Status(Code::ResourceExhausted, msg));
  }
  // Without a thread nothing more runs for it: its slot is free now.
  if (!pick->threadStarted_) core_->ReleaseCall(*pick);
  RunDeferred(lock);
}

void ServerTransport::callCountChangedLocked(bool opened) {
  // Acts on the first call opened and the last one closed: opening a second call finds a size of 2
  // and returns.
  if (calls_.size() != (opened ? 1 : 0) || !prefaceSeen_) return;
  if (!opened) idleSince_ = RealClock().SteadyNow();
  DeferLocked([conn = Conn(), idle = !opened] { net::ReportIdle(*conn, idle); });
  // A first call on a loop connection whose sweep was put off to an idle deadline: its call
  // time-outs need the sweep period again. Streams open on the loop thread.
  if (opened && OnLoop() && Loop()->InLoop()) {
    const SteadyTime now = RealClock().SteadyNow();
    // An idle connection's sweep may be minutes away. With a sweep period of 10 s and the next
    // sweep due in 5 minutes, the first call moves it to 10 s from now. The old timer has to be
    // cancelled, because each timer arms its successor and two chains would run side by side.
    if (sweepDue_ > AddDuration(now, core_->sweepPeriod_)) {
      Loop()->Cancel(sweepTimer_);
      armLoopSweepLocked(now);
    }
  }
}

void ServerTransport::countResetLocked() {
  ++resets_;
  // Halving keeps the ratio but lets old events fade. At 600 completed and 400 reset, one more
  // reset makes 1001, and the counts become 300 and 200; 200 is above 100 but not above 300, so
  // the connection stays. A client that completes nothing is cut off at its 101st reset.
  if (resets_ + completed_ > kResetWindow) {
    resets_ /= 2;
    completed_ /= 2;
  }
  if (resets_ > kMaxResets && resets_ > completed_) {
    terminateLocked(NGHTTP2_ENHANCE_YOUR_CALM, core_->Count().closedResets,
                    quelt::Sprintf("its client reset %d streams before their calls ended, more "
                                   "than the %d calls that did",
                                   resets_, completed_));
  }
}

void ServerTransport::countCompletedLocked() {
  ++completed_;
  if (resets_ + completed_ > kResetWindow) {
    resets_ /= 2;
    completed_ /= 2;
  }
}

void ServerTransport::terminateLocked(uint32_t code, std::atomic<uint64_t>& counter,
                                      const std::string& why) {
  // The first reason wins: later ones are neither counted nor logged. Calls still open are not
  // touched here; onClosedLocked ends them when the connection closes.
  if (terminating_ || ClosedLocked()) return;
  terminating_ = true;
  counter.fetch_add(1, std::memory_order_relaxed);
  logLocked("grpc: closing the connection from %s: %s", peer(), why);
  nghttp2_session_terminate_session(session_, code);
  WakeWriterLocked();
}

std::string ServerTransport::peer() const {
  auto remote = Conn()->RemoteAddr();
  return remote ? remote->String() : "?";
}

void ServerTransport::Sweep(SteadyTime now) {
  const serverOptions& o = core_->Options();
  MutexLock lock(mu());
  if (ClosedLocked() || terminating_ || !prefaceSeen_) return;
  // Any input counts as a sign of life, so a ping's answer needs no handling of its own. Example
  // with a 30 s interval, a 10 s timeout and sweeps every 5 s: after input noted at 0 s, the ping
  // goes out at 30 s, and with nothing received the sweep at 40 s closes the connection.
  if (batch_ != sweptBatch_) {
    sweptBatch_ = batch_;
    lastInput_ = OnLoop() ? lastRecvAt_ : now;
    pingSent_ = false;
  } else if (pingSent_) {
    if (SubSteady(now, pingAt_) >= o.keepaliveTimeout) {
      core_->Count().closedKeepalive.fetch_add(1, std::memory_order_relaxed);
      logLocked(
          "grpc: closing the connection from %s: no answer to a keepalive ping within "
          "%v (keepalive)",
          peer(), o.keepaliveTimeout);
      // Set before the lock is released, so that no other sweep closes and counts this connection
      // again.
      terminating_ = true;
      RunDeferred(lock);
      Close(errors::New("grpc: keepalive ping not answered"));
      return;
    }
  } else if (SubSteady(now, lastInput_) >= o.keepaliveInterval) {
    uint8_t data[8] = {};
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, data);
    pingSent_ = true;
    pingAt_ = now;
    WakeWriterLocked();
  }
  if (calls_.empty()) {
    if (!draining_ && SubSteady(now, idleSince_) >= o.idleTimeout) {
      terminateLocked(NGHTTP2_NO_ERROR, core_->Count().closedIdle,
                      quelt::Sprintf("no calls for %v (idle-timeout)", o.idleTimeout));
    }
    RunDeferred(lock);
    return;
  }
  for (auto& [id, call] : calls_) {
    // A half-closed call is exempt: its client has nothing more to send, and the handler may take
    // as long as its deadline allows.
    if (!call->started_ || call->finished_ || call->halfClosed_) continue;
    // swept_ is needed because both batch numbers can still be 0 on a call that has received
    // nothing. The idle time counts from the first sweep that sees the call or its latest input,
    // so the time-out can come about one sweep late.
    if (!call->swept_ || call->sweptBatch_ != call->recvBatch_) {
      call->swept_ = true;
      call->sweptBatch_ = call->recvBatch_;
      call->idleSince_ = now;
    } else if (SubSteady(now, call->idleSince_) >= o.callIdleTimeout) {
      const std::string msg = quelt::Sprintf(
          "grpc: the call sent nothing for %v (call-idle-timeout)", o.callIdleTimeout);
      logLocked("grpc: call %s from %s ended: %s", call->path_, peer(), msg);
      // This leaves calls_ unchanged, as the entry goes when the stream closes, so the loop may
      // carry on.
      endCallLocked(*call, Status(Code::DeadlineExceeded, msg));
    }
  }
  WakeWriterLocked();
  RunDeferred(lock);
}

void ServerTransport::onLoopStart() {
  const SteadyTime now = RealClock().SteadyNow();
  // The timers hold weak references, so a pending one does not keep a finished connection alive.
  std::weak_ptr<ServerTransport> weak = self();
  Loop()->After(AddDuration(now, core_->Options().connectionTimeout), [weak] {
    if (auto t = weak.lock()) t->handshakeExpired();
  });
  armLoopSweep(now);
}

void ServerTransport::handshakeExpired() {
  {
    MutexLock guard(mu());
    if (ClosedLocked() || (prefaceSeen_ && handshakeDoneLocked())) return;
  }
  Close(net::ErrDeadlineExceeded());
}

SteadyTime ServerTransport::nextSweepLocked(SteadyTime now) const {
  const serverOptions& o = core_->Options();
  const SteadyTime soon = AddDuration(now, core_->sweepPeriod_);
  if (!calls_.empty() || !prefaceSeen_ || pingSent_ || draining_ || terminating_) return soon;
  // Input since the last sweep moves the keepalive deadline: the sweep sees it then.
  const SteadyTime input = batch_ != sweptBatch_ ? lastRecvAt_ : lastInput_;
  // Example: idle for 100 s of a 300 s idle time-out, and 20 s since the last input with a 60 s
  // keepalive interval. The deadlines are 200 s and 40 s away, so the next sweep is due in 40 s,
  // or after one sweep period if that is longer.
  SteadyTime due = std::min(AddDuration(idleSince_, o.idleTimeout),
                            AddDuration(input, o.keepaliveInterval));
  return std::max(due, soon);
}

void ServerTransport::armLoopSweep(SteadyTime from) {
  MutexLock guard(mu());
  armLoopSweepLocked(from);
}

void ServerTransport::armLoopSweepLocked(SteadyTime from) {
  std::weak_ptr<ServerTransport> weak = self();
  const SteadyTime due = nextSweepLocked(from);
  sweepDue_ = due;
  sweepTimer_ = Loop()->After(due, [weak] {
    auto t = weak.lock();
    if (!t) return;
    const SteadyTime now = RealClock().SteadyNow();
    // An exception here must not break the chain: it is logged, and the next sweep is armed below
    // all the same. Only a closed or destroyed connection stops it.
    try {
      t->Sweep(now);
    } catch (...) {
      t->core_->Logf("grpc: checking the time-outs of the connection from %s failed: %s",
                     t->peer(), CurrentExceptionText());
    }
    {
      MutexLock guard(t->mu());
      if (t->ClosedLocked()) return;
    }
    t->armLoopSweep(now);
  });
}

// Passing no data source makes nghttp2 put END_STREAM on the one HEADERS frame. finished_ makes
// later DATA be discarded and keeps the stream's close from counting as a reset. The gRPC codes 0
// to 16 index the counters directly; the remainder keeps any other value inside the array.
void ServerTransport::abortLocked(ServerCall& call, int httpStatus, const Status& st) {
  core_->Count().byCode[static_cast<size_t>(st.Code()) % 17].fetch_add(1,
                                                                       std::memory_order_relaxed);
  call.finished_ = true;
  call.status_ = st;
  call.headersSent_ = true;
  headerList h;
  h.Add(":status", std::to_string(httpStatus));
  h.Add("content-type", std::string(kContentType));
  h.Add("grpc-accept-encoding", AcceptEncodingValue());
  addStatus(h, st);
  const auto nv = h.NV();
  nghttp2_submit_response(session_, call.id_, nv.data(), nv.size(), nullptr);
  WakeWriterLocked();
}

void ServerTransport::wakeReceiverLocked(ServerCall& call) {
  // Ten DATA frames in one batch queue a single wake-up, which runs after the lock is released,
  // when all ten are stored. Skipping a receiver that is not waiting loses nothing, since recvNext
  // looks at incoming_ under the lock before it waits.
  if (!call.recvWaiting_ || call.wakeBatch_ == batch_) return;
  call.wakeBatch_ = batch_;
  DeferLocked([c = call.shared_from_this()] { c->recvCv_.notify_one(); });
}

void ServerTransport::onClosedLocked(const Error& cause) {
  closeCause_ = cause;
  // A bare time-out would say little in the log, so one that hits before the connection is ready
  // is replaced by a cause naming the limit.
  if ((!prefaceSeen_ || !handshakeDoneLocked()) && net::IsTimeout(cause)) {
    core_->Count().closedHandshake.fetch_add(1, std::memory_order_relaxed);
    closeCause_ = quelt::Errorf("handshake and preface not done within %v (handshake-timeout)",
                                core_->Options().connectionTimeout);
  }
  for (auto& [id, call] : calls_) {
    call->streamClosed_ = true;
    if (call->started_ && !call->finished_) {
      call->reset_ = true;
      call->recvCv_.notify_all();
      call->sendCv_.notify_all();
      DeferLocked([c = call] { c->cancel_(); });
    }
    // onStreamClose will find no entry for these streams any more, so the slots of calls without a
    // thread must be returned from here.
    if (call->started_ && !call->threadStarted_) {
      DeferLocked([core = core_, c = call] { core->ReleaseCall(*c); });
    }
  }
  calls_.clear();
}

void ServerTransport::afterClosedUnlocked() {
  Error cause;
  {
    MutexLock guard(mu());
    cause = closeCause_;
  }
  if (!isQuietCause(cause)) core_->Logf("grpc: connection from %s ended: %v", peer(), cause);
}

ServerCall::ServerCall(std::shared_ptr<ServerTransport> t, int32_t streamId)
    : t_(std::move(t)), id_(streamId) {}

// The last reference is gone, so whatever is still charged for unread or half-read bytes goes back
// now. cancel_ is empty on a refused call, and a slot already returned is not returned twice.
ServerCall::~ServerCall() {
  if (cancel_) cancel_();
  t_->core_->ReleaseCall(*this);
  t_->memory_.Release(held_.load(std::memory_order_relaxed));
}

Error ServerCall::endedLocked(MutexLock& lock) QUELT_NO_THREAD_SAFETY_ANALYSIS {
  // A reset stream wakes RecvMsg before the deferred cancel has run: cancel here too (outside
  // the connection's lock, since cancelling runs callbacks that take it), so that a handler
  // whose RecvMsg failed always finds its context done as well.
  lock.Unlock();
  cancel_();
  return endedErr();
}

Error ServerCall::endedErr() const {
  if (ctx_.Err() == DeadlineExceeded()) {
    return NewStatusError(Code::DeadlineExceeded, DeadlineExceeded().Message());
  }
  return NewStatusError(Code::Canceled, Canceled().Message());
}

Error ServerCall::RecvMsg(MessageLite* m) {
  return recvNext([&](const MessagePrefix& prefix, std::span<const char> payload) {
    return DecodeMessage(payload, prefix.compressed, recvCompressor_.get(), maxRecv_, m,
                         &t_->memory_);
  });
}

Error ServerCall::RecvMsgBytes(const std::function<Error(std::string_view)>& use) {
  return recvNext([&](const MessagePrefix& prefix, std::span<const char> payload) {
    auto [bytes, err] = MessageBytes(payload, prefix.compressed, recvCompressor_.get(), maxRecv_,
                                     recvScratch_, &t_->memory_);
    if (err) return err;
    Error uerr = use(bytes);
    // Just a compressed message fills the scratch buffer. Its size has to be read for the release
    // before clear() sets it to zero. The view given to use is valid during that call and not
    // after.
    if (prefix.compressed) {
      t_->memory_.Release(recvScratch_.size());
      recvScratch_.clear();
      ReleaseIfLarge(recvScratch_, kKeepBuffer);
    }
    return uerr;
  });
}

Error ServerCall::recvNext(
    const std::function<Error(const MessagePrefix&, std::span<const char>)>& take) {
  for (;;) {
    MessagePrefix prefix;
    std::span<const char> payload;
    // rbuf_ belongs to this thread and is read without the lock. Because it comes first, whole
    // messages already taken over are still delivered after a reset or a cancelled context.
    auto [ok, err] = rbuf_.Next(maxRecv_, &prefix, &payload);
    if (err) return err;
    if (ok) {
      // take must be done with the payload when it returns: it views rbuf_, whose storage may be
      // freed just below. The prefix was charged along with the payload, so a 100-byte message
      // gives back 105.
      Error terr = take(prefix, payload);
      // The message's bytes are the handler's now: the connection no longer holds them.
      const size_t n = kPrefixSize + payload.size();
      held_.fetch_sub(n, std::memory_order_relaxed);
      t_->memory_.Release(n);
      if (rbuf_.Buffered() == 0) rbuf_.ReleaseIfLarge(kKeepBuffer);
      return terr;
    }

    MutexLock lock(t_->mu());
    if (reset_ || ctx_.Done()) return endedLocked(lock);
    if (incoming_.empty() && !halfClosed_) {
      recvWaiting_ = true;
      Error werr = WaitFor(ctx_, lock.native(), recvCv_,
                           [&] { return !incoming_.empty() || halfClosed_ || reset_; });
      recvWaiting_ = false;
      if (werr || reset_) return endedLocked(lock);
    }
    if (!incoming_.empty()) {
      // The size is noted before Take empties the string. The windows reopen at this point, when
      // the bytes change hands, while the memory charge stays until each message is complete and
      // used.
      const size_t n = incoming_.size();
      rbuf_.Take(incoming_);
      ReleaseIfLarge(incoming_, kKeepBuffer);
      if (!streamClosed_ && !t_->ClosedLocked()) {
        nghttp2_session_consume(t_->session_, id_, n);
        // nghttp2 gathers consumed bytes and sends a window update once enough have come together,
        // so often there is nothing to write and the writer is left asleep.
        if (nghttp2_session_want_write(t_->session_)) t_->WakeWriterLocked();
      }
      continue;
    }
    // Half-closed and every byte taken.
    if (rbuf_.Buffered() > 0) {
      return NewStatusError(Code::Internal, "grpc: the request ended inside a message");
    }
    return ErrEOF();
  }
}

void ServerCall::submitHeadersLocked() {
  headersSent_ = true;
  headerList h;
  h.Add(":status", "200");
  h.Add("content-type", std::string(kContentType));
  if (!sendEncoding_.empty()) h.Add("grpc-encoding", sendEncoding_);
  h.Add("grpc-accept-encoding", AcceptEncodingValue());
  const auto nv = h.NV();
  nghttp2_data_provider provider;
  // nghttp2 keeps this plain pointer for as long as the stream lives, and the entry in calls_
  // keeps the call alive that long.
  provider.source.ptr = this;
  provider.read_callback = ServerTransport::callbacks::readData;
  nghttp2_submit_response(t_->session_, id_, nv.data(), nv.size(), &provider);
}

Error ServerCall::SendMsg(const MessageLite& m) {
  // Encoding and compressing happen before the lock is taken, so a large message does not hold up
  // the connection, and a failure leaves the stream untouched.
  std::string framed;
  if (Error err = AppendMessage(framed, m, sendCompressor_.get())) return err;
  MutexLock lock(t_->mu());
  if (finished_) return NewStatusError(Code::Internal, "grpc: SendMsg after the call ended");
  auto ended = [&] {
    t_->mu().AssertHeld();  // only ever called with it held
    return reset_ || streamClosed_ || t_->ClosedLocked();
  };
  // The limit is checked before the message is added, not after: with one byte less than 1 MiB
  // pending, a 3 MiB message is still queued whole. A single message can therefore never block on
  // its own size.
  if (!ended() && pendingOutLocked() >= kMaxPendingSend) {
    sendWaiting_ = true;
    Error werr = WaitFor(ctx_, lock.native(), sendCv_,
                         [&] { return ended() || pendingOutLocked() < kMaxPendingSend; });
    sendWaiting_ = false;
    if (werr) return endedLocked(lock);
  }
  // Checked again because the wait also ends when the call does. A status set by endCallLocked
  // meanwhile is caught here too, since that sets reset_ as well.
  if (ended()) return endedLocked(lock);
  if (pendingOutLocked() == 0) {
    out_.swap(framed);
    outPos_ = 0;
  } else {
    out_.append(framed);
  }
  if (!headersSent_) {
    submitHeadersLocked();
  } else if (dataDeferred_) {
    dataDeferred_ = false;
    nghttp2_session_resume_data(t_->session_, id_);
  }
  t_->WakeWriterLocked();
  return {};
}

void ServerCall::finish(const Status& st) {
  MutexLock lock(t_->mu());
  if (finished_) return;
  // Counts calls whose status comes from here; those ended by abortLocked or endCallLocked do not
  // weigh against the client's resets.
  t_->countCompletedLocked();
  finishLocked(st);
}

void ServerCall::finishLocked(const Status& st) {
  t_->core_->Count().byCode[static_cast<size_t>(st.Code()) % 17].fetch_add(
      1, std::memory_order_relaxed);
  finished_ = true;
  status_ = st;
  // The status is recorded and counted even when there is no stream left to send it on.
  if (streamClosed_ || t_->ClosedLocked()) return;
  if (!headersSent_) {
    // Trailers-only: one HEADERS frame with the status and END_STREAM.
    headersSent_ = true;
    headerList h;
    h.Add(":status", "200");
    h.Add("content-type", std::string(kContentType));
    h.Add("grpc-accept-encoding", AcceptEncodingValue());
    addStatus(h, st);
    const auto nv = h.NV();
    // No data source is given, so this frame ends the stream. In the remaining case, headers sent
    // and the source not deferred, nothing needs submitting: readData sees finished_ once the
    // queue is empty and adds the trailers.
    nghttp2_submit_response(t_->session_, id_, nv.data(), nv.size(), nullptr);
  } else if (dataDeferred_) {
    dataDeferred_ = false;
    nghttp2_session_resume_data(t_->session_, id_);
  }
  t_->WakeWriterLocked();
}

void ServerCall::FailStart(const Status& st) {
  MutexLock lock(t_->mu());
  // threadStarted_ was set when the thread was asked for, so this goes through finishLocked, which
  // still sends a trailers-only response because no headers went out.
  t_->endCallLocked(*this, st);
  t_->RunDeferred(lock);
}

void ServerCall::Run() {
  Error err;
  try {
    err = runHandler();
  } catch (const std::bad_alloc&) {
    err = NewStatusError(Code::ResourceExhausted, "grpc: the call ran out of memory");
    t_->core_->Logf("grpc: call %s from %s failed: out of memory", path_, t_->peer());
  } catch (...) {
    const std::string what = CurrentExceptionText();
    err = NewStatusError(Code::Internal, "grpc: the handler failed: " + what);
    t_->core_->Logf("grpc: call %s from %s failed: %s", path_, t_->peer(), what);
  }
  // Does nothing if the call was ended while the handler ran. cancel_ follows once finish has let
  // go of the lock, which the callbacks it runs may take.
  finish(handlerStatus(err));
  cancel_();
}

Error ServerCall::runHandler() {
  const MethodEntry& m = *method_;
  const ServerCore& core = *t_->core_;
  Error err;
  if (m.unary) {
    std::unique_ptr<MessageLite> req = m.newRequest();
    err = RecvMsg(req.get());
    // End of input is a normal result for a streaming handler, but a unary call needs its one
    // request, so here it becomes an error.
    if (err == ErrEOF()) {
      err = NewStatusError(Code::Internal, "grpc: the request held no message");
    }
    if (!err) {
      auto [resp, herr] = core.CallUnary(ctx_, *req, UnaryServerInfo{path_, &md_}, m.unaryHandler);
      err = herr;
      if (!err && !resp) {
        err = NewStatusError(Code::Internal, "grpc: the handler returned no response");
      }
      // This only queues the response; Run's finish sets the status that follows it as trailers.
      if (!err) err = SendMsg(*resp);
    }
  } else {
    err = core.CallStream(*this, StreamServerInfo{path_, m.clientStreams, m.serverStreams},
                          m.streamHandler);
  }
  return err;
}

}  // namespace quelt::grpc::internal
