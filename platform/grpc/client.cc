/*
 * Keeps one client connection to a gRPC target alive and runs calls over it. Dial applies the
 * options, builds the interceptor chains and starts a connector thread, which dials, waits for the
 * transport to become ready and backs off after failures. A call passes through its chain to
 * newStream, which takes the current transport from transportFor, waiting if one is being made,
 * and opens a stream on it. Callers, the connector and the transports' reader threads meet in
 * state guarded by one mutex and wake each other through one condition variable. Close stops the
 * connector, which then closes and joins what is left.
 */
#include "platform/grpc/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/internal/client_impl.h"
#include "platform/grpc/internal/wire.h"
#include "platform/grpc/status.h"
#include "platform/net/tls.h"

namespace quelt::grpc {

using internal::CallStream;
using internal::ClientTransport;
using internal::ContextStatus;
using internal::ErrTransportGone;

namespace {

constexpr std::string_view kLibraryUserAgent = "quelt-grpc/1.0";

// The host of a target: "host:port", "[v6]:port", "[v6]", or a bare host.
std::string hostOf(const std::string& target) {
  auto [hp, err] = net::SplitHostPort(target);
  if (!err) return hp.first;
  // A bracketed address without a port: "[::1]" has 5 characters, so substr(1, 3) gives "::1". The
  // size test comes first because front() on an empty string is undefined.
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    return target.substr(1, target.size() - 2);
  }
  return target;
}

// The delay before retry number retries (0: the first failure), as gRPC's connection back-off
// computes it.
Duration backoffDelay(const BackoffConfig& cfg, int retries) {
  // The first delay is the base delay as it stands, without jitter.
  if (retries == 0) return cfg.baseDelay;
  double delay = static_cast<double>(cfg.baseDelay.Nanoseconds());
  const double max = static_cast<double>(cfg.maxDelay.Nanoseconds());
  // Stops growing once past the maximum, so a long run of failures neither loops for long nor
  // overflows. With a base of 1s, a multiplier of 1.6 and 2 retries the delay is 2.56s.
  while (delay < max && retries > 0) {
    delay *= cfg.multiplier;
    --retries;
  }
  delay = std::min(delay, max);
  // One generator per thread, so drawing a number needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  // Jitter is applied after the cap, so the result may exceed maxDelay: 2.56s with a jitter of 0.2
  // lands between 2.048s and 3.072s, and a delay capped at 120s may become 144s.
  delay *= 1 + cfg.jitter * spread(rng);
  // A jitter above 1 could turn the delay negative; that counts as no delay.
  return Duration(delay < 0 ? 0 : static_cast<int64_t>(delay));
}

}  // namespace

const Error& ErrClientConnClosing() {
  // Allocated once and not deleted, so the reference stays valid for threads still running while
  // the process exits.
  static const Error* err =
      new Error(NewStatusError(Code::Canceled, "grpc: the client connection is closing"));
  return *err;
}

