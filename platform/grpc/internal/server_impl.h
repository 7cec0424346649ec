#pragma once

// The server's private parts: the state one Server shares with its connections (ServerCore),
// one HTTP/2 connection (ServerTransport) and one call (ServerCall).
//
// Lock order: a ServerCore's mutex may be held while a connection's is taken, never the other
// way round. The call budget's mutex is a leaf: taken under a connection's lock, it takes none.
// A call's mutable state is guarded by its connection's mutex. The annotations say so where the
// analysis can follow; a call's fields and a connection's budget counts are reached through
// other objects (the call's connection is the one whose lock is held), which it cannot, so
// those say it in words.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/thread_annotations.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/internal/transport.h"
#include "platform/grpc/internal/wire.h"
#include "platform/grpc/server.h"

namespace quelt::grpc::internal {

class ServerTransport;
class ServerCall;

struct MethodEntry {
  std::string fullMethod;
  bool unary = false;
  NewMessageFunc newRequest;  // unary only
  UnaryHandler unaryHandler;
  StreamHandler streamHandler;
  bool clientStreams = false;
  bool serverStreams = false;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(serverOptions opts);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  const serverOptions& Options() const { return opts_; }
  // A connection finished its handshake and preface (see sweep). Any thread.
  void NoteHandshake() { handshakes_.fetch_add(1, std::memory_order_relaxed); }

  void Register(MethodEntry entry);
  // The method at path, or null with the status error that refuses the call (Unimplemented).
  const MethodEntry* FindMethod(std::string_view path, Status* refusal) const;

  Result<std::unique_ptr<MessageLite>> CallUnary(const quelt::Context& ctx, const MessageLite& req,
                                                 const UnaryServerInfo& info,
                                                 const UnaryHandler& handler) const;
  Error CallStream(ServerStream& stream, const StreamServerInfo& info,
                   const StreamHandler& handler) const;

  // Runs call on a thread of its own; when no thread can be had, ends it RESOURCE_EXHAUSTED.
  // Not with a connection's lock held.
  void StartCall(std::shared_ptr<ServerCall> call);

  // Takes a slot of the call budget for call, or gives the refusal. With its connection's lock.
  // The budget is shared fairly: a connection's share is maxCalls over the connections holding
  // calls (counting call's, at least 1). When the budget is full, a call on a connection below
  // its share takes a slot back from the connection furthest above its share (that connection
  // ends one of its calls RESOURCE_EXHAUSTED, after call's lock is released); a call on a
  // connection at or above its share is refused, as is one on a connection holding at least as
  // many calls as are free. Slots promised back count as free until their calls have ended, so
  // at most maxCalls slots are held besides those, and at most maxCalls are being given back.
  bool AdmitCallLocked(ServerCall& call, Status* refusal) QUELT_EXCLUDES(budgetMu_);
  // Gives back the slot of an admitted call, once. With or without its connection's lock.
  void ReleaseCall(ServerCall& call) QUELT_EXCLUDES(budgetMu_);

  // The counters (relaxed atomics, written from any thread).
  struct Counters {
    std::atomic<uint64_t> closedIdle{0};
    std::atomic<uint64_t> closedHandshake{0};
    std::atomic<uint64_t> closedKeepalive{0};
    std::atomic<uint64_t> closedResets{0};
    std::atomic<uint64_t> callsStarted{0};
    std::atomic<uint64_t> refusedMaxCalls{0};
    std::atomic<uint64_t> refusedMaxStreams{0};
    std::atomic<uint64_t> refusedThread{0};
    std::atomic<uint64_t> refusedMemory{0};
    std::atomic<uint64_t> shed{0};
    std::array<std::atomic<uint64_t>, 17> byCode{};
  };
  Counters& Count() { return counters_; }
  ServerStats Stats() QUELT_EXCLUDES(mu_, budgetMu_);
  // Logs one line through the error log (nothing without one).
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    if (opts_.errorLog) opts_.errorLog(quelt::Sprintf(format, args...));
  }
  // Client text made safe for a log line (serverOptions::escape).
  std::string EscapeClient(std::string_view s) const {
    return opts_.escape ? opts_.escape(s) : std::string(s);
  }

  Error Serve(std::shared_ptr<net::Listener> lis);
  void GracefulStop();
  void Stop();

 private:
  friend class ServerTransport;  // the budget's lock, for ShedCall

