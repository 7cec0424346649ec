#include <openssl/rand.h>
#include <wslay/wslay.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/base/fmt.h"
#include "platform/websocket/websocket.h"

namespace quelt::websocket {

namespace {

constexpr size_t kCompressThreshold = 512;
constexpr auto kCloseWait = std::chrono::seconds(2);

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

class PlaceholderAddr final : public net::Addr {
 public:
  std::string Network() const override { return "websocket"; }
  std::string String() const override { return "websocket/unknown-addr"; }
};

std::shared_ptr<const net::Addr> placeholder() {
  static const auto* const addr =
      new std::shared_ptr<const net::Addr>(std::make_shared<const PlaceholderAddr>());
  return *addr;
}

Error protocolError(const std::string& what) {
  return errors::New("WebSocket protocol violation: " + what);
}

// Raw deflate of one message without context takeover; the trailing 00 00 ff ff of the sync
// flush is dropped as RFC 7692 asks.
std::string deflateMessage(std::span<const char> in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0) {
    out.resize(out.size() - 4);
  }
  return out;
}

// The read half pulls from the raw connection only when Read asks for bytes, one wslay chunk
// (at most its 4 KiB input buffer) at a time, and hands payload on as it arrives; a compressed
// message is inflated straight into the caller's buffer. So what a conn holds stays a few
// buffers and one inflate window whatever the peer sends, and the limits are checked on frame
// headers before any of the payload they announce is read.
class WsConn final : public net::Conn, public net::idleReporter {
 public:
  WsConn(std::shared_ptr<net::Conn> raw, std::string buffered, Role role, bool compress,
         Limits limits)
      : raw_(std::move(raw)),
        role_(role),
        compress_(compress),
        limits_(limits),
        in_(std::move(buffered)) {
    static const wslay_frame_callbacks recvCbs{nullptr, &WsConn::recvCb, nullptr};
    static const wslay_frame_callbacks sendCbs{&WsConn::sendCb, nullptr, &WsConn::maskCb};
    wslay_frame_context_init(&rctx_, &recvCbs, this);
    wslay_frame_context_init(&wctx_, &sendCbs, this);
  }
  ~WsConn() override {
    (void)raw_->Close();
    wslay_frame_context_free(rctx_);
    wslay_frame_context_free(wctx_);
    if (inflaterReady_) inflateEnd(&inflater_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(readMu_);
    return readLocked(buf);
  }

  Result<size_t> Write(std::span<const char> buf) override {
    if (closed_.load()) return {0, net::ErrClosed()};
    std::unique_lock lock(writeMu_);
    if (closeSent_) return {0, net::ErrClosed()};
    if (writeErr_) return {0, writeErr_};
    Error err;
    if (compress_ && buf.size() >= kCompressThreshold) {
      std::string z = deflateMessage(buf);
      err = sendFrameLocked(kBinary, 4, z);
    } else {
      err = sendFrameLocked(kBinary, 0, buf);
    }
    if (err) {
      if (closed_.load()) err = net::ErrClosed();
      // Part of a frame may be out: the framing can't be trusted from here on.
      writeErr_ = err;
      return {0, err};
    }
    return {buf.size(), {}};
  }

  Error Close() override {
    if (closed_.exchange(true)) return net::ErrClosed();
    auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    sendClose(static_cast<int>(StatusCode::kNormalClosure), "", deadline);
    // Wait a little for the peer's close frame, so that our own close frame is not lost to a
    // reset when unread data is still queued here.
    (void)raw_->SetReadDeadline(deadline);
    std::unique_lock lock(readMu_, std::defer_lock);
    if (lock.try_lock_until(deadline)) {
      char sink[4096];
      while (!readErr_) (void)readLocked(sink);
    }
    return raw_->Close();
  }

  std::shared_ptr<const net::Addr> LocalAddr() const override { return placeholder(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return placeholder(); }
  Error SetDeadline(std::optional<SteadyTime> t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override { return raw_->SetWriteDeadline(t); }

  // idleReporter
  void SetIdle(bool idle) override { net::ReportIdle(*raw_, idle); }

 private:
  static ssize_t recvCb(uint8_t* buf, size_t len, int, void* user) {
    auto* self = static_cast<WsConn*>(user);
    if (self->inPos_ < self->in_.size()) {
      size_t n = std::min(len, self->in_.size() - self->inPos_);
      std::memcpy(buf, self->in_.data() + self->inPos_, n);
      self->inPos_ += n;
      if (self->inPos_ == self->in_.size()) {
        self->in_.clear();
        self->inPos_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    auto [n, err] = self->raw_->Read(std::span<char>(reinterpret_cast<char*>(buf), len));
    if (n > 0) return static_cast<ssize_t>(n);
    self->recvErr_ = err ? err : ErrEOF();
    return -1;
  }

  static ssize_t sendCb(const uint8_t* data, size_t len, int, void* user) {
    // Gathered, so that a frame goes out in one write instead of one per header and chunk.
    static_cast<WsConn*>(user)->out_.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }

  static int maskCb(uint8_t* buf, size_t len, void*) {
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
  }

  // With writeMu_ held.
  Error sendFrameLocked(uint8_t opcode, uint8_t rsv, std::span<const char> payload) {
    wslay_frame_iocb iocb{};
    iocb.fin = 1;
    iocb.rsv = rsv;
    iocb.opcode = opcode;
    iocb.mask = role_ == Role::kClient ? 1 : 0;
    iocb.payload_length = payload.size();
    iocb.data = reinterpret_cast<const uint8_t*>(payload.data());
    iocb.data_length = payload.size();
    out_.clear();
    // A frame without payload is sent by one call that returns 0.
    do {
      ssize_t n = wslay_frame_send(wctx_, &iocb);
      if (n < 0) {
        return errors::New(Sprintf("failed to write frame (wslay error %d)", static_cast<int>(n)));
      }
      iocb.data += n;
      iocb.data_length -= static_cast<size_t>(n);
    } while (iocb.data_length > 0);
    auto [written, err] = raw_->Write(out_);
    if (out_.capacity() > (1u << 20)) std::string().swap(out_);
    return err;
  }

  // Sends a close frame once; gives up if the writer half stays busy until deadline.
  void sendClose(int code, const std::string& reason,
                 std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(writeMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return;
    if (closeSent_) return;
    closeSent_ = true;
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += reason.substr(0, 123);
    (void)raw_->SetWriteDeadline(deadline);
    (void)sendFrameLocked(kClose, 0, payload);
  }

  // Fails the stream for good: err is returned by this and every later Read.
  Result<size_t> fail(Error err, int code, const std::string& reason) {
    readErr_ = err;
    sendClose(code, reason, std::chrono::steady_clock::now() + kCloseWait);
    return {0, err};
  }

  Result<size_t> failProtocol(const std::string& what) {
    return fail(protocolError(what), static_cast<int>(StatusCode::kProtocolError), "");
  }

  Result<size_t> failTooBig() {
    std::string text =
        "message too big: more than " + std::to_string(limits_.maxMessageSize) + " bytes";
    return fail(errors::Make<CloseError>(static_cast<int>(StatusCode::kMessageTooBig), text),
                static_cast<int>(StatusCode::kMessageTooBig), text);
  }

  // Checks a frame header that has just arrived, before its payload is read; a refusal fails
  // the stream. Starts a message on its first data frame.
  std::optional<Result<size_t>> checkHeader(const wslay_frame_iocb& iocb) {
    if ((iocb.mask != 0) != (role_ == Role::kServer)) {
      return failProtocol(role_ == Role::kServer ? "received unmasked frame from client"
                                                 : "received masked frame from server");
    }
    const bool control = frameOp_ >= 8;
    if (control && (!frameFin_ || frameLen_ > 125)) return failProtocol("invalid control frame");
    const bool compressedStart = frameRsv_ == 4 && compress_ && !control && frameOp_ != kCont;
    if (frameRsv_ != 0 && !compressedStart) return failProtocol("unexpected reserved bits");
    switch (frameOp_) {
      case kPing:
      case kPong:
      case kClose:
        return std::nullopt;
      case kText:
      case kBinary:
        if (inMessage_) return failProtocol("new data message before the last one ended");
        if (frameOp_ == kText) {
          std::string text = "unexpected frame type read (expected MessageBinary): MessageText";
          return fail(errors::New(text), static_cast<int>(StatusCode::kUnsupportedData), text);
        }
        inMessage_ = true;
        msgCompressed_ = compressedStart;
        msgLastFrameDone_ = false;
        trailerFed_ = false;
        streamEnded_ = false;
        msgBytes_ = 0;
        inflated_ = 0;
        break;
      case kCont:
        if (!inMessage_) return failProtocol("continuation frame without a message");
        break;
      default:
        return failProtocol(Sprintf("unknown opcode %d", static_cast<int>(frameOp_)));
    }
    // On the wire bytes as announced; a compressed message is held to the same bound again as
    // it inflates.
    if (frameLen_ > limits_.maxMessageSize - msgBytes_) return failTooBig();
    msgBytes_ += frameLen_;
    return std::nullopt;
  }

  // Answers a whole control frame (in ctrl_). Returns a result for Read only for a close.
  std::optional<Result<size_t>> handleControl() {
    switch (frameOp_) {
      case kPing: {
        std::unique_lock lock(writeMu_);
        if (!closeSent_) (void)sendFrameLocked(kPong, 0, ctrl_);
        return std::nullopt;
      }
      case kClose: {
        int code = static_cast<int>(StatusCode::kNoStatusRcvd);
        std::string reason;
        if (ctrl_.size() >= 2) {
          code = (static_cast<uint8_t>(ctrl_[0]) << 8) | static_cast<uint8_t>(ctrl_[1]);
          reason = ctrl_.substr(2);
        }
        Error err = (code == static_cast<int>(StatusCode::kNormalClosure) ||
                     code == static_cast<int>(StatusCode::kGoingAway))
                        ? ErrEOF()
                        : errors::Make<CloseError>(code, reason);
        readErr_ = err;
        sendClose(code == static_cast<int>(StatusCode::kNoStatusRcvd)
                      ? static_cast<int>(StatusCode::kNormalClosure)
                      : code,
                  "", std::chrono::steady_clock::now() + kCloseWait);
        return Result<size_t>{0, err};
      }
      default:
        return std::nullopt;
    }
  }

  // Takes the next piece of the stream from wslay: a frame header with what follows it in the
  // input buffer, or more of the current frame's payload. Data payload goes to chunk_; control
  // frames are collected (125 bytes at most) and answered. Resumable after a failed raw read:
  // the partial frame stays in wslay's context. Returns a result for Read when the stream ends
  // or fails.
  std::optional<Result<size_t>> nextChunk() {
    wslay_frame_iocb iocb{};
    ssize_t n;
    // WSLAY_ERR_WANT_READ without a failed raw read means a read brought only part of a frame
    // header (a length or a mask key cut short): wslay keeps those bytes and wants more.
    do {
      recvErr_ = {};
      n = wslay_frame_recv(rctx_, &iocb);
    } while (n == WSLAY_ERR_WANT_READ && !recvErr_);
    if (n < 0) {
      Error err = recvErr_ ? recvErr_ : protocolError("invalid frame");
      if (closed_.load() && !errors::Is(err, ErrEOF())) err = net::ErrClosed();
      if (errors::Is(err, net::ErrDeadlineExceeded()) && !closed_.load()) {
        return Result<size_t>{0, err};
      }
      if (errors::Is(err, net::ErrDeadlineExceeded())) err = net::ErrClosed();
      if (errors::Is(err, net::ErrClosed()) || errors::Is(err, ErrEOF())) {
        readErr_ = err;
        return Result<size_t>{0, err};
      }
      return fail(err, static_cast<int>(StatusCode::kProtocolError), "");
    }
    if (!inFrame_) {
      inFrame_ = true;
      frameOp_ = iocb.opcode;
      frameFin_ = iocb.fin;
      frameRsv_ = iocb.rsv;
      frameLen_ = iocb.payload_length;
      frameGot_ = 0;
      ctrl_.clear();
      if (auto r = checkHeader(iocb)) return r;
    }
    frameGot_ += iocb.data_length;
    const bool frameDone = frameGot_ >= frameLen_;
    if (frameDone) inFrame_ = false;
    if (frameOp_ >= 8) {
      ctrl_.append(reinterpret_cast<const char*>(iocb.data), iocb.data_length);
      return frameDone ? handleControl() : std::nullopt;
    }
    chunk_.assign(reinterpret_cast<const char*>(iocb.data), iocb.data_length);
    chunkPos_ = 0;
    if (frameDone && frameFin_) msgLastFrameDone_ = true;
    return std::nullopt;
  }

  // Inflates what is on hand of the current compressed message into buf. 0 when it needs more
  // input (or the message has ended).
  Result<size_t> inflateInto(std::span<char> buf) {
    if (!inflaterReady_) {
      if (inflateInit2(&inflater_, -15) != Z_OK) {
        return fail(errors::New("failed to decompress message: out of memory"),
                    static_cast<int>(StatusCode::kInternalError), "");
      }
      inflaterReady_ = true;
    }
    if (streamEnded_) {
      // A final deflate block ended the stream: what follows in the message is ignored.
      chunkPos_ = chunk_.size();
      return {0, {}};
    }
    inflater_.next_in = reinterpret_cast<Bytef*>(chunk_.data() + chunkPos_);
    inflater_.avail_in = static_cast<uInt>(chunk_.size() - chunkPos_);
    inflater_.next_out = reinterpret_cast<Bytef*>(buf.data());
    inflater_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt outBefore = inflater_.avail_out;
    int rc = inflate(&inflater_, Z_SYNC_FLUSH);
    chunkPos_ = chunk_.size() - inflater_.avail_in;
    const size_t produced = outBefore - inflater_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(errors::New(Sprintf("failed to decompress message: %s",
                                      std::string(inflater_.msg ? inflater_.msg : "invalid data"))),
                  static_cast<int>(StatusCode::kInvalidFramePayloadData), "");
    }
    if (rc == Z_STREAM_END) {
      streamEnded_ = true;
      inflateReset(&inflater_);
    }
    inflated_ += produced;
    if (inflated_ > limits_.maxMessageSize) return failTooBig();
    return {produced, {}};
  }

  // Marks the current message as read to its end.
  void endMessage() {
    inMessage_ = false;
    if (msgCompressed_ && !streamEnded_) inflateReset(&inflater_);
    msgCompressed_ = false;
    chunk_.clear();
    chunkPos_ = 0;
  }

  Result<size_t> readLocked(std::span<char> buf) {
    if (buf.empty()) return {0, {}};
    for (;;) {
      if (inMessage_ && msgCompressed_) {
        auto [n, err] = inflateInto(buf);
        if (err || n > 0) return {n, err};
        if (chunkPos_ < chunk_.size()) continue;
        if (msgLastFrameDone_) {
          if (trailerFed_ || streamEnded_) {
            endMessage();
            continue;
          }
          // The sync-flush tail that the sender dropped (RFC 7692).
          chunk_.assign("\0\0\xff\xff", 4);
          chunkPos_ = 0;
          trailerFed_ = true;
          continue;
        }
      } else if (chunkPos_ < chunk_.size()) {
        size_t n = std::min(buf.size(), chunk_.size() - chunkPos_);
        std::memcpy(buf.data(), chunk_.data() + chunkPos_, n);
        chunkPos_ += n;
        return {n, {}};
      } else if (inMessage_ && msgLastFrameDone_) {
        endMessage();
      }
      if (readErr_) return {0, readErr_};
      if (auto r = nextChunk()) return *r;
    }
  }

  const std::shared_ptr<net::Conn> raw_;
  const Role role_;
  const bool compress_;
  const Limits limits_;
  std::atomic<bool> closed_{false};

  // The read half, guarded by readMu_.
  std::timed_mutex readMu_;
  std::string in_;
  size_t inPos_ = 0;
  wslay_frame_context_ptr rctx_ = nullptr;
  Error recvErr_;
  Error readErr_;
  // The frame being received.
  bool inFrame_ = false;
  uint8_t frameOp_ = 0;
  uint8_t frameFin_ = 0;
  uint8_t frameRsv_ = 0;
  uint64_t frameLen_ = 0;
  uint64_t frameGot_ = 0;
  std::string ctrl_;
  // The data message being received: its payload on hand, not yet given to Read.
  bool inMessage_ = false;
  bool msgCompressed_ = false;
  bool msgLastFrameDone_ = false;
  bool trailerFed_ = false;
  bool streamEnded_ = false;
  uint64_t msgBytes_ = 0;
  uint64_t inflated_ = 0;
  std::string chunk_;
  size_t chunkPos_ = 0;
  z_stream inflater_{};
  bool inflaterReady_ = false;

  // The write half, guarded by writeMu_.
  std::timed_mutex writeMu_;
  wslay_frame_context_ptr wctx_ = nullptr;
  std::string out_;
  Error writeErr_;
  bool closeSent_ = false;
};

}  // namespace

std::shared_ptr<net::Conn> NewConn(std::shared_ptr<net::Conn> raw, std::string buffered, Role role,
                                   bool compress, Limits limits) {
  return std::make_shared<WsConn>(std::move(raw), std::move(buffered), role, compress, limits);
}

}  // namespace quelt::websocket
