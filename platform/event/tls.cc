#include "platform/event/tls.h"

#include <chrono>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"

namespace quelt::event {
namespace {

// Plaintext is handed up a record at a time: the largest a TLS record holds.
constexpr size_t kPlainChunk = 16 << 10;
// The most capacity the per-thread output scratch keeps after a large write.
constexpr size_t kKeptScratch = 1 << 20;

}  // namespace

TLSLayer::TLSLayer(Loop& loop, std::unique_ptr<net::TLSEngine> engine, Layer* upper,
                   TLSOptions opts)
    : loop_(loop), engine_(std::move(engine)), upper_(upper), opts_(std::move(opts)) {}

// The timer is cancelled by OnClosed, before the owner lets the layer go (perhaps on another
// thread).
TLSLayer::~TLSLayer() = default;

void TLSLayer::OnStart(Stream& below) {
  const std::shared_ptr<TLSLayer> hold = shared_from_this();
  below_ = &below;
  if (opts_.handshakeTimeout.Nanoseconds() > 0) {
    std::weak_ptr<TLSLayer> weak = weak_from_this();
    timer_ =
        loop_.After(AddDuration(std::chrono::steady_clock::now(), opts_.handshakeTimeout), [weak] {
          auto s = weak.lock();
          if (!s) return;
          s->timer_ = 0;
          if (s->done_ || s->ended_ || s->below_ == nullptr) return;
          s->below_->Close(
              Errorf("tls: handshake not complete within %v", s->opts_.handshakeTimeout), false);
        });
  }
  // A client side speaks first; a server side has nothing to say yet.
  if (Error err = engine_->Handshake()) {
    upper_->OnStart(*this);
    fail(err);
    return;
  }
  flushOutput();
  if (ended_) return;
  upper_->OnStart(*this);
}

void TLSLayer::OnData(std::span<const char> bytes) {
  if (ended_ || !engine_) return;
  const std::shared_ptr<TLSLayer> hold = shared_from_this();
  try {
    onData(bytes);
  } catch (...) {
    broke();
  }
}

void TLSLayer::broke() {
  // Out of memory, or OpenSSL failing to allocate: this connection ends, the loop goes on.
  if (!ended_ && below_ != nullptr) {
    below_->Close(Errorf("tls: the connection failed: %s", CurrentExceptionText()), false);
  }
}

void TLSLayer::onData(std::span<const char> bytes) {
  if (opts_.received) {
    auto [k, err] = opts_.received(bytes);
    if (err) {
      below_->Close(err, false);
      return;
    }
    bytes = bytes.subspan(std::min(k, bytes.size()));
    if (bytes.empty()) return;
  }
  engine_->FeedCiphertext(bytes);
  if (!done_) {
    if (Error err = engine_->Handshake()) {
      fail(err);
      return;
    }
    flushOutput();
    if (ended_ || !engine_->HandshakeDone()) return;
    done_ = true;
    if (timer_ != 0) {
      loop_.Cancel(timer_);
      timer_ = 0;
    }
    if (!early_.empty()) {
      std::string early = std::move(early_);
      early_.clear();
      Write(early);
      if (ended_) return;
      owedWritable();
      if (ended_) return;
    }
  }
  drain();
}

void TLSLayer::drain() {
  thread_local std::unique_ptr<char[]> plain;
  if (!plain) plain.reset(new char[kPlainChunk]);
  while (reading_ && !ended_ && engine_) {
    auto [n, err] = engine_->ReadPlaintext(std::span<char>(plain.get(), kPlainChunk));
    flushOutput();
    if (ended_) return;
    if (err) {
      if (errors::Is(err, ErrEOF())) {
        // The peer's close_notify: its end, as a socket's end is.
        below_->Close(ErrEOF(), false);
      } else {
        fail(err);
      }
      return;
    }
    if (n == 0) return;
    upper_->OnData(std::span<const char>(plain.get(), n));
  }
}

void TLSLayer::OnWritable() { owedWritable(); }

void TLSLayer::owedWritable() {
  if (!owed_ || Buffered() > 0) return;
  owed_ = false;
  upper_->OnWritable();
}

void TLSLayer::OnClosed(const Error& cause) {
  const std::shared_ptr<TLSLayer> hold = shared_from_this();
  ended_ = true;
  below_ = nullptr;
  if (timer_ != 0) {
    loop_.Cancel(timer_);
    timer_ = 0;
  }
  std::string().swap(early_);
  upper_->OnClosed(cause);
}

void TLSLayer::Write(std::string_view bytes) {
  if (ended_ || bytes.empty() || !engine_) return;
  if (!done_) {
    early_.append(bytes);
    owed_ = true;
    return;
  }
  if (Error err = engine_->WritePlaintext(std::span<const char>(bytes.data(), bytes.size()))) {
    fail(err);
    return;
  }
  flushOutput();
  if (!ended_ && Buffered() > 0) owed_ = true;
}

size_t TLSLayer::Buffered() const {
  return (below_ != nullptr ? below_->Buffered() : 0) + early_.size();
}

void TLSLayer::SetReading(bool on) {
  if (ended_ || reading_ == on) return;
  reading_ = on;
  below_->SetReading(on);
  // Records the engine already holds are handed up from the loop, not from inside the caller.
  if (!on || !done_ || drainPosted_ || ended_) return;
  drainPosted_ = true;
  loop_.Post([weak = weak_from_this()] {
    if (auto s = weak.lock()) {
      s->drainPosted_ = false;
      try {
        s->drain();
      } catch (...) {
        s->broke();
      }
    }
  });
}

void TLSLayer::Close(const Error& cause, bool flush) {
  if (ended_ || below_ == nullptr) return;
  if (flush && done_ && engine_) {
    engine_->Shutdown();
    flushOutput();
    if (ended_) return;
  }
  below_->Close(cause, flush);
}

void TLSLayer::fail(const Error& err) {
  // What the engine queued is the alert that tells the peer why.
  flushOutput();
  if (!ended_ && below_ != nullptr) below_->Close(err, true);
}

void TLSLayer::flushOutput() {
  if (below_ == nullptr || !engine_ || engine_->PendingOutput() == 0) return;
  thread_local std::string out;
  out.clear();
  engine_->TakeOutput(out);
  below_->Write(out);
  if (out.capacity() > kKeptScratch) std::string().swap(out);
}

}  // namespace quelt::event