  // Marks the server stopped, closes the listeners, ends every connection with end and waits
  // until no connection or call is left.
  void stopWith(const std::function<void(ServerTransport&)>& end);
  void handleConn(std::shared_ptr<net::Conn> conn);
  // The connections' timers: one callback on the clock's thread every sweepPeriod_ checks the
  // idle, keepalive and call-idle time-outs of every connection. With mu_ held.
  void armSweepLocked() QUELT_REQUIRES(mu_);
  void sweep() QUELT_EXCLUDES(mu_);
  void callDone() QUELT_EXCLUDES(mu_);
  void connDone(const std::shared_ptr<ServerTransport>& t);
  Result<std::unique_ptr<MessageLite>> callUnaryFrom(size_t i, const quelt::Context& ctx,
                                                     const MessageLite& req,
                                                     const UnaryServerInfo& info,
                                                     const UnaryHandler& handler) const;
  Error callStreamFrom(size_t i, ServerStream& stream, const StreamServerInfo& info,
                       const StreamHandler& handler) const;

  const serverOptions opts_;
  // Written before serving starts (Register panics after), read without the lock after.
  std::unordered_map<std::string, MethodEntry> methods_;
  std::unordered_set<std::string> services_;

  Mutex mu_;
  std::condition_variable cv_;  // a connection or call ended, or the server stopped
  bool serving_ QUELT_GUARDED_BY(mu_) = false;
  bool stopped_ QUELT_GUARDED_BY(mu_) = false;
  std::unordered_set<std::shared_ptr<net::Listener>> listeners_ QUELT_GUARDED_BY(mu_);
  std::unordered_set<std::shared_ptr<ServerTransport>> conns_ QUELT_GUARDED_BY(mu_);
  size_t activeCalls_ QUELT_GUARDED_BY(mu_) = 0;
  // Connections that finished their handshake and preface (any thread), and the sweep's view of
  // it when it last gave the allocator's free pages back.
  std::atomic<uint64_t> handshakes_{0};
  uint64_t trimmedHandshakes_ = 0;
  SteadyTime trimmedAt_;
  bool sweepArmed_ QUELT_GUARDED_BY(mu_) = false;
  // Armed under mu_; stopped without it once stopped_ is set (nothing arms it after).
  CallbackRegistration sweepReg_;
  const Duration sweepPeriod_;

  // Picks the connection, other than t, furthest above share, or null. With budgetMu_ held.
  ServerTransport* pickVictimLocked(const ServerTransport& t, uint32_t share) const
      QUELT_REQUIRES(budgetMu_);

  Mutex budgetMu_;
  // The slots held (those being given back included), the slots promised back and not yet
  // given, the connections holding at least one slot.
  uint32_t callsHeld_ QUELT_GUARDED_BY(budgetMu_) = 0;
  uint32_t shedding_ QUELT_GUARDED_BY(budgetMu_) = 0;
  std::unordered_set<ServerTransport*> holders_ QUELT_GUARDED_BY(budgetMu_);

  Counters counters_;
};

// One accepted connection: nghttp2's server session and the calls on it.
class ServerTransport final : public Transport {
 public:
  // On loop when not null (RunOnLoop), else Run on threads of its own.
  ServerTransport(std::shared_ptr<ServerCore> core, std::shared_ptr<net::Conn> conn,
                  std::unique_ptr<net::TLSEngine> tls, event::Loop* loop = nullptr);
  ~ServerTransport() override;

  // Sends GOAWAY: calls already received run to their end, later ones are refused, and the
  // connection closes after the last. A connection that has not finished its handshake and
  // preface is closed at once.
  void Drain() QUELT_EXCLUDES(mu());
  // Checks the connection's time-outs at now (the server's sweep): GOAWAY and close after
  // idleTimeout without calls, a PING after keepaliveInterval without input and close when
  // nothing answers it, DEADLINE_EXCEEDED for calls idle for callIdleTimeout.
  void Sweep(SteadyTime now) QUELT_EXCLUDES(mu());
  // The bytes this connection holds (see serverOptions::maxConnectionMemory).
  MemoryBudget& Memory() { return memory_; }
  // Gives back a slot of the call budget this connection owes (see ServerCore::AdmitCallLocked):
  // ends one of its calls, one whose thread has not started or else the newest, with
  // RESOURCE_EXHAUSTED. Nothing when the slot was given back meanwhile. Not with its lock held.
  void ShedCall() QUELT_EXCLUDES(mu());
  // Whether the connection runs on a loop (and checks its time-outs there). Constant once it
  // started.
  bool OnLoop() const { return Loop() != nullptr; }

 protected:
  Error newSessionLocked() QUELT_REQUIRES(mu()) override;
  void afterRecvLocked() QUELT_REQUIRES(mu()) override {
    ++batch_;
    // On a loop the sweep may come long after the input: it takes the moment from here.
    if (OnLoop()) lastRecvAt_ = RealClock().SteadyNow();
  }
  void onClosedLocked(const Error& cause) QUELT_REQUIRES(mu()) override;
  void afterClosedUnlocked() override;
  void onLoopStart() override;

