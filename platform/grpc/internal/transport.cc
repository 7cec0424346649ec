#include "platform/grpc/internal/transport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"

namespace quelt::grpc::internal {
namespace {

constexpr size_t kReadBufferSize = 64 << 10;
// Output gathered in one pass of the writer before it goes out.
constexpr size_t kMaxWriteBatch = 1 << 20;
// How long the last bytes (GOAWAY, an alert, close_notify) may take once the connection ends.
constexpr Duration kFinalWriteTimeout = kSecond;

// Large blocks of a session (see SessionMemory) are whole pages, aligned, given back to the
// kernel as they are handed out: discarded pages of the private anonymous memory malloc hands out
// cost nothing until written, and read back as zeros. Zeroed blocks from a page on (the session's
// stream table), other blocks from kDiscardFrom on (its frame buffer).
constexpr size_t kDiscardFrom = 16 << 10;

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Null when there is no memory. zero: the block must read as zeros.
void* discardedBlock(size_t size, bool zero) {
  const size_t page = pageSize();
  const size_t rounded = (size + page - 1) & ~(page - 1);
  void* p = std::aligned_alloc(page, rounded);
  if (p == nullptr) return nullptr;
  if (madvise(p, rounded, MADV_DONTNEED) != 0 && zero) std::memset(p, 0, rounded);
  return p;
}

void* sessionMalloc(size_t size, void*) {
  if (size >= kDiscardFrom) return discardedBlock(size, false);
  return std::malloc(size);
}
void sessionFree(void* p, void*) { std::free(p); }
void* sessionCalloc(size_t n, size_t size, void*) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  if (n * size >= pageSize()) return discardedBlock(n * size, true);
  return std::calloc(n, size);
}
// nghttp2 makes its buffers by growing nothing: realloc(nullptr, size).
void* sessionRealloc(void* p, size_t size, void* user) {
  if (p == nullptr) return sessionMalloc(size, user);
  return std::realloc(p, size);
}

}  // namespace

nghttp2_mem* SessionMemory() {
  static nghttp2_mem mem{nullptr, sessionMalloc, sessionFree, sessionCalloc, sessionRealloc};
  return &mem;
}

const Error& ErrSessionDone() {
  static const Error* err = new Error(errors::New("http2: the session has ended"));
  return *err;
}

Transport::Transport(std::shared_ptr<net::Conn> conn, std::unique_ptr<net::TLSEngine> tls,
                     Duration writeTimeout, std::string_view writerName, event::Loop* loop)
    : conn_(std::move(conn)),
      writeTimeout_(writeTimeout),
      writerName_(writerName),
      tls_(std::move(tls)),
      loop_(loop) {}

Transport::~Transport() {
  if (session_) nghttp2_session_del(session_);
}

