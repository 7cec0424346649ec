#include <openssl/rand.h>
#include <wslay/wslay.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/websocket/websocket.h"

namespace quelt::websocket {

namespace {

constexpr size_t kCompressThreshold = 512;
// An inflated message larger than this is refused (a compression bomb).
constexpr size_t kMaxInflated = 64u << 20;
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

Result<std::string> inflateMessage(std::string in) {
  in.append("\0\0\xff\xff", 4);
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  while (zs.avail_in > 0 && rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
    if (out.size() > kMaxInflated) {
      inflateEnd(&zs);
      return {"", errors::New("decompressed message too big")};
    }
  }
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    return {"", errors::New(Sprintf("failed to decompress message: %s",
                                    std::string(zs.msg ? zs.msg : "invalid data")))};
  }
  return {std::move(out), {}};
}

class WsConn final : public net::Conn {
 public:
  WsConn(std::shared_ptr<net::Conn> raw, std::string buffered, Role role, bool compress)
      : raw_(std::move(raw)), role_(role), compress_(compress), in_(std::move(buffered)) {
    static const wslay_frame_callbacks recvCbs{nullptr, &WsConn::recvCb, nullptr};
    static const wslay_frame_callbacks sendCbs{&WsConn::sendCb, nullptr, &WsConn::maskCb};
    wslay_frame_context_init(&rctx_, &recvCbs, this);
    wslay_frame_context_init(&wctx_, &sendCbs, this);
  }
  ~WsConn() override {
    (void)raw_->Close();
    wslay_frame_context_free(rctx_);
    wslay_frame_context_free(wctx_);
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

  // Reads one whole frame into frame_ (control frames and data frames alike). Resumable after
  // a failed raw read: the partial frame stays in frame_ and in wslay's context.
  Error readFrame() {
    for (;;) {
      recvErr_ = {};
      wslay_frame_iocb iocb{};
      ssize_t n = wslay_frame_recv(rctx_, &iocb);
      if (n < 0) {
        if (recvErr_) return recvErr_;
        return protocolError("invalid frame");
      }
      if (!inFrame_) {
        inFrame_ = true;
        frame_.clear();
        frameOp_ = iocb.opcode;
        frameFin_ = iocb.fin;
        frameRsv_ = iocb.rsv;
        frameLen_ = iocb.payload_length;
        if ((iocb.mask != 0) != (role_ == Role::kServer)) {
          return protocolError(role_ == Role::kServer ? "received unmasked frame from client"
                                                      : "received masked frame from server");
        }
      }
      frame_.append(reinterpret_cast<const char*>(iocb.data), iocb.data_length);
      if (frame_.size() >= frameLen_) {
        inFrame_ = false;
        return {};
      }
    }
  }

  // Fails the stream for good: err is returned by this and every later Read.
  Result<size_t> fail(Error err, int code, const std::string& reason) {
    readErr_ = err;
    sendClose(code, reason, std::chrono::steady_clock::now() + kCloseWait);
    return {0, err};
  }

  Result<size_t> readLocked(std::span<char> buf) {
    for (;;) {
      if (pendingPos_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
        std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
        pendingPos_ += n;
        if (pendingPos_ == pending_.size()) {
          pending_.clear();
          pendingPos_ = 0;
        }
        return {n, {}};
      }
      if (readErr_) return {0, readErr_};
      if (Error err = readFrame()) {
        if (closed_.load() && !errors::Is(err, ErrEOF())) err = net::ErrClosed();
        if (errors::Is(err, net::ErrDeadlineExceeded()) && !closed_.load()) return {0, err};
        if (errors::Is(err, net::ErrDeadlineExceeded())) err = net::ErrClosed();
        if (errors::Is(err, net::ErrClosed()) || errors::Is(err, ErrEOF())) {
          readErr_ = err;
          return {0, err};
        }
        return fail(err, static_cast<int>(StatusCode::kProtocolError), "");
      }
      const bool control = frameOp_ >= 8;
      if (control && (!frameFin_ || frame_.size() > 125)) {
        return fail(protocolError("invalid control frame"),
                    static_cast<int>(StatusCode::kProtocolError), "");
      }
      const bool compressedStart = frameRsv_ == 4 && compress_ && !control && frameOp_ != kCont;
      if (frameRsv_ != 0 && !compressedStart) {
        return fail(protocolError("unexpected reserved bits"),
                    static_cast<int>(StatusCode::kProtocolError), "");
      }
      switch (frameOp_) {
        case kPing: {
          std::unique_lock lock(writeMu_);
          if (!closeSent_) (void)sendFrameLocked(kPong, 0, frame_);
          continue;
        }
        case kPong:
          continue;
        case kClose: {
          int code = static_cast<int>(StatusCode::kNoStatusRcvd);
          std::string reason;
          if (frame_.size() >= 2) {
            code = (static_cast<uint8_t>(frame_[0]) << 8) | static_cast<uint8_t>(frame_[1]);
            reason = frame_.substr(2);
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
          return {0, err};
        }
        case kText:
        case kBinary:
          if (inMessage_) {
            return fail(protocolError("new data message before the last one ended"),
                        static_cast<int>(StatusCode::kProtocolError), "");
          }
          if (frameOp_ == kText) {
            std::string text = "unexpected frame type read (expected MessageBinary): MessageText";
            return fail(errors::New(text), static_cast<int>(StatusCode::kUnsupportedData), text);
          }
          inMessage_ = true;
          msgCompressed_ = compressedStart;
          break;
        case kCont:
          if (!inMessage_) {
            return fail(protocolError("continuation frame without a message"),
                        static_cast<int>(StatusCode::kProtocolError), "");
          }
          break;
        default:
          return fail(protocolError(Sprintf("unknown opcode %d", static_cast<int>(frameOp_))),
                      static_cast<int>(StatusCode::kProtocolError), "");
      }
      if (!msgCompressed_) {
        pending_ = std::move(frame_);
        frame_.clear();
        if (frameFin_) inMessage_ = false;
        continue;
      }
      msg_ += frame_;
      if (msg_.size() > kMaxInflated) {
        return fail(errors::New("message too big"), static_cast<int>(StatusCode::kMessageTooBig),
                    "");
      }
      if (!frameFin_) continue;
      inMessage_ = false;
      auto [plain, err] = inflateMessage(std::move(msg_));
      msg_.clear();
      if (err) return fail(err, static_cast<int>(StatusCode::kInvalidFramePayloadData), "");
      pending_ = std::move(plain);
    }
  }

  const std::shared_ptr<net::Conn> raw_;
  const Role role_;
  const bool compress_;
  std::atomic<bool> closed_{false};

  // The read half, guarded by readMu_.
  std::timed_mutex readMu_;
  std::string in_;
  size_t inPos_ = 0;
  wslay_frame_context_ptr rctx_ = nullptr;
  Error recvErr_;
  Error readErr_;
  bool inFrame_ = false;
  std::string frame_;
  uint8_t frameOp_ = 0;
  uint8_t frameFin_ = 0;
  uint8_t frameRsv_ = 0;
  uint64_t frameLen_ = 0;
  bool inMessage_ = false;
  bool msgCompressed_ = false;
  std::string msg_;
  std::string pending_;
  size_t pendingPos_ = 0;

  // The write half, guarded by writeMu_.
  std::timed_mutex writeMu_;
  wslay_frame_context_ptr wctx_ = nullptr;
  std::string out_;
  Error writeErr_;
  bool closeSent_ = false;
};

}  // namespace

std::shared_ptr<net::Conn> NewConn(std::shared_ptr<net::Conn> raw, std::string buffered, Role role,
                                   bool compress) {
  return std::make_shared<WsConn>(std::move(raw), std::move(buffered), role, compress);
}

}  // namespace quelt::websocket
