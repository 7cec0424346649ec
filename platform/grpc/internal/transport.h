#pragma once

// The byte pump under one HTTP/2 connection, shared by the server and the client: TLS (memory
// BIOs) and an nghttp2 session over a net::Conn, driven either by a reader and a writer thread
// (Run: any Conn) or by an event loop over the Conn's lent socket (RunOnLoop: a layer on an
// event::Socket, no thread of its own).
//
// Lock discipline: mu() guards the TLS engine, the nghttp2 session and everything a subclass
// keeps about its streams. OpenSSL and nghttp2 are called only with mu() held, and nothing waits
// while holding it: the reader reads the Conn with no lock, then under the lock feeds TLS and
// nghttp2_session_mem_recv; the writer, under the lock, drains nghttp2_session_mem_send through
// TLS into one buffer (coalescing every queued frame into one write) and writes it with no lock.
// A peer that stops reading therefore blocks only the writer, until the write deadline closes
// the connection. On a loop the same steps run on the loop thread: bytes are fed as they arrive,
// and output is produced (only while the socket's buffer is below its write budget) when the
// socket drains or a WakeWriterLocked posts a flush; a stalled peer stalls only its own socket,
// which its write deadline closes.

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"
#include "platform/event/event.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::grpc::internal {

// "http2: the session has ended": the connection closed itself because the session had nothing
// left to do. Compare by identity.
const Error& ErrSessionDone();

// The allocator every nghttp2 session of this package is made with: malloc, except that the
// whole pages inside a large block are given back to the kernel as it is handed out (their
// contents are undefined anyway). nghttp2 makes each session a 16 KiB frame buffer of which the
// small frames of an idle connection touch only the first page; the rest becomes resident only
// when a large frame is written into it. Zeroed blocks of a page or more (its stream table) are
// likewise resident only once a stream is stored.
nghttp2_mem* SessionMemory();

