#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/tls.h"

namespace quelt::net {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// Plaintext is encrypted in slices of this size, which bounds the ciphertext held at once.
constexpr size_t kWriteSlice = 256 * 1024;
// How long Close waits at most for its close_notify to leave.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(1);

class tlsConn final : public TLSConn, public idleReporter, public peerWatcher, public tlsLender {
 public:
  tlsConn(std::shared_ptr<Conn> inner, std::unique_ptr<TLSEngine> engine)
      : inner_(std::move(inner)), rbuf_(kReadBuffer), engine_(std::move(engine)) {}

  // idleReporter: the connection below decides what idle means for the slot it holds.
  void SetIdle(bool idle) override { ReportIdle(*inner_, idle); }
  // peerWatcher: a peer that has gone below is gone (its close_notify may still be unread).
  bool PeerGone() override { return net::PeerGone(*inner_); }

  // tlsLender
  Lent LendTLS() override {
    std::lock_guard hlock(handshakeMu_);
    std::lock_guard lock(mu_);
    if (started_ || closed_ || !engine_) return {};
    auto* below = dynamic_cast<socketLender*>(inner_.get());
    if (below == nullptr) return {};
    const int fd = below->LendSocket();
    if (fd < 0) return {};
    started_ = true;
    lent_ = true;
    return {fd, std::move(engine_)};
  }
  void ReturnTLS(std::unique_ptr<TLSEngine> engine) override {
    {
      std::lock_guard hlock(handshakeMu_);
      std::lock_guard lock(mu_);
      if (!lent_) return;
      lent_ = false;
      engine_ = std::move(engine);
      if (engine_ && engine_->HandshakeDone()) {
        handshakeComplete_.store(true);
      } else if (!handshakeErr_) {
        handshakeErr_ = ErrClosed();
      }
    }
    if (auto* below = dynamic_cast<socketLender*>(inner_.get())) below->ReturnSocket();
  }
  Result<size_t> Received(std::span<const char> bytes) override {
    auto* below = dynamic_cast<socketLender*>(inner_.get());
    return below == nullptr ? Result<size_t>{0, {}} : below->Received(bytes);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (Error err = Handshake()) return {0, err};
    for (;;) {
      Result<size_t> r;
      bool output = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) return {0, ErrClosed()};
        r = engine_->ReadPlaintext(buf);
        output = engine_->PendingOutput() > 0;
      }
      if (output) {
        // Post-handshake replies (a key update) or an alert. Writes to the inner connection
        // are serialised, so this may wait for a Write in progress.
        std::lock_guard wlock(writeMu_);
        (void)flushLocked();
      }
      if (r.err || r.value > 0 || buf.empty()) return r;
      // Only this thread reads: rbuf_ needs no lock.
      auto [n, err] = inner_->Read(rbuf_);
      if (n > 0) {
        std::lock_guard lock(mu_);
        engine_->FeedCiphertext(std::span<const char>(rbuf_.data(), n));
        continue;
      }
      if (err) return {0, err};
    }
  }

  Result<size_t> Write(std::span<const char> buf) override {
    if (Error err = Handshake()) return {0, err};
    if (buf.empty()) return {0, {}};
    std::lock_guard wlock(writeMu_);
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min(kWriteSlice, buf.size() - done);
      {
        std::lock_guard lock(mu_);
        if (closed_) return {done, ErrClosed()};
        if (Error err = engine_->WritePlaintext(buf.subspan(done, n))) return {done, err};
        engine_->TakeOutput(wbuf_);
      }
      auto [written, err] = inner_->Write(wbuf_);
      wbuf_.clear();
      if (err) return {done, err};
      done += n;
    }
    return {done, {}};
  }

  Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed();
      closed_ = true;
    }
    // A Write in progress means Close is being used to break it: then no close_notify, which
    // would have to wait for that Write.
    if (handshakeComplete_.load() && writeMu_.try_lock()) {
      std::optional<SteadyTime> deadline;
      {
        std::lock_guard lock(mu_);
        engine_->Shutdown();
        deadline = writeDeadline_;
      }
      auto limit = std::chrono::steady_clock::now() + kCloseNotifyTimeout;
      (void)inner_->SetWriteDeadline(deadline ? std::min(*deadline, limit) : limit);
      (void)flushLocked();
      writeMu_.unlock();
    }
    return inner_->Close();
  }

  std::shared_ptr<const Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::shared_ptr<const Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }

  Error SetDeadline(std::optional<SteadyTime> t) override {
    {
      std::lock_guard lock(mu_);
      writeDeadline_ = t;
    }
    return inner_->SetDeadline(t);
  }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override {
    {
      std::lock_guard lock(mu_);
      writeDeadline_ = t;
    }
    return inner_->SetWriteDeadline(t);
  }

  Error Handshake(const Context& ctx = Context()) override {
    if (handshakeComplete_.load()) return {};
    std::lock_guard hlock(handshakeMu_);
    if (handshakeComplete_.load()) return {};
    if (handshakeErr_) return handshakeErr_;
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    std::atomic<bool> interrupted{false};
    Error err;
    {
      // Cancellation closes the inner connection, which ends any read or write in progress.
      CallbackRegistration reg = ctx.AfterDone([this, &interrupted] {
        interrupted = true;
        (void)inner_->Close();
      });
      err = runHandshake();
    }
    if (err && interrupted.load()) err = ctx.Err();
    handshakeErr_ = err;
    if (!err) handshakeComplete_.store(true);
    return err;
  }

  std::string NegotiatedProtocol() const override {
    std::lock_guard lock(mu_);
    return engine_ ? engine_->NegotiatedProtocol() : std::string();
  }

 private:
  // Sends what the engine has queued. Requires writeMu_.
  Error flushLocked() {
    {
      std::lock_guard lock(mu_);
      if (engine_) engine_->TakeOutput(wbuf_);
    }
    if (wbuf_.empty()) return {};
    auto [n, err] = inner_->Write(wbuf_);
    wbuf_.clear();
    return err;
  }

  // Requires handshakeMu_.
  Error runHandshake() {
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      Error herr;
      bool done = false;
      {
        std::lock_guard lock(mu_);
        if (closed_ || !engine_) return ErrClosed();
        herr = engine_->Handshake();
        done = engine_->HandshakeDone();
      }
      {
        // Sent even after a failure: it is the alert that tells the peer why.
        std::lock_guard wlock(writeMu_);
        Error ferr = flushLocked();
        if (herr) return herr;
        if (ferr) return ferr;
      }
      if (done) return {};
      auto [n, err] = inner_->Read(buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        engine_->FeedCiphertext(std::span<const char>(buf.data(), n));
      } else if (err) {
        return err;
      }
    }
  }

  const std::shared_ptr<Conn> inner_;

  // Held by the thread that drives the handshake, over its I/O: any other call waits for the
  // handshake anyway.
  std::mutex handshakeMu_;
  Error handshakeErr_;  // guarded by handshakeMu_
  std::atomic<bool> handshakeComplete_{false};

  // Serialises writes to inner_ (held over them; never taken while holding mu_).
  std::mutex writeMu_;
  std::string wbuf_;  // guarded by writeMu_

  std::vector<char> rbuf_;  // the reader's

  // Guards the engine and the fields below; never held over I/O.
  mutable std::mutex mu_;
  // Null while lent to a loop (tlsLender), or when the loop lost it.
  std::unique_ptr<TLSEngine> engine_;
  bool closed_ = false;
  bool started_ = false;  // read, written, shaken hands on or lent: no longer lendable
  bool lent_ = false;
  std::optional<SteadyTime> writeDeadline_;
};

}  // namespace

std::shared_ptr<TLSConn> TLSServer(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<const TLSServerConfig> cfg) {
  return std::make_shared<tlsConn>(std::move(conn), TLSEngine::Server(std::move(cfg)));
}

std::shared_ptr<TLSConn> TLSClient(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<const TLSClientConfig> cfg,
                                   std::string_view serverName) {
  return std::make_shared<tlsConn>(std::move(conn), TLSEngine::Client(std::move(cfg), serverName));
}

}  // namespace quelt::net