 private:
  friend class ServerCall;
  friend class ServerCore;
  struct callbacks;

  std::shared_ptr<ServerTransport> self() {
    return std::static_pointer_cast<ServerTransport>(shared_from_this());
  }
  // Checks the request headers and starts the call, or answers it with an error at once.
  void beginCallLocked(ServerCall& call) QUELT_REQUIRES(mu());
  // A trailers-only response ending the call with st.
  void abortLocked(ServerCall& call, int httpStatus, const Status& st) QUELT_REQUIRES(mu());
  // Ends an admitted call with st at once, whether or not its handler runs: the status goes
  // out, the handler (if any) sees its stream ended and its context cancelled, and what the
  // call had received is dropped.
  void endCallLocked(ServerCall& call, const Status& st) QUELT_REQUIRES(mu());
  void wakeReceiverLocked(ServerCall& call) QUELT_REQUIRES(mu());
  // Starts the thread of an admitted call, once (its first DATA bytes or half-close came).
  void startThreadLocked(ServerCall& call) QUELT_REQUIRES(mu());
  // A stream was opened or closed: reports idle on the 0<->1 transitions of the call count.
  void callCountChangedLocked(bool opened) QUELT_REQUIRES(mu());
  // A stream the client reset before its call had a status, or a call that ended: closes the
  // connection (GOAWAY ENHANCE_YOUR_CALM) once resets outrun the calls.
  void countResetLocked() QUELT_REQUIRES(mu());
  void countCompletedLocked() QUELT_REQUIRES(mu());
  // GOAWAY with code, then the connection closes once it went out; counted and logged by why.
  void terminateLocked(uint32_t code, std::atomic<uint64_t>& counter, const std::string& why)
      QUELT_REQUIRES(mu());
  std::string peer() const;
  // On a loop: the connection's timers (the handshake's, then a sweep every sweep period).
  void handshakeExpired() QUELT_EXCLUDES(mu());
  void armLoopSweep(SteadyTime from) QUELT_EXCLUDES(mu());
  void armLoopSweepLocked(SteadyTime from) QUELT_REQUIRES(mu());
  // When the next sweep of a loop connection is due: a sweep period away while it has calls (or
  // a ping out, or has not finished its preface), else at its next idle or keepalive deadline.
  // With mu() held.
  SteadyTime nextSweepLocked(SteadyTime now) const QUELT_REQUIRES(mu());
  // Logs one line once the lock is released (formatted now). With mu() held.
  template <class... Args>
  void logLocked(std::string_view format, const Args&... args) QUELT_REQUIRES(mu()) {
    if (!core_->Options().errorLog) return;
    DeferLocked([core = core_, line = quelt::Sprintf(format, args...)] { core->Logf("%s", line); });
  }

  const std::shared_ptr<ServerCore> core_;
  std::unordered_map<int32_t, std::shared_ptr<ServerCall>> calls_ QUELT_GUARDED_BY(mu());
  bool prefaceSeen_ QUELT_GUARDED_BY(mu()) = false;
  bool draining_ QUELT_GUARDED_BY(mu()) = false;
  bool terminating_ QUELT_GUARDED_BY(mu()) = false;
  // Counts the reader's batches, so that a call is woken once per batch.
  uint64_t batch_ QUELT_GUARDED_BY(mu()) = 1;
  Error closeCause_ QUELT_GUARDED_BY(mu());
  // Guarded by the core's budgetMu_: the admitted calls holding a slot, how many of those slots
  // are promised back, and how many of the promised have no call picked to end yet.
  uint32_t budgetCalls_ = 0;
  uint32_t shedding_ = 0;
  uint32_t shedOwed_ = 0;
  // Streams reset by the client before their call had a status, and calls that ended with one.
  uint64_t resets_ QUELT_GUARDED_BY(mu()) = 0;
  uint64_t completed_ QUELT_GUARDED_BY(mu()) = 0;
  // The sweep's view: the batch it saw last and when it changed, the PING in flight, since when
  // the connection has had no calls.
  uint64_t sweptBatch_ QUELT_GUARDED_BY(mu()) = 0;
  SteadyTime lastInput_ QUELT_GUARDED_BY(mu());
  bool pingSent_ QUELT_GUARDED_BY(mu()) = false;
  SteadyTime pingAt_ QUELT_GUARDED_BY(mu());
  SteadyTime idleSince_ QUELT_GUARDED_BY(mu());
  // On a loop: when the last input batch came (guarded by mu()), and the sweep timer armed and
  // when it is due (the loop thread's).
  SteadyTime lastRecvAt_ QUELT_GUARDED_BY(mu());
  event::Loop::TimerID sweepTimer_ = 0;
  SteadyTime sweepDue_;
  MemoryBudget memory_;
};