void Transport::DeferLocked(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

// The analysis cannot follow a scoped lock released through a reference: the declaration says
// what it does.
void Transport::runDeferred(MutexLock& lock) QUELT_NO_THREAD_SAFETY_ANALYSIS {
  if (deferred_.empty()) {
    lock.Unlock();
    return;
  }
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  lock.Unlock();
  for (auto& fn : work) fn();
}

bool Transport::handshakeDoneLocked() const { return !tls_ || tls_->HandshakeDone(); }

void Transport::Run() {
  const std::shared_ptr<Transport> self = shared_from_this();
  try {
    runReader();
  } catch (...) {
    // Out of memory or no thread for the writer: this connection ends, the process goes on.
    const Error err = quelt::Errorf("http2: the connection failed: %s", CurrentExceptionText());
    try {
      Close(err);
      if (!afterClosedRan_) {
        afterClosedRan_ = true;
        afterClosedUnlocked();
      }
      if (writer_.Joinable()) writer_.Join();
    } catch (...) {
      (void)conn_->Close();
      if (writer_.Joinable()) writer_.Join();
    }
  }
}

void Transport::runReader() {
  MutexLock lock(mu_);
  if (Error err = newSessionLocked()) {
    closeLocked(err);
  } else if (tls_) {
    // A client side speaks first; for a server side this does nothing yet.
    if (Error herr = tls_->Handshake()) closeLocked(herr);
  }
  writer_ = Thread(writerName_, [this] {
    try {
      writeLoop();
    } catch (...) {
      Close(quelt::Errorf("http2: the connection failed: %s", CurrentExceptionText()));
    }
  });
  writeCv_.notify_one();
  runDeferred(lock);

  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  // An I/O error leaves nothing worth sending: the connection closes at once. After a protocol
  // or TLS error the writer first sends what the engine queued (an alert).
  bool closeNow = false;
  for (;;) {
    auto [n, rerr] = conn_->Read(std::span<char>(buf.get(), kReadBufferSize));
    lock.Lock();
    if (closed_) {
      closeNow = true;
      break;
    }
    if (n > 0) {
      if (Error err = feedLocked(buf.get(), n)) {
        closeLocked(err);
        break;
      }
    }
    if (rerr) {
      closeLocked(rerr);
      closeNow = true;
      break;
    }
    afterRecvLocked();
    if (writerHasWorkLocked()) writeCv_.notify_one();
    runDeferred(lock);
    afterRecvUnlocked();
  }
  runDeferred(lock);
  if (closeNow) {
    (void)conn_->Close();
  } else {
    (void)conn_->SetWriteDeadline(AddDuration(RealClock().SteadyNow(), kFinalWriteTimeout));
  }
  afterClosedRan_ = true;
  afterClosedUnlocked();
  writer_.Join();
  (void)conn_->Close();
}

void Transport::Close(const Error& cause) {
  MutexLock lock(mu_);
  closeLocked(cause);
  runDeferred(lock);
  (void)conn_->Close();
}

void Transport::closeLocked(const Error& cause) {
  if (closed_) return;
  closed_ = true;
  closedErr_ = cause;
  onClosedLocked(cause);
  WakeWriterLocked();
}

void Transport::WakeWriterLocked() {
  if (loop_ == nullptr) {
    writeCv_.notify_one();
    return;
  }
  if (flushPosted_) return;
  flushPosted_ = true;
  loop_->Post([self = shared_from_this()] { self->loopFlush(); });
}

void Transport::RunOnLoop(int fd, std::function<void()> onEnd) {
  lender_ = dynamic_cast<net::socketLender*>(conn_.get());
  onEnd_ = std::move(onEnd);
  loop_->AddLoad(1);
  loop_->Post([self = shared_from_this(), fd] {
    self->running_ = self;
    event::SocketOptions so;
    so.writeTimeout = self->writeTimeout_;
    so.finalWriteTimeout = std::min(self->writeTimeout_, kFinalWriteTimeout);
    so.readChunk = kReadBufferSize;
    event::Socket::Start(*self->loop_, fd, self.get(), so, [self] {
      if (self->lender_) self->lender_->ReturnSocket();
    });
  });
}

void Transport::OnStart(event::Stream& below) {
  const std::shared_ptr<Transport> hold = shared_from_this();
  below_ = &below;
  {
    MutexLock lock(mu_);
    if (Error err = newSessionLocked()) {
      closeLocked(err);
    } else if (tls_) {
      if (Error herr = tls_->Handshake()) closeLocked(herr);
    }
    runDeferred(lock);
  }
  try {
    onLoopStart();
  } catch (...) {
    Close(quelt::Errorf("http2: the connection failed: %s", CurrentExceptionText()));
  }
  loopFlush();
}

void Transport::OnData(std::span<const char> bytes) {
  // The socket's end may drop the last other reference while this runs.
  const std::shared_ptr<Transport> hold = shared_from_this();
  try {
    if (lender_) {
      auto [k, err] = lender_->Received(bytes);
      if (err) {
        MutexLock lock(mu_);
        closeLocked(err);
        runDeferred(lock);
        if (below_) below_->Close(err, false);
        return;
      }
      bytes = bytes.subspan(std::min(k, bytes.size()));
      if (bytes.empty()) return;
    }
    MutexLock lock(mu_);
    if (closed_) return;
    if (Error err = feedLocked(bytes.data(), bytes.size())) {
      closeLocked(err);
      runDeferred(lock);
    } else {
      afterRecvLocked();
      runDeferred(lock);
      afterRecvUnlocked();
    }
  } catch (...) {
    Close(quelt::Errorf("http2: the connection failed: %s", CurrentExceptionText()));
  }
  loopFlush();
}

void Transport::loopFlush() {
  const std::shared_ptr<Transport> hold = shared_from_this();
  for (;;) {
    MutexLock lock(mu_);
    flushPosted_ = false;
    if (below_ == nullptr) {
      runDeferred(lock);
      return;
    }
    // Produce only while the socket is below its budget: the rest stays in nghttp2 (and the
    // handlers' queues) until the peer takes what was written.
    if (below_->Buffered() >= kMaxWriteBatch) {
      runDeferred(lock);
      return;
    }
    // The socket copies what it is given: one scratch buffer per loop thread.
    thread_local std::string out;
    out.clear();
    try {
      if (Error err = produceLocked(out)) closeLocked(err);
      if (!closed_ && out.empty() && session_ && handshakeDoneLocked() &&
          !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // Nothing more to receive or send (GOAWAY was exchanged and the last stream ended).
        if (tls_) {
          tls_->Shutdown();
          tls_->TakeOutput(out);
        }
        closeLocked(ErrSessionDone());
      }
    } catch (...) {
      closeLocked(quelt::Errorf("http2: the connection failed: %s", CurrentExceptionText()));
    }
    const bool finishing = closed_;
    const Error cause = closedErr_;
    runDeferred(lock);
    if (!out.empty()) below_->Write(out);
    if (below_ == nullptr) return;
    if (finishing) {
      below_->Close(cause, true);
      return;
    }
    // Everything went out at once: there may be more to produce.
    if (out.empty() || below_->Buffered() > 0) return;
  }
}

void Transport::OnClosed(const Error& cause) {
  below_ = nullptr;
  std::shared_ptr<Transport> self = std::move(running_);
  try {
    MutexLock lock(mu_);
    closeLocked(cause);
    runDeferred(lock);
    if (!afterClosedRan_) {
      afterClosedRan_ = true;
      afterClosedUnlocked();
    }
  } catch (...) {
    // Out of memory while ending: the connection still ends.
  }
  (void)conn_->Close();
  loop_->AddLoad(-1);
  if (onEnd_) {
    auto done = std::move(onEnd_);
    done();
  }
}

Error Transport::feedLocked(const char* data, size_t n) {
  if (!tls_) return memRecvLocked(reinterpret_cast<const uint8_t*>(data), n);
  tls_->FeedCiphertext(std::span<const char>(data, n));
  if (!tls_->HandshakeDone()) {
    if (Error err = tls_->Handshake()) return err;
    if (!tls_->HandshakeDone()) {
      if (tls_->PendingOutput() > 0) WakeWriterLocked();
      return {};
    }
    if (tls_->NegotiatedProtocol() != "h2") return errors::New("tls: no application protocol");
    WakeWriterLocked();
  }
  // nghttp2 takes what it is given at once, so one buffer per thread serves every connection
  // the thread drives (all of a loop's): idle connections hold none.
  thread_local std::unique_ptr<char[]> plainIn;
  if (!plainIn) plainIn.reset(new char[kReadBufferSize]);
  for (;;) {
    auto [k, err] = tls_->ReadPlaintext(std::span<char>(plainIn.get(), kReadBufferSize));
    if (err) return err;
    if (k == 0) return {};
    if (Error rerr = memRecvLocked(reinterpret_cast<const uint8_t*>(plainIn.get()), k)) {
      return rerr;
    }
  }
}

Error Transport::memRecvLocked(const uint8_t* data, size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) return quelt::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
  return {};
}

