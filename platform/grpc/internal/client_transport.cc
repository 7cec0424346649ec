/*
 * Carries gRPC calls over one HTTP/2 connection: call threads queue framed requests and take
 * response bytes, while nghttp2 callbacks move them out of and into the session. Both sides meet
 * in CallStream, guarded by mu(), whose cv wakes Send and Receive. OpenStream submits the request
 * and enters the call in streams_; readRequestData then hands over its output as nghttp2 asks for
 * it, and onHeader and onDataChunk gather the response. The first finishLocked fixes a call's
 * status, whether it comes from the server's END_STREAM, a reset, the context or the loss of the
 * connection.
 */
#include <algorithm>
#include <cstring>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/grpc/internal/client_impl.h"

namespace quelt::grpc::internal {
namespace {

// Used when a reset is the best evidence left: statusFromResponse looks at grpc-status, the HTTP
// status and the content type first. NGHTTP2_NO_ERROR takes the default too, since a reset without
// a status is no success.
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

}  // namespace

// The status a call gets from its context once the context is done.
Error ContextStatus(const Error& ctxErr) {
  // Any context error other than the deadline's counts as a cancellation.
  if (ctxErr == DeadlineExceeded()) return NewStatusError(Code::DeadlineExceeded, ctxErr.Message());
  return NewStatusError(Code::Canceled, ctxErr.Message());
}

const Error& ErrTransportGone() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error* err = new Error(errors::New("transport is going away"));
  return *err;
}

bool ClientTransport::Ready() {
  MutexLock guard(mu());
  // ready_ is not cleared when the connection ends, hence the second test.
  return ready_ && !ClosedLocked();
}

bool ClientTransport::Gone() {
  MutexLock guard(mu());
  // A connection that is gone may still be carrying its running calls; Finished tells when it has
  // closed.
  return goaway_ || ClosedLocked();
}

bool ClientTransport::Finished() {
  MutexLock guard(mu());
  return ClosedLocked();
}

std::pair<Error, bool> ClientTransport::CloseReason() {
  MutexLock guard(mu());
  return {ClosedErrLocked(), handshakeDoneLocked()};
}

Result<std::shared_ptr<CallStream>> ClientTransport::OpenStream(
    const std::vector<nghttp2_nv>& headers, std::string initial, bool closeSend) {
  auto s = std::make_shared<CallStream>();
  s->out = std::move(initial);
  s->sendClosed = closeSend;
  MutexLock guard(mu());
  // Tested under the same lock as the submit, so a GOAWAY cannot be handled between the two.
  if (goaway_ || ClosedLocked() || !session_) return {nullptr, ErrTransportGone()};
  nghttp2_data_provider prd;
  // nghttp2 keeps this raw pointer; the shared_ptr put into streams_ below keeps the call alive
  // until the stream's close callback, even if the caller drops its own.
  prd.source.ptr = s.get();
  prd.read_callback = &ClientTransport::readRequestData;
  int32_t id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &prd, s.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // The connection has used up its stream ids, so it is treated as if a GOAWAY had come: later
      // calls get ErrTransportGone at once and can go elsewhere.
      goaway_ = true;
      return {nullptr, ErrTransportGone()};
    }
    return {nullptr, NewStatusError(Code::Internal, Sprintf("transport: cannot start a stream: %s",
                                                            nghttp2_strerror(id)))};
  }
  s->id = id;
  streams_[id] = s;
  WakeWriterLocked();
  return {s, {}};
}