std::string StateName(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::kIdle:
      return "IDLE";
    case ConnectivityState::kConnecting:
      return "CONNECTING";
    case ConnectivityState::kReady:
      return "READY";
    case ConnectivityState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown:
      return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

// A call option is a function that newStream runs on the call's CallInfo. The name is copied, not
// moved, into it because a default option runs again for each call.
CallOption UseCompressor(std::string name) {
  return [name = std::move(name)](CallInfo& ci) { ci.compressor = name; };
}
CallOption MaxCallRecvMsgSize(size_t bytes) {
  return [bytes](CallInfo& ci) { ci.maxReceiveMessageSize = bytes; };
}

// Adds to what earlier options gave instead of replacing it: default metadata and the call's own
// are both sent, repeated keys included.
CallOption AppendMetadata(Metadata md) {
  return [md = std::move(md)](CallInfo& ci) {
    ci.metadata.insert(ci.metadata.end(), md.begin(), md.end());
  };
}

DialOption WithContextDialer(ContextDialer dialer) {
  return [dialer = std::move(dialer)](DialOptions& o) { o.dialer = dialer; };
}
// This and WithInsecure undo each other, so the one applied last decides. Dial refuses a
// connection that got neither.
DialOption WithTransportCredentials(std::shared_ptr<const ClientCredentials> credentials) {
  return [credentials = std::move(credentials)](DialOptions& o) {
    o.credentials = credentials;
    o.insecure = false;
  };
}
DialOption WithInsecure() {
  return [](DialOptions& o) {
    o.credentials = nullptr;
    o.insecure = true;
  };
}
DialOption WithDefaultCallOptions(std::vector<CallOption> opts) {
  return [opts = std::move(opts)](DialOptions& o) {
    o.defaultCallOptions.insert(o.defaultCallOptions.end(), opts.begin(), opts.end());
  };
}
// A default option runs before the call's own, so a call can still choose another compressor, or
// turn compression off with "identity".
DialOption WithDefaultCompressor(std::string name) {
  return WithDefaultCallOptions({UseCompressor(std::move(name))});
}
DialOption WithChainUnaryInterceptor(std::vector<UnaryClientInterceptor> interceptors) {
  return [interceptors = std::move(interceptors)](DialOptions& o) {
    o.unaryInterceptors.insert(o.unaryInterceptors.end(), interceptors.begin(), interceptors.end());
  };
}
DialOption WithChainStreamInterceptor(std::vector<StreamClientInterceptor> interceptors) {
  return [interceptors = std::move(interceptors)](DialOptions& o) {
    o.streamInterceptors.insert(o.streamInterceptors.end(), interceptors.begin(),
                                interceptors.end());
  };
}
DialOption WithBackoff(BackoffConfig backoff) {
  return [backoff](DialOptions& o) { o.backoff = backoff; };
}
// Changes the :authority header only. The name given to TLS still comes from the credentials'
// override or from the target.
DialOption WithAuthority(std::string authority) {
  return [authority = std::move(authority)](DialOptions& o) { o.authority = authority; };
}
DialOption WithUserAgent(std::string userAgent) {
  return [userAgent = std::move(userAgent)](DialOptions& o) { o.userAgent = userAgent; };
}
DialOption WithWriteTimeout(Duration d) {
  return [d](DialOptions& o) { o.writeTimeout = d; };
}

// Held by the ClientConn and, while it runs, by the connector thread. Methods whose names end in
// Locked need mu_ held by the caller.
class ClientConn::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // The library's agent follows the application's: "app/2" is sent as "app/2 quelt-grpc/1.0".
  Impl(std::string target, DialOptions opts)
      : target_(std::move(target)),
        opts_(std::move(opts)),
        authority_(opts_.authority.empty() ? target_ : opts_.authority),
        serverName_(opts_.credentials && !opts_.credentials->ServerNameOverride().empty()
                        ? opts_.credentials->ServerNameOverride()
                        : hostOf(target_)),
        userAgent_(opts_.userAgent.empty()
                       ? std::string(kLibraryUserAgent)
                       : opts_.userAgent + " " + std::string(kLibraryUserAgent)) {
    auto [ctx, cancel] = WithCancel(Background());
    closeCtx_ = ctx;
    closeCancel_ = cancel;
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The thread's own reference keeps the Impl alive until connectLoop returns. The request
  // set here makes the first connection start without waiting for a call.
  void Start() {
    std::lock_guard<std::mutex> guard(mu_);
    connectRequested_ = true;
    connector_ = Thread("h2c-connect", [self = shared_from_this()] { self->connectLoop(); });
  }

  const std::string& Target() const { return target_; }
  const DialOptions& Options() const { return opts_; }

  ConnectivityState State() {
    std::lock_guard<std::mutex> guard(mu_);
    return state_;
  }

  // True when the state is no longer source, false when the wait ended with an error instead.
  bool WaitForStateChange(const Context& ctx, ConnectivityState source) {
    std::unique_lock<std::mutex> lock(mu_);
    return !WaitFor(ctx, lock, cv_, [&] { return state_ != source; });
  }

  void Connect() {
    std::lock_guard<std::mutex> guard(mu_);
    // Only an idle connection needs the push: while connecting or backing off, the connector goes
    // on by itself.
    if (state_ == ConnectivityState::kIdle && !connectRequested_) {
      connectRequested_ = true;
      cv_.notify_all();
    }
  }

  void Close() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (closed_) return;
      // Set under the same lock as the state, so a waiter woken by setStateLocked finds closed_
      // already true and gives up.
      closed_ = true;
      setStateLocked(ConnectivityState::kShutdown);
    }
    // Cancels the context that each dial derives from, so the join need not sit out a dial in
    // progress. Both steps run without mu_, which connectLoop must take again to finish.
    closeCancel_();
    if (connector_.Joinable()) connector_.Join();
  }

  // The base of the chains: one call on the current connection.
  Result<std::unique_ptr<ClientStream>> newStream(const Context& ctx, const StreamDesc& desc,
                                                  const std::string& method,
                                                  const std::vector<CallOption>& opts,
                                                  const MessageLite* unaryRequest) {
    CallInfo ci;
    ci.maxReceiveMessageSize = internal::kDefaultMaxRecvMsgSize;
    // Options run in order, so where two set the same field the later one wins.
    for (const CallOption& o : opts) o(ci);
    std::shared_ptr<Compressor> comp;
    if (!ci.compressor.empty() && ci.compressor != "identity") {
      comp = GetCompressor(ci.compressor);
      if (!comp) {
        return {nullptr, NewStatusError(Code::Internal,
                                        Sprintf("grpc: Compressor is not installed for requested "
                                                "grpc-encoding \"%s\"",
                                                ci.compressor))};
      }
    } else {
      // "identity" is treated like no compressor at all: with the name cleared, no grpc-encoding
      // header goes out.
      ci.compressor.clear();
    }
    std::string initial;
    if (unaryRequest) {
      // Encoded once, before a connection is sought: a message that can't be encoded opens no
      // stream, and each further round of the loop reuses the same bytes.
      if (Error err = internal::AppendMessage(initial, *unaryRequest, comp.get())) {
        return {nullptr, err};
      }
    }
    for (;;) {
      if (Error err = ctx.Err()) return {nullptr, ContextStatus(err)};
      auto [t, err] = transportFor(ctx);
      if (err) return {nullptr, err};
      std::optional<Duration> timeout;
      if (auto deadline = ctx.Deadline()) {
        // Worked out anew in each round, after the wait for a connection, on the context's own
        // clock: with a deadline 5s away and 2s spent waiting, the server is told 3s. Nothing left
        // means the call ends here without opening a stream.
        timeout = SubSteady(*deadline, ctx.DeadlineClock().SteadyNow());
        if (*timeout <= Duration()) return {nullptr, ContextStatus(DeadlineExceeded())};
      }
      std::vector<std::pair<std::string, std::string>> hdrs;
      hdrs.reserve(10);
      // HTTP/2 requires the pseudo-headers, those starting with a colon, before the regular ones;
      // the caller's metadata therefore goes last.
      hdrs.emplace_back(":method", "POST");
      hdrs.emplace_back(":scheme", opts_.insecure ? "http" : "https");
      hdrs.emplace_back(":path", method);
      hdrs.emplace_back(":authority", authority_);
      hdrs.emplace_back("content-type", std::string(internal::kContentType));
      hdrs.emplace_back("user-agent", userAgent_);
      hdrs.emplace_back("te", "trailers");
      if (timeout) hdrs.emplace_back("grpc-timeout", internal::EncodeTimeout(*timeout));
      if (!ci.compressor.empty()) hdrs.emplace_back("grpc-encoding", ci.compressor);
      std::string accept = internal::AcceptEncodingValue();
      if (!accept.empty()) hdrs.emplace_back("grpc-accept-encoding", std::move(accept));
      hdrs.insert(hdrs.end(), ci.metadata.begin(), ci.metadata.end());
      std::vector<nghttp2_nv> nv;
      nv.reserve(hdrs.size());
      // The entries point into the strings of hdrs, so hdrs must not change or go away before
      // OpenStream returns.
      for (auto& [k, v] : hdrs) {
        nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                      k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      auto [s, serr] = t->OpenStream(nv, initial, unaryRequest != nullptr);
      // The transport takes no new streams, so the call tries again on another. It has to be
      // reported first, or transportFor could hand out the same one again.
      if (serr == ErrTransportGone()) {
        transportGone(t);
        continue;
      }
      if (serr) return {nullptr, serr};
      // ci is moved only on this path, which returns; a round that goes on to the next attempt
      // still needs its compressor and metadata.
      return {internal::NewClientStream(ctx, t, s, std::move(ci), desc.serverStreams), {}};
    }
  }

  // The request already went along with the opening of the stream, so one receive is all that
  // remains, and its error is the error of the call.
  Error invoke(const Context& ctx, const std::string& method, const MessageLite& req,
               MessageLite* reply, const std::vector<CallOption>& opts) {
    static const StreamDesc kUnary{};
    auto [stream, err] = newStream(ctx, kUnary, method, opts, &req);
    if (err) return err;
    return stream->RecvMsg(reply);
  }

  // The interceptor chains, ending in invoke and newStream. Dial sets them before Start and before
  // the ClientConn exists, which is why calls read them without mu_.
  UnaryInvoker unaryChain;
  Streamer streamChain;

 private:
  // A transport with the thread that runs it. The thread has to be joined before the record is
  // dropped, which reapLocked does.
  struct connRecord {
    std::shared_ptr<ClientTransport> t;
    Thread reader;
  };

  void setStateLocked(ConnectivityState s) {
    // Shutdown is final: a connector still finishing an attempt can't bring the state back.
    if (state_ == ConnectivityState::kShutdown) return;
    state_ = s;
    cv_.notify_all();
  }

  // The connection a new call goes on, waiting while one is being made.
  Result<std::shared_ptr<ClientTransport>> transportFor(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    // An attempt that fails while the call waits fails the call, even when the connector went
    // straight on to the next attempt without the call seeing the failed state.
    const uint64_t failuresSeen = failures_;
    for (;;) {
      if (closed_) return {nullptr, ErrClientConnClosing()};
      // Checked before the state: by now the connector may already be in its next attempt, with
      // the state back at connecting.
      if (failures_ != failuresSeen) {
        return {nullptr, NewStatusError(Code::Unavailable, lastErr_.Message())};
      }
      switch (state_) {
        case ConnectivityState::kReady:
          return {current_, {}};
        case ConnectivityState::kTransientFailure:
          // During back-off a new call fails at once with the last error; it doesn't wait for the
          // next attempt.
          return {nullptr, NewStatusError(Code::Unavailable, lastErr_.Message())};
        case ConnectivityState::kIdle:
          // An idle connection is made on demand. The flag keeps several waiting calls from each
          // waking the connector for the same request.
          if (!connectRequested_) {
            connectRequested_ = true;
            cv_.notify_all();
          }
          break;
        default:
          break;
      }
      // The last condition covers a connection that became ready and was lost again before this
      // thread woke: nobody has asked for a new one, so the loop must go round and ask.
      Error err = WaitFor(ctx, lock, cv_, [&] {
        return closed_ || failures_ != failuresSeen || state_ == ConnectivityState::kReady ||
               state_ == ConnectivityState::kTransientFailure ||
               (state_ == ConnectivityState::kIdle && !connectRequested_);
      });
      // An outcome that arrived together with the end of the context wins: the loop goes round and
      // returns the connection or the failure instead of the context's error.
      if (err && !closed_ && failures_ == failuresSeen && state_ != ConnectivityState::kReady &&
          state_ != ConnectivityState::kTransientFailure) {
        return {nullptr, ContextStatus(err)};
      }
    }
  }

  // A call found t taking no new streams: let the next call make a new connection.
  void transportGone(const std::shared_ptr<ClientTransport>& t) {
    std::lock_guard<std::mutex> guard(mu_);
    // Several calls may report the same transport, and a report may come late. Comparing with
    // current_ keeps a late one from dropping the connection that replaced it.
    if (current_ == t && state_ == ConnectivityState::kReady) {
      current_.reset();
      setStateLocked(ConnectivityState::kIdle);
    }
  }

  // Wakes the connector: a connection became ready, got GOAWAY or ended.
  void onTransportEvent() {
    // Runs as the transport's callback and takes mu_, so code that may trigger it must not hold
    // that mutex.
    std::lock_guard<std::mutex> guard(mu_);
    cv_.notify_all();
  }

  // Joins the connections whose threads have ended (all of them when closing). With lock held;
  // releases it while joining.
  void reapLocked(std::unique_lock<std::mutex>& lock, bool all) {
    std::vector<connRecord> done;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->t->Finished()) {
        // Moved out of conns_ while the lock is held, so no other pass sees a record whose thread
        // is being joined.
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (done.empty()) return;
    // A reader may be waiting for mu_ in onTransportEvent; joining it with the lock held would
    // block both threads for good.
    lock.unlock();
    for (connRecord& r : done) {
      // When closing, a transport may still be serving, and its reader must be told to end before
      // it can be joined. Otherwise the records here have already finished.
      if (all) r.t->Close(ErrClientConnClosing());
      r.reader.Join();
    }
    lock.lock();
  }

  void connectLoop() {
    int retries = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Also wakes for finished transports, so that old connections are joined while no new one is
      // wanted.
      cv_.wait(lock, [&] { return closed_ || connectRequested_ || anyFinishedLocked(); });
      reapLocked(lock, false);
      if (closed_) break;
      if (!connectRequested_) continue;
      setStateLocked(ConnectivityState::kConnecting);
      // The attempt may take as long as the back-off or minConnectTimeout, whichever is greater:
      // with a back-off of 1s and a minimum of 20s it gets 20s.
      const Duration backoff = backoffDelay(opts_.backoff, retries);
      const SteadyTime start = RealClock().SteadyNow();
      const SteadyTime deadline =
          AddDuration(start, std::max(opts_.backoff.minConnectTimeout, backoff));
      // Dialing may take long; calls and Close need the mutex meanwhile. closed_ must be looked at
      // again after locking.
      lock.unlock();
      auto [t, err] = attempt(deadline);
      lock.lock();
      if (closed_) break;
      if (!err) {
        // A connection that got ready ends the run of failures: if it is lost later, the next
        // attempt starts at once when a call or Connect asks for it.
        retries = 0;
        current_ = t;
        connectRequested_ = false;
        setStateLocked(ConnectivityState::kReady);
        // Serve calls until the connection goes away; a later call makes the next one.
        for (;;) {
          cv_.wait(lock, [&, &t = t] {
            return closed_ || current_ != t || t->Gone() || anyFinishedLocked();
          });
          reapLocked(lock, false);
          // A transport that is gone but not finished stays in conns_, where its reader runs on,
          // while the connector turns to the next one.
          if (closed_ || current_ != t || t->Gone()) break;
        }
        if (closed_) break;
        // If transportGone got here first, the state is idle already and a call may even have
        // asked for a new connection, which the outer loop then picks up.
        if (current_ == t) {
          current_.reset();
          setStateLocked(ConnectivityState::kIdle);
        }
        continue;
      }
      lastErr_ = err;
      // Counted under the same lock as lastErr_, so a waiting call that sees a new count reads the
      // matching error.
      ++failures_;
      ++retries;
      setStateLocked(ConnectivityState::kTransientFailure);
      // Measured from the start of the attempt, not from its failure: with a back-off of 1s, an
      // attempt that failed after 0.3s is followed by a wait of 0.7s, and one that took longer
      // than 1s by none.
      const SteadyTime retryAt = AddDuration(start, backoff);
      while (!closed_ && RealClock().SteadyNow() < retryAt) {
        RealClock().WaitUntil(lock, cv_, retryAt);
        reapLocked(lock, false);
      }
      if (closed_) break;
      // After a failure the connector tries again by itself, whether or not a call is waiting.
      connectRequested_ = true;
    }
    // All ways out of the loop lead here with the lock held, so the remaining connections are
    // closed and their readers joined before the thread ends.
    current_.reset();
    reapLocked(lock, true);
  }

  bool anyFinishedLocked() {
    for (const connRecord& r : conns_) {
      if (r.t->Finished()) return true;
    }
    return false;
  }

  // One connection attempt: dial, TLS, HTTP/2 preface and the server's SETTINGS, all before
  // deadline.
  Result<std::shared_ptr<ClientTransport>> attempt(SteadyTime deadline) {
    // Derived from closeCtx_, so that Close interrupts a dial. It bounds the dial alone; the steps
    // after it are held to the same deadline by the read deadline and the timed wait.
    auto [dctx, cancel] = WithDeadline(closeCtx_, deadline);
    Result<std::shared_ptr<net::Conn>> dialed;
    if (opts_.dialer) {
      dialed = opts_.dialer(dctx, target_);
    } else {
      dialed = net::DialTCP(dctx, target_);
    }
    cancel();
    if (dialed.err) {
      return {nullptr,
              quelt::Errorf("connection error: desc = \"transport: Error while dialing: %s\"",
                            dialed.err.Message())};
    }
    std::shared_ptr<net::Conn> conn = std::move(dialed.value);
    // A dialer supplied by the application may return neither a connection nor an error.
    if (!conn) {
      return {
          nullptr,
          errors::New("connection error: desc = \"transport: the dialer returned no connection\"")};
    }
    std::unique_ptr<net::TLSEngine> tls;
    // Dial has checked that credentials and their TLS configuration are present unless the
    // connection is insecure; without an engine the transport gets a null pointer.
    if (!opts_.insecure) tls = net::TLSEngine::Client(opts_.credentials->TLS(), serverName_);
    (void)conn->SetReadDeadline(deadline);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The callback holds the Impl weakly: conns_ owns the transport, so a strong reference would
    // make a cycle.
    auto t = std::make_shared<ClientTransport>(conn, std::move(tls), opts_.writeTimeout, [weak] {
      if (auto self = weak.lock()) self->onTransportEvent();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // Close may have come during the dial. No reader runs yet, so the connection is closed right
    // here.
    if (closed_) {
      lock.unlock();
      (void)conn->Close();
      return {nullptr, ErrClientConnClosing()};
    }
    // Recorded before the outcome is known: from here on the reader is joined through conns_,
    // whether the attempt succeeds, fails or is cut off by Close.
    conns_.push_back({t, Thread("h2c-reader", [t] { t->Run(); })});
    while (!closed_ && !t->Ready() && !t->Finished() && RealClock().SteadyNow() < deadline) {
      RealClock().WaitUntil(lock, cv_, deadline);
    }
    // The read deadline was meant for the handshake and preface; left in place, it would cut off
    // reads on a working connection.
    if (!closed_ && t->Ready()) {
      (void)conn->SetReadDeadline(std::nullopt);
      return {t, {}};
    }
    // The connector leaves its loop after this, and its last reapLocked closes the transport.
    if (closed_) return {nullptr, ErrClientConnClosing()};
    // Unlocked first, since closing the transport may call onTransportEvent, which takes mu_.
    lock.unlock();
    auto [cause, handshakeDone] = t->CloseReason();
    // No reason recorded means that the transport didn't end by itself: time ran out.
    if (!cause) cause = net::ErrDeadlineExceeded();
    t->Close(cause);
    if (!handshakeDone) {
      return {nullptr,
              quelt::Errorf("connection error: desc = \"transport: authentication handshake "
                            "failed: %s\"",
                            cause.Message())};
    }
    return {nullptr, quelt::Errorf("connection error: desc = \"transport: error reading server "
                                   "preface: %s\"",
                                   cause.Message())};
  }

  // Members are initialized in the order declared, and the three strings below are computed from
  // target_ and opts_, so those two must stay first.
  const std::string target_;
  const DialOptions opts_;
  const std::string authority_;
  const std::string serverName_;
  const std::string userAgent_;
  Context closeCtx_;
  CancelFunc closeCancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  ConnectivityState state_ = ConnectivityState::kIdle;
  // A connection is wanted. Stays set through failed attempts and is cleared when one succeeds.
  bool connectRequested_ = false;
  bool closed_ = false;
  Error lastErr_;
  uint64_t failures_ = 0;  // connection attempts that failed, ever
  // Set whenever state_ is kReady; the two change under one hold of mu_, so transportFor can
  // return it unchecked.
  std::shared_ptr<ClientTransport> current_;
  // May hold several at once: the current connection and older ones whose readers haven't been
  // joined yet.
  std::vector<connRecord> conns_;
  Thread connector_;
};

ClientConn::ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Needed even if the owner never called Close: the connector thread holds its own reference to the
// Impl, which would otherwise keep it alive.
ClientConn::~ClientConn() { (void)Close(); }

Error ClientConn::Invoke(const Context& ctx, const std::string& method, const MessageLite& req,
                         MessageLite* reply, const std::vector<CallOption>& opts) {
  const auto& defaults = impl_->Options().defaultCallOptions;
  if (defaults.empty()) return impl_->unaryChain(ctx, method, req, reply, *this, opts);
  // Defaults go first, so that the call's own options, applied after them, override them.
  std::vector<CallOption> all = defaults;
  all.insert(all.end(), opts.begin(), opts.end());
  return impl_->unaryChain(ctx, method, req, reply, *this, all);
}

Result<std::unique_ptr<ClientStream>> ClientConn::NewStream(const Context& ctx,
                                                            const StreamDesc& desc,
                                                            const std::string& method,
                                                            const std::vector<CallOption>& opts) {
  const auto& defaults = impl_->Options().defaultCallOptions;
  if (defaults.empty()) return impl_->streamChain(ctx, desc, *this, method, opts);
  std::vector<CallOption> all = defaults;
  all.insert(all.end(), opts.begin(), opts.end());
  return impl_->streamChain(ctx, desc, *this, method, all);
}

Error ClientConn::Close() {
  impl_->Close();
  return {};
}

const std::string& ClientConn::Target() const { return impl_->Target(); }
ConnectivityState ClientConn::GetState() const { return impl_->State(); }
bool ClientConn::WaitForStateChange(const Context& ctx, ConnectivityState source) {
  return impl_->WaitForStateChange(ctx, source);
}
void ClientConn::Connect() { impl_->Connect(); }

// Returns without waiting for the connection: errors here concern the options only, and a failure
// to connect shows up in the calls or in GetState.
Result<std::shared_ptr<ClientConn>> Dial(const std::string& target,
                                         const std::vector<DialOption>& opts) {
  DialOptions o;
  for (const DialOption& opt : opts) opt(o);
  if (!o.insecure && !o.credentials) {
    return {nullptr, errors::New("grpc: no transport security set (use WithTransportCredentials "
                                 "or WithInsecure)")};
  }
  if (!o.insecure && !o.credentials->TLS()) {
    return {nullptr, errors::New("grpc: the transport credentials have no TLS configuration")};
  }
  auto impl = std::make_shared<ClientConn::Impl>(target, std::move(o));
  // The Impl is owned by the ClientConn, which outlives every call made through it.
  ClientConn::Impl* raw = impl.get();
  // A shared_ptr captured here would be a cycle, because the chain is stored in the Impl itself.
  UnaryInvoker unary = [raw](const Context& ctx, const std::string& method, const MessageLite& req,
                             MessageLite* reply, ClientConn&, const std::vector<CallOption>& co) {
    return raw->invoke(ctx, method, req, reply, co);
  };
  // Wrapped from last to first, so the first interceptor ends up outermost: with A and B, B wraps
  // invoke, then A wraps B, and a call runs A, B, invoke.
  for (auto it = raw->Options().unaryInterceptors.rbegin();
       it != raw->Options().unaryInterceptors.rend(); ++it) {
    unary = [ic = *it, next = std::move(unary)](const Context& ctx, const std::string& method,
                                                const MessageLite& req, MessageLite* reply,
                                                ClientConn& cc, const std::vector<CallOption>& co) {
      return ic(ctx, method, req, reply, cc, next, co);
    };
  }
  Streamer streamer = [raw](const Context& ctx, const StreamDesc& desc, ClientConn&,
                            const std::string& method, const std::vector<CallOption>& co) {
    // No request is passed, so the stream opens without a message.
    return raw->newStream(ctx, desc, method, co, nullptr);
  };
  for (auto it = raw->Options().streamInterceptors.rbegin();
       it != raw->Options().streamInterceptors.rend(); ++it) {
    streamer = [ic = *it, next = std::move(streamer)](const Context& ctx, const StreamDesc& desc,
                                                      ClientConn& cc, const std::string& method,
                                                      const std::vector<CallOption>& co) {
      return ic(ctx, desc, cc, method, next, co);
    };
  }
  raw->unaryChain = std::move(unary);
  raw->streamChain = std::move(streamer);
  impl->Start();
  return {std::make_shared<ClientConn>(std::move(impl)), {}};
}

}  // namespace quelt::grpc