class Transport : public std::enable_shared_from_this<Transport>, private event::Layer {
 public:
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the connection on the calling thread (as its reader; the writer gets a thread of its
  // own) until it ends: the peer closes, an I/O, TLS or protocol error, Close, or the session
  // has nothing left to do (after GOAWAY and the last stream). Then onClosedLocked runs once,
  // the Conn is closed and the writer joined. Call once. No exception leaves it or the writer:
  // one (no memory, no thread for the writer) ends this connection.
  void Run();

  // Runs the connection on the loop given at construction over fd, the socket the Conn lent
  // (net::socketLender), instead of Run: no thread of its own. When it ends, onClosedLocked and
  // afterClosedUnlocked run as with Run, the Conn is closed, the socket returned, and then onEnd
  // runs, on the loop thread. Call once, from any thread.
  void RunOnLoop(int fd, std::function<void()> onEnd);
  // The loop the connection runs on (constant); null for one run by Run.
  event::Loop* Loop() const { return loop_; }

  // Ends the connection from any thread without waiting: the Conn is closed, which ends the
  // reader and writer (onClosedLocked sees cause, unless the connection had ended before). Not
  // with mu() held.
  void Close(const Error& cause) QUELT_EXCLUDES(mu_);

  // The lock of this connection (see above).
  Mutex& mu() const QUELT_RETURN_CAPABILITY(mu_) { return mu_; }
  // Tells the writer that the session may have frames to send (on a loop: posts one flush,
  // however many wake-ups come before it runs). With mu() held.
  void WakeWriterLocked() QUELT_REQUIRES(mu_);
  // Runs fn soon after mu() is released, on the thread that released it inside this class (the
  // reader, the writer, Close). For work that must not run under the lock: cancelling a
  // context, starting a thread, waking a waiter. With mu() held.
  void DeferLocked(std::function<void()> fn) QUELT_REQUIRES(mu_);
  // Releases lock (on mu()), then runs what DeferLocked queued: for work done under the lock
  // from outside the reader and the writer.
  void RunDeferred(MutexLock& lock) QUELT_RELEASE(mu_) { runDeferred(lock); }
  // The reason the connection ended; null while it runs. With mu() held.
  const Error& ClosedErrLocked() const QUELT_REQUIRES(mu_) { return closedErr_; }
  bool ClosedLocked() const QUELT_REQUIRES(mu_) { return closed_; }

  const std::shared_ptr<net::Conn>& Conn() const { return conn_; }

 protected:
  // tls may be null (HTTP/2 in plain text). A write blocked for writeTimeout (at least half of
  // it) ends the connection. writerName names the writer thread.
  // loop: the loop RunOnLoop runs it on; null for Run.
  Transport(std::shared_ptr<net::Conn> conn, std::unique_ptr<net::TLSEngine> tls,
            Duration writeTimeout, std::string_view writerName, event::Loop* loop = nullptr);

  // Makes session_ (with this object as user data) and submits the first frames (SETTINGS).
  // Called once, with mu() held, before any I/O.
  virtual Error newSessionLocked() QUELT_REQUIRES(mu_) = 0;
  // After a batch of received bytes went through nghttp2 (mu() held), and then with the lock
  // released: where a subclass wakes or starts what the batch concerned.
  virtual void afterRecvLocked() QUELT_REQUIRES(mu_) {}
  virtual void afterRecvUnlocked() {}
  // Once, when the connection ends, with mu() held; then once with it released.
  virtual void onClosedLocked(const Error& cause) QUELT_REQUIRES(mu_) = 0;
  virtual void afterClosedUnlocked() {}
  // On a loop: once, on the loop thread, after the session was made and before any byte is read:
  // where a subclass arms its timers (on Loop()).
  virtual void onLoopStart() {}
  // Whether the TLS handshake is done (always true in plain text). With mu() held.
  bool handshakeDoneLocked() const QUELT_REQUIRES(mu_);

  // Created by newSessionLocked, deleted by the destructor. Guarded by mu().
  nghttp2_session* session_ QUELT_GUARDED_BY(mu_) = nullptr;

 private:
  void runReader();
  void writeLoop();
  // Releases lock, then runs what DeferLocked queued.
  void runDeferred(MutexLock& lock) QUELT_RELEASE(mu_);
  Error feedLocked(const char* data, size_t n) QUELT_REQUIRES(mu_);
  Error memRecvLocked(const uint8_t* data, size_t n) QUELT_REQUIRES(mu_);
  // Fills out with everything ready to send. With mu() held.
  Error produceLocked(std::string& out) QUELT_REQUIRES(mu_);
  bool writerHasWorkLocked() const QUELT_REQUIRES(mu_);
  void closeLocked(const Error& cause) QUELT_REQUIRES(mu_);

  // event::Layer, on the loop thread.
  void OnStart(event::Stream& below) override;
  void OnData(std::span<const char> bytes) override;
  void OnWritable() override { loopFlush(); }
  void OnClosed(const Error& cause) override;
  // Produces and writes what is ready while the socket's buffer is below its budget; ends the
  // socket (after its last bytes) once the connection has closed. On the loop thread.
  void loopFlush() QUELT_EXCLUDES(mu_);

  const std::shared_ptr<net::Conn> conn_;
  const Duration writeTimeout_;
  const std::string writerName_;
  bool afterClosedRan_ = false;  // the reader's only
  mutable Mutex mu_;
  std::condition_variable writeCv_;
  std::unique_ptr<net::TLSEngine> tls_ QUELT_GUARDED_BY(mu_);
  std::vector<std::function<void()>> deferred_ QUELT_GUARDED_BY(mu_);
  bool closed_ QUELT_GUARDED_BY(mu_) = false;
  Error closedErr_ QUELT_GUARDED_BY(mu_);
  Thread writer_;  // started by the reader under mu_, joined by it without

  // On a loop: constant; lender_ and onEnd_ are set by RunOnLoop before the loop starts it.
  event::Loop* const loop_;
  net::socketLender* lender_ = nullptr;
  std::function<void()> onEnd_;
  bool flushPosted_ QUELT_GUARDED_BY(mu_) = false;
  // The loop thread's only.
  event::Stream* below_ = nullptr;
  std::shared_ptr<Transport> running_;  // keeps the connection alive while the socket runs
};

}  // namespace quelt::grpc::internal