Error ClientTransport::Send(const Context& ctx, CallStream& s, std::string_view framed) {
  MutexLock lock(mu());
  // The limit is tested before the append, not after it, so a message larger than the limit can
  // still be sent. With 262143 bytes pending, a 1 MiB message is queued whole and leaves 1310719;
  // the next Send then waits until less than 262144 is pending.
  Error err = WaitFor(ctx, lock.native(), s.cv,
                      [&] { return s.done || s.sendClosed || s.outPending() < kSendBufferLimit; });
  if (s.done || s.sendClosed) return ErrEOF();
  if (err) {
    // The caller sees ErrEOF as for any ended call; the context's status is kept in s.status.
    cancelLocked(s, ContextStatus(err));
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

void ClientTransport::CloseSend(CallStream& s) {
  MutexLock guard(mu());
  if (s.done || s.sendClosed) return;
  s.sendClosed = true;
  // If the output has already drained, the data source is deferred and has to be resumed to be
  // asked again and report the end of the stream.
  resumeLocked(s);
}

Result<bool> ClientTransport::Receive(const Context& ctx, CallStream& s,
                                      internal::MessageBuffer& into, std::string* encoding) {
  MutexLock lock(mu());
  Error err = WaitFor(ctx, lock.native(), s.cv, [&] { return !s.in.empty() || s.done; });
  // Bytes come before the end: a finished call with data left still delivers it, and its status
  // shows on a later Receive that finds the buffer empty.
  if (s.in.empty()) {
    if (s.done) return {false, {}};
    Error status = ContextStatus(err);
    cancelLocked(s, status);
    return {false, status};
  }
  *encoding = s.encoding;
  // Read before the hand-over, because Take receives the buffer itself.
  const size_t n = s.in.size();
  into.Take(s.in);
  if (!s.done && session_ && !ClosedLocked()) {
    // Gives back stream window only, as onDataChunk has already returned the connection's share.
    // The writer is woken to send the resulting WINDOW_UPDATE.
    nghttp2_session_consume_stream(session_, s.id, n);
    WakeWriterLocked();
  }
  return {true, {}};
}

void ClientTransport::Cancel(CallStream& s, const Error& status) {
  MutexLock guard(mu());
  cancelLocked(s, status);
}

Error ClientTransport::Status(CallStream& s) {
  MutexLock guard(mu());
  return s.status;
}

Error ClientTransport::newSessionLocked() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return errors::New("nghttp2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, &ClientTransport::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ClientTransport::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ClientTransport::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ClientTransport::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &ClientTransport::onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &ClientTransport::onFrameNotSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return errors::New("nghttp2: out of memory");
  }
  // Windows reopen only through the consume calls in onDataChunk and Receive. With automatic
  // updates a call that does not read would no longer hold back its server.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new3(&session_, cbs, this, opt, SessionMemory());
  // The session has its own copy of the options and callbacks, so both are released whether or not
  // its creation succeeded.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return quelt::Errorf("nghttp2: %s", nghttp2_strerror(rv));
  // The initial window size applies to streams alone; the connection's window (stream 0) has to be
  // raised by the separate call below.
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

void ClientTransport::afterRecvUnlocked() {
  // The nghttp2 callbacks run under mu() and so only set the flag. onEvent_ is called here without
  // the lock, which lets it use methods such as Ready and Gone that take mu().
  if (eventPending_) {
    eventPending_ = false;
    onEvent_();
  }
}

void ClientTransport::onClosedLocked(const Error& cause) {
  Error status =
      cause == ErrClientConnClosing()
          ? cause
          : NewStatusError(Code::Unavailable,
                           Sprintf("connection error: desc = \"transport: %s\"", cause.Message()));
  // Calls that already ended keep their status, since finishLocked ignores a second one.
  for (auto& [id, s] : streams_) finishLocked(*s, status);
  streams_.clear();
}

CallStream* ClientTransport::streamOf(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void ClientTransport::resumeLocked(CallStream& s) {
  // Only a deferred source may be resumed. One that is not deferred is still scheduled and will
  // find the new bytes by itself.
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  WakeWriterLocked();
}

void ClientTransport::finishLocked(CallStream& s, const Error& status) {
  // The first status wins, so a cancellation racing with the server's trailers cannot change a
  // result the call may have seen.
  if (s.done) return;
  s.done = true;
  s.status = status;
  s.cv.notify_all();
}

void ClientTransport::cancelLocked(CallStream& s, const Error& status) {
  if (s.done) return;
  // Marked done before the reset goes out, so the waiting threads need no answer from the server.
  // The entry stays in streams_ until nghttp2 reports the stream closed.
  finishLocked(s, status);
  s.out.clear();
  s.outPos = 0;
  if (ClosedLocked() || !streams_.count(s.id)) return;
  // The request HEADERS are still queued; onFrameSend submits the reset once they have gone out.
  if (!s.opened) {
    s.cancelPending = true;
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  WakeWriterLocked();
}

Error ClientTransport::statusFromResponse(const CallStream& s, uint32_t rstCode, bool reset) {
  // The order matters: the server's own grpc-status outranks the rest, then the HTTP status, the
  // content type and the reset code. A 503 with an HTML body and no grpc-status is thus reported
  // by its HTTP status, not as a wrong content type.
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

ssize_t ClientTransport::readRequestData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                         uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& s = *static_cast<CallStream*>(source->ptr);
  const size_t avail = s.outPending();
  if (avail == 0) {
    // Reached when CloseSend came after the last bytes had left, or the call was cancelled: an
    // empty DATA frame ends the stream.
    if (s.sendClosed || s.done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Nothing to send yet: nghttp2 stops asking until resumeLocked clears this flag.
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // Takes what fits. 40000 pending bytes with a length of 16384 leave in three reads of 16384,
  // 16384 and 7232, and the last one carries the end flag if sendClosed is set.
  const size_t n = std::min(avail, length);
  std::memcpy(buf, s.out.data() + s.outPos, n);
  s.outPos += n;
  if (s.outPos == s.out.size()) {
    s.out.clear();
    s.outPos = 0;
    if (s.sendClosed) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  // Room was made, so a Send waiting at the limit can test again.
  s.cv.notify_all();
  return static_cast<ssize_t>(n);
}

int ClientTransport::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  CallStream* s = t.streamOf(frame->hd.stream_id);
  if (!s) return 0;
  const std::string_view k(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    s->headersSeen = true;
    if (k == ":status") {
      // An unreadable :status becomes 0, which statusFromResponse reports as an unexpected HTTP
      // status.
      auto [code, err] = strconv::Atoi(v);
      s->httpStatus = err ? 0 : static_cast<int>(code);
    } else if (k == "content-type") {
      s->contentType = std::string(v);
    } else if (k == "grpc-encoding") {
      s->encoding = std::string(v);
    }
  }
  // Outside the response branch on purpose: the status normally comes in the trailers, but a
  // server that fails a call at once may send it in its only HEADERS.
  if (k == "grpc-status") {
    s->haveGrpcStatus = true;
    s->grpcStatus = internal::ParseStatusCode(v);
  } else if (k == "grpc-message") {
    s->grpcMessage = std::string(v);
  }
  return 0;
}

int ClientTransport::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK merely answers this side's settings; the server's own first SETTINGS make the
      // connection ready.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !t.ready_) {
        t.ready_ = true;
        t.eventPending_ = true;
      }
      break;
    case NGHTTP2_GOAWAY:
      if (!t.goaway_) {
        // Running calls are left alone; only new streams are refused from here on.
        t.goaway_ = true;
        t.eventPending_ = true;
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        CallStream* s = t.streamOf(frame->hd.stream_id);
        if (s && !s->done) {
          // For HEADERS this runs after onHeader has seen the whole block, so a grpc-status in the
          // trailers is already stored.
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

int ClientTransport::onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId,
                                 const uint8_t* data, size_t len, void* user) {
  // Returned on receipt, whichever call the bytes belong to, so one slow reader cannot use up the
  // window shared with the others. Its own stream still stops at 1 MiB unread.
  nghttp2_session_consume_connection(session, len);
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  CallStream* s = t.streamOf(streamId);
  // Nobody will take these bytes, so they are dropped and their stream window is returned here
  // instead of in Receive.
  if (!s || s->done) {
    nghttp2_session_consume_stream(session, streamId, len);
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  s->cv.notify_all();
  return 0;
}

int ClientTransport::onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode,
                                   void* user) {
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  auto it = t.streams_.find(streamId);
  if (it == t.streams_.end()) return 0;
  // Moved out before the erase so that the call outlives its map entry while it is being finished.
  std::shared_ptr<CallStream> s = std::move(it->second);
  t.streams_.erase(it);
  // After a normal end the call is already done and this status is ignored; it counts when the
  // stream closed without END_STREAM from the server.
  t.finishLocked(*s, t.statusFromResponse(*s, errorCode, true));
  return 0;
}

int ClientTransport::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  CallStream* s = t.streamOf(frame->hd.stream_id);
  if (!s) return 0;
  s->opened = true;
  if (s->cancelPending) {
    s->cancelPending = false;
    // Carries out the reset that cancelLocked had to put off.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  }
  return 0;
}

int ClientTransport::onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libErr,
                                    void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  ClientTransport& t = self(user);
  t.mu().AssertHeld();  // nghttp2 calls back under it
  auto it = t.streams_.find(frame->hd.stream_id);
  if (it == t.streams_.end()) return 0;
  std::shared_ptr<CallStream> s = std::move(it->second);
  t.streams_.erase(it);
  // The request never left, for instance because a GOAWAY came while it was queued. Without this
  // the call's threads would wait for a response that cannot come.
  t.finishLocked(*s, NewStatusError(Code::Unavailable,
                                    Sprintf("transport: the stream could not be started: %s",
                                            nghttp2_strerror(libErr))));
  return 0;
}

}  // namespace quelt::grpc::internal
