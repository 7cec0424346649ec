/*
 * Runs one client call over a ClientTransport, which moves the bytes and holds the call's status.
 * SendMsg frames a message and passes it to the transport. RecvMsg cuts messages out of a local
 * buffer, asks the transport for more bytes when the buffer holds no whole message, and reads the
 * status once no more bytes come. Its first final result is stored and repeated. A context that
 * ends, a local error and destruction all go through the transport's Cancel.
 */
#include "platform/base/fmt.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/internal/client_impl.h"

namespace quelt::grpc {

Error ClientStream::CloseAndRecv(MessageLite* m) {
  if (Error err = CloseSend()) return err;
  return RecvMsg(m);
}

namespace internal {
namespace {

// The client side of one call on one connection.
class clientStream final : public ClientStream {
 public:
  clientStream(const quelt::Context& ctx, std::shared_ptr<ClientTransport> t,
               std::shared_ptr<CallStream> s, CallInfo ci, bool serverStreams)
      : ctx_(ctx),
        t_(std::move(t)),
        s_(std::move(s)),
        ci_(std::move(ci)),
        serverStreams_(serverStreams) {
    if (!ci_.compressor.empty()) sendCompressor_ = GetCompressor(ci_.compressor);
    // Reset the stream as soon as the context ends, even while nobody waits on it, so that the
    // server's handler sees the cancellation.
    cancelOnDone_ =
        ctx_.AfterDone([ctx = ctx_, t = t_, s = s_] { t->Cancel(*s, ContextStatus(ctx.Err())); });
  }

  // Cancel is called for finished calls as well; for an unfinished one it is what ends the call.
  ~clientStream() override {
    (void)cancelOnDone_.Stop();
    t_->Cancel(*s_, NewStatusError(Code::Canceled, "grpc: the client stream was destroyed"));
  }

  quelt::Context Context() const override { return ctx_; }

  Error SendMsg(const MessageLite& m) override {
    std::string framed;
    // A message that cannot be framed ends the whole call, not just this send: the error becomes
    // the call's status.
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
    // The stored result is repeated, so a non-streaming call gives null once with its response and
    // ErrEOF() from then on.
    if (finished_) return finalErr_;
    for (;;) {
      internal::MessagePrefix prefix;
      std::span<const char> payload;
      // Three outcomes: an error, a whole message (ok), or neither, which means more bytes are
      // needed from Receive below.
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
      // The status comes before the check for leftover bytes, so a server error that cuts a
      // message short is reported as that error and not as Internal.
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
      // The response is already in m, so this call succeeds; the stored ErrEOF() is for the next
      // one.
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
  const std::shared_ptr<ClientTransport> t_;
  const std::shared_ptr<CallStream> s_;
  const CallInfo ci_;
  const bool serverStreams_;
  std::shared_ptr<Compressor> sendCompressor_;
  // The callback holds copies of the context, transport and stream, not this, so it does not
  // depend on the object's lifetime.
  CallbackRegistration cancelOnDone_;
  // Used by the receiving thread only.
  internal::MessageBuffer rbuf_;
  // Filled in by Receive; consulted only for messages whose prefix says they are compressed.
  std::string encoding_;
  bool gotMessage_ = false;
  bool finished_ = false;
  Error finalErr_;
};

}  // namespace

std::unique_ptr<ClientStream> NewClientStream(const quelt::Context& ctx,
                                              std::shared_ptr<ClientTransport> t,
                                              std::shared_ptr<CallStream> s, CallInfo ci,
                                              bool serverStreams) {
  return std::make_unique<clientStream>(ctx, std::move(t), std::move(s), std::move(ci),
                                        serverStreams);
}

}  // namespace internal
}  // namespace quelt::grpc