// One call: the ServerStream its handler uses, and what the connection keeps about the stream.
class ServerCall final : public ServerStream, public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(std::shared_ptr<ServerTransport> t, int32_t streamId);
  ~ServerCall() override;

  quelt::Context Context() const override { return ctx_; }
  Error RecvMsg(MessageLite* m) override;
  Error RecvMsgBytes(const std::function<Error(std::string_view)>& use) override;
  bool MessageReady() const override { return rbuf_.HasMessage(); }
  Error SendMsg(const MessageLite& m) override;
  const std::string& Method() const override { return path_; }
  const grpc::Metadata& RequestMetadata() const override { return md_; }

  // The handler through the interceptors, then the status; on the call's own thread. An
  // exception out of the handler fails the call (RESOURCE_EXHAUSTED for std::bad_alloc,
  // INTERNAL otherwise) and is logged.
  void Run();
  // Ends a call whose thread could not be started with st.
  void FailStart(const Status& st);

 private:
  friend class ServerTransport;
  friend class ServerCore;
  friend struct ServerTransport::callbacks;

  Error runHandler();
  // The status error for a call whose context ended or whose stream was reset.
  Error endedErr() const;
  // Waits for the next whole message and hands its prefix and payload to take.
  Error recvNext(const std::function<Error(const MessagePrefix&, std::span<const char>)>& take);
  // endedErr after releasing lock and cancelling the call's context.
  Error endedLocked(MutexLock& lock) QUELT_RELEASE(t_->mu());
  void finish(const Status& st) QUELT_EXCLUDES(t_->mu());
  // Decides the status st and sends it (after the queued output). With the connection's lock.
  void finishLocked(const Status& st) QUELT_REQUIRES(t_->mu());
  // Submits the response headers with the data source that drains out_. With the lock held.
  void submitHeadersLocked() QUELT_REQUIRES(t_->mu());
  size_t pendingOutLocked() const { return out_.size() - outPos_; }

  const std::shared_ptr<ServerTransport> t_;
  const int32_t id_;

  // Written by the connection's reader while the request headers arrive, then constant once the
  // call has started.
  std::string path_;
  std::string httpMethod_;
  std::string contentType_;
  std::string timeout_;
  std::string encoding_;
  std::string acceptEncoding_;
  grpc::Metadata md_;
  size_t headerBytes_ = 0;
  const MethodEntry* method_ = nullptr;
  std::shared_ptr<Compressor> recvCompressor_;
  std::shared_ptr<Compressor> sendCompressor_;
  std::string sendEncoding_;
  quelt::Context ctx_;
  CancelFunc cancel_;
  size_t maxRecv_ = kDefaultMaxRecvMsgSize;
  std::string recvScratch_;  // decompressed bytes for RecvMsgBytes, reused

  // The handler's thread only.
  MessageBuffer rbuf_;

  // Guarded by the connection's mutex.
  std::condition_variable recvCv_;  // bytes arrived, the client half-closed, or the call ended
  std::condition_variable sendCv_;  // queued output went out, or the call ended
  std::string incoming_;            // received framed bytes the handler has not taken
  bool started_ = false;            // admitted: the call takes its bytes and holds a budget slot
  bool threadStarted_ = false;      // its handler thread was started (or asked for)
  bool budgeted_ = false;           // holds a budget slot; guarded by the core's budgetMu_
  bool shed_ = false;               // picked to give its slot back; guarded by budgetMu_ too
  // Received bytes of this call charged to the connection's memory and not given back yet
  // (added by the reader, taken off by the handler as messages complete).
  std::atomic<size_t> held_{0};
  uint64_t recvBatch_ = 0;   // the batch that last brought it bytes or the half-close
  uint64_t sweptBatch_ = 0;  // the sweep's view of recvBatch_, and since when
  SteadyTime idleSince_;
  bool swept_ = false;
  bool halfClosed_ = false;    // the client sent END_STREAM
  bool reset_ = false;         // the stream ended under a running handler
  bool streamClosed_ = false;  // nghttp2 closed the stream
  bool recvWaiting_ = false;
  bool sendWaiting_ = false;
  uint64_t wakeBatch_ = 0;  // the batch in which a wake-up was last queued
  std::string out_;         // framed response bytes from outPos_ on not yet taken by nghttp2
  size_t outPos_ = 0;
  bool headersSent_ = false;
  bool dataDeferred_ = false;  // the data source returned NGHTTP2_ERR_DEFERRED
  bool finished_ = false;      // the status is decided
  Status status_;
};

}  // namespace quelt::grpc::internal