bool Transport::writerHasWorkLocked() const {
  if (tls_ && tls_->PendingOutput() > 0) return true;
  if (!session_ || !handshakeDoneLocked()) return false;
  return nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_);
}

Error Transport::produceLocked(std::string& out) {
  if (session_ && handshakeDoneLocked() && !closed_) {
    // Gathered per thread, not per connection: TLS (or out) takes it before the lock goes.
    thread_local std::string plain;
    plain.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return quelt::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      plain.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (plain.size() >= kMaxWriteBatch) break;
    }
    if (tls_) {
      if (!plain.empty()) {
        if (Error err = tls_->WritePlaintext(plain)) return err;
      }
    } else {
      out.append(plain);
    }
    if (plain.capacity() > kMaxWriteBatch * 2) std::string().swap(plain);
  }
  if (tls_) tls_->TakeOutput(out);
  return {};
}

void Transport::writeLoop() {
  std::string out;
  MutexLock lock(mu_);
  // After a pass that produced nothing, wait for the next notification rather than trusting
  // want_write again (it may stay set while nothing can be sent).
  bool idle = false;
  bool deadlineSet = false;
  SteadyTime deadlineSetAt;
  for (;;) {
    while (!closed_ && (idle || !writerHasWorkLocked())) {
      writeCv_.wait(lock.native());
      idle = false;
    }
    out.clear();
    if (Error err = produceLocked(out)) closeLocked(err);
    const bool finishing = closed_;
    if (!finishing && out.empty() && session_ && handshakeDoneLocked() &&
        !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // Nothing more to receive or send (GOAWAY was exchanged and the last stream ended).
      if (tls_) {
        tls_->Shutdown();
        tls_->TakeOutput(out);
      }
      closeLocked(ErrSessionDone());
      runDeferred(lock);
      if (!out.empty()) {
        (void)conn_->SetWriteDeadline(AddDuration(RealClock().SteadyNow(), kFinalWriteTimeout));
        (void)conn_->Write(out);
      }
      break;
    }
    if (out.empty()) {
      if (finishing) {
        runDeferred(lock);
        break;
      }
      idle = true;
      continue;
    }
    runDeferred(lock);
    // The deadline moves only every half time-out, not for each write: setting it costs the
    // connection a lock and may wake the reader. So a write gets between half and all of
    // writeTimeout_.
    const SteadyTime now = RealClock().SteadyNow();
    if (finishing) {
      (void)conn_->SetWriteDeadline(AddDuration(now, std::min(writeTimeout_, kFinalWriteTimeout)));
    } else if (!deadlineSet || SubSteady(now, deadlineSetAt) * 2 > writeTimeout_) {
      (void)conn_->SetWriteDeadline(AddDuration(now, writeTimeout_));
      deadlineSet = true;
      deadlineSetAt = now;
    }
    auto [n, err] = conn_->Write(out);
    if (finishing) break;
    lock.Lock();
    if (err) {
      closeLocked(err);
      runDeferred(lock);
      break;
    }
  }
  (void)conn_->Close();
}

}  // namespace quelt::grpc::internal
