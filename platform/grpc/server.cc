/*
 * Runs a gRPC server: accepts connections, gives each a reader thread or an event loop, and
 * limits, starts and counts the calls they bring. Options fold into one struct that the core
 * adjusts and keeps. Methods are registered first, since registration panics once serving has
 * begun. Accepted connections then enter a set under the core's lock, while calls take slots from
 * a shared budget under a second lock. Stopping sets a flag, closes the listeners and ends the
 * connections, then waits on one condition variable until that set is empty and no call is
 * running.
 */
#include "platform/grpc/server.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/base/clock.h"
#include "platform/base/process.h"
#include "platform/event/event.h"
#include "platform/grpc/internal/server_impl.h"

namespace quelt::grpc {

Error ServerStream::UnmarshalError() { return internal::ErrUnmarshal(); }

// Fallback for a stream that cannot lend raw bytes: the callback is not invoked and the caller
// gets a status error.
Error ServerStream::RecvMsgBytes(const std::function<Error(std::string_view)>&) {
  return NewStatusError(Code::Unimplemented, "grpc: this stream does not hand out message bytes");
}


// The setters here run later, when applyOptions hands them one serverOptions in list order, so for
// a plain value the last option given wins. With null creds handleConn makes no TLS engine and the
// connection is plain text.
ServerOption Creds(std::shared_ptr<const ServerCredentials> creds) {
  return ServerOption([creds = std::move(creds)](serverOptions& o) { o.creds = creds; });
}
// Appends rather than replaces, so repeated options add up: {A} followed by {B, C} runs A
// outermost, then B, then C, then the handler.
ServerOption ChainUnaryInterceptor(std::vector<UnaryServerInterceptor> interceptors) {
  return ServerOption([is = std::move(interceptors)](serverOptions& o) {
    o.unaryInterceptors.insert(o.unaryInterceptors.end(), is.begin(), is.end());
  });
}
ServerOption ChainStreamInterceptor(std::vector<StreamServerInterceptor> interceptors) {
  return ServerOption([is = std::move(interceptors)](serverOptions& o) {
    o.streamInterceptors.insert(o.streamInterceptors.end(), is.begin(), is.end());
  });
}
ServerOption MaxConcurrentStreams(uint32_t n) {
  return ServerOption([n](serverOptions& o) { o.maxConcurrentStreams = n; });
}
ServerOption MaxRecvMsgSize(size_t bytes) {
  return ServerOption([bytes](serverOptions& o) { o.maxRecvMsgSize = bytes; });
}
// A limit of 0 does not mean unlimited: checked raises it to 1.
ServerOption MaxCalls(uint32_t n) {
  return ServerOption([n](serverOptions& o) { o.maxCalls = n; });
}
ServerOption MaxConnectionMemory(size_t bytes) {
  return ServerOption([bytes](serverOptions& o) { o.maxConnectionMemory = bytes; });
}
// On a reader thread this becomes the read deadline that handleConn sets before the reader starts.
ServerOption ConnectionTimeout(Duration d) {
  return ServerOption([d](serverOptions& o) { o.connectionTimeout = d; });
}
ServerOption IdleTimeout(Duration d) {
  return ServerOption([d](serverOptions& o) { o.idleTimeout = d; });
}
// Both durations also feed sweepPeriod, so a short one makes the whole server's sweep run more
// often.
ServerOption Keepalive(Duration interval, Duration timeout) {
  return ServerOption([interval, timeout](serverOptions& o) {
    o.keepaliveInterval = interval;
    o.keepaliveTimeout = timeout;
  });
}
ServerOption CallIdleTimeout(Duration d) {
  return ServerOption([d](serverOptions& o) { o.callIdleTimeout = d; });
}
ServerOption WriteTimeout(Duration d) {
  return ServerOption([d](serverOptions& o) { o.writeTimeout = d; });
}
ServerOption InitialWindowSize(int32_t bytes) {
  return ServerOption([bytes](serverOptions& o) { o.initialWindowSize = bytes; });
}
ServerOption InitialConnWindowSize(int32_t bytes) {
  return ServerOption([bytes](serverOptions& o) { o.initialConnWindowSize = bytes; });
}
ServerOption ErrorLog(std::function<void(std::string_view line)> log,
                      std::function<std::string(std::string_view clientText)> escape) {
  return ServerOption([log = std::move(log), escape = std::move(escape)](serverOptions& o) {
    o.errorLog = log;
    o.escape = escape;
  });
}
// The group is borrowed: the core keeps the raw pointer and picks a loop from it for later
// connections, so it must outlive the server. Null leaves connections on reader threads.
ServerOption IOLoops(event::Group* loops) {
  return ServerOption([loops](serverOptions& o) { o.loops = loops; });
}

// Allocated once and not freed, so the reference stays good during static destruction. Serve
// returns it when the server was stopped beforehand, and Stop hands it to connections as their
// cause.
const Error& ErrServerStopped() {
  static const Error* err = new Error(errors::New("grpc: the server has been stopped"));
  return *err;
}

namespace internal {

namespace {

// The options as the server uses them: the memory budget holds at least one message of the
// largest size with its decompressed form and a stream window, and there is at least one call.
serverOptions checked(serverOptions o) {
  // A negative window counts as 0; cast directly to size_t it would become a huge number.
  const size_t window = static_cast<size_t>(std::max<int32_t>(o.initialWindowSize, 0));
  // With 4 MiB messages and a 64 KiB window, a smaller setting is raised to 8 MiB + 64 KiB.
  o.maxConnectionMemory = std::max(o.maxConnectionMemory, 2 * o.maxRecvMsgSize + window);
  o.maxCalls = std::max<uint32_t>(o.maxCalls, 1);
  return o;
}

// How often the connections' time-outs are checked: a quarter of the shortest, within
// [10ms, 1s].
Duration sweepPeriod(const serverOptions& o) {
  // A shortest time-out of 2s gives 500ms; 20ms gives 5ms, raised to 10ms; one minute gives 15s,
  // cut to 1s. An expiry can thus be noticed about one period late.
  Duration d =
      std::min({o.idleTimeout, o.keepaliveInterval, o.keepaliveTimeout, o.callIdleTimeout});
  d = Duration(d.Nanoseconds() / 4);
  return std::clamp(d, 10 * kMillisecond, kSecond);
}

}  // namespace

// sweepPeriod_ is computed from the checked opts_, so opts_ has to be declared before it in the
// class.
ServerCore::ServerCore(serverOptions opts)
    : opts_(checked(std::move(opts))), sweepPeriod_(sweepPeriod(opts_)) {}

// Takes a slot for call, or fills refusal and returns false. When the server is full, a connection
// below its fair share may still get in by having a connection above its share give up a call.
// Locks nest as the transport's mu(), then budgetMu_; the per-connection counts are changed under
// budgetMu_, so the victim's mu() is not needed here.
bool ServerCore::AdmitCallLocked(ServerCall& call, Status* refusal) {
  ServerTransport& t = *call.t_;
  t.mu().AssertHeld();  // the caller holds it
  std::shared_ptr<ServerTransport> victim;
  {
    MutexLock guard(budgetMu_);
    const uint32_t max = opts_.maxCalls;
    // Slots promised back are free to the calls that took them.
    const uint32_t used = callsHeld_ - shedding_;
    // Compared before subtracting because the counts are unsigned.
    const uint32_t free = max > used ? max - used : 0;
    const uint32_t mine = t.budgetCalls_ - t.shedding_;
    // Counts this connection as a holder even before its first call, so a newcomer lowers the
    // share: with a limit of 100 and one other holder, the share is 50.
    const size_t holding = holders_.size() + (t.budgetCalls_ == 0 ? 1 : 0);
    const uint32_t share = std::max<uint32_t>(1, static_cast<uint32_t>(max / holding));
    // If one connection holds all 100 slots and a second asks for its first, free is 0 and mine is
    // 0 < 50, so the first is picked. With a limit of 2 and two connections holding one each, a
    // third finds the share at 1 and nobody above it, and is refused. The test on shedding_ bounds
    // the slots promised but not yet given back.
    if (mine < share && free == 0 && shedding_ < max) {
      if (ServerTransport* v = pickVictimLocked(t, share)) {
        // The promise is booked at once, before the picked call ends, so the next admission does
        // not count on the same slot again.
        ++v->shedding_;
        ++v->shedOwed_;
        ++shedding_;
        victim = v->self();
      }
    }
    if (!victim) {
      if (free == 0) {
        counters_.refusedMaxCalls.fetch_add(1, std::memory_order_relaxed);
        *refusal = Status(Code::ResourceExhausted,
                          quelt::Sprintf("grpc: the server is at its limit of %d concurrent calls "
                                         "(max-calls)",
                                         max));
        return false;
      }
      // A connection may pass its share while it holds fewer calls than are free. With a limit of
      // 100 and three holders at 40, 1 and 1, the first has 40 >= 33 but 58 are free, so it is
      // admitted; with two holders at 60 and 10, 60 >= 30 refuses it.
      if (mine >= share && mine >= free) {
        counters_.refusedMaxCalls.fetch_add(1, std::memory_order_relaxed);
        *refusal = Status(Code::ResourceExhausted,
                          quelt::Sprintf("grpc: the server is near its limit of %d concurrent "
                                         "calls (max-calls) and this connection holds %d of them",
                                         max, mine));
        return false;
      }
    }
    // After a promise this can pass the limit for a while: 100 held becomes 101 with one shedding,
    // which still counts as 100 used.
    ++callsHeld_;
    // holders_ keeps raw pointers, so membership must follow budgetCalls_ exactly: in at the first
    // call, out when ReleaseCall brings it back to 0.
    if (t.budgetCalls_++ == 0) holders_.insert(&t);
    call.budgeted_ = true;
  }
  // Deferred until t's lock is released, so ShedCall runs with neither t.mu() nor budgetMu_ held.
  // The captured shared_ptr keeps the victim alive until then.
  if (victim) t.DeferLocked([victim] { victim->ShedCall(); });
  return true;
}

// Finds the connection with the most calls, not counting those already promised back, among those
// strictly above share. Null when there is none; on a tie the first one met stays. Called with
// budgetMu_ held.
ServerTransport* ServerCore::pickVictimLocked(const ServerTransport& t, uint32_t share) const {
  ServerTransport* victim = nullptr;
  uint32_t most = share;
  for (ServerTransport* h : holders_) {
    const uint32_t held = h->budgetCalls_ - h->shedding_;
    if (h != &t && held > most) {
      victim = h;
      most = held;
    }
  }
  return victim;
}

void ServerCore::ReleaseCall(ServerCall& call) {
  MutexLock guard(budgetMu_);
  // Makes a second release, or one for a call that was not admitted, do nothing.
  if (!call.budgeted_) return;
  ServerTransport& t = *call.t_;
  call.budgeted_ = false;
  --callsHeld_;
  // A slot promised back is given back by the call picked for it, or by any call of its
  // connection that ends first.
  if (call.shed_ || t.shedOwed_ > 0) {
    // Returning a promised slot lowers callsHeld_ and shedding_ together: 101 held with 1 shedding
    // becomes 100 with 0. The used count stays at 100, because the newcomer already took that
    // slot.
    if (!call.shed_) --t.shedOwed_;
    --t.shedding_;
    --shedding_;
  }
  if (--t.budgetCalls_ == 0) holders_.erase(&t);
}

// Programming errors panic here instead of surfacing as failed calls later. The tables are filled
// before serving, which is what lets FindMethod read them without a lock.
void ServerCore::Register(MethodEntry entry) {
  MutexLock guard(mu_);
  if (serving_) Panic("grpc: Server.RegisterService after Server.Serve for " + entry.fullMethod);
  const std::string& path = entry.fullMethod;
  const size_t slash = path.rfind('/');
  // Requires a non-empty service and method: "/Get" fails because its last slash is the first
  // character, "/pkg.Svc/" because nothing follows the last one.
  if (path.size() < 3 || path[0] != '/' || slash == 0 || slash + 1 == path.size()) {
    Panic("grpc: malformed method name " + path);
  }
  if (entry.unary ? !entry.unaryHandler || !entry.newRequest : !entry.streamHandler) {
    Panic("grpc: no handler for " + path);
  }
  if (methods_.count(path) != 0)
    Panic("grpc: Server.RegisterService found duplicate method " + path);
  // path refers into entry, so the service name is cut out before entry is moved. For
  // "/pkg.Svc/Get" the last slash is at 8 and the 7 characters from 1 give "pkg.Svc".
  services_.insert(path.substr(1, slash - 1));
  methods_.emplace(path, std::move(entry));
}

// Looks the path up exactly as received; the splitting below merely chooses the refusal text.
// Takes no lock, and the returned pointer stays valid, because Register refuses changes once
// serving_ is set.
const MethodEntry* ServerCore::FindMethod(std::string_view path, Status* refusal) const {
  if (auto it = methods_.find(std::string(path)); it != methods_.end()) return &it->second;
  std::string_view sm = path;
  if (!sm.empty() && sm[0] == '/') sm.remove_prefix(1);
  const size_t pos = sm.rfind('/');
  if (pos == std::string_view::npos) {
    *refusal = Status(Code::Unimplemented, quelt::Sprintf("malformed method name: %q", path));
    return nullptr;
  }
  const std::string service(sm.substr(0, pos));
  const std::string_view method = sm.substr(pos + 1);
  if (services_.count(service) == 0) {
    *refusal = Status(Code::Unimplemented, "unknown service " + service);
  } else {
    *refusal = Status(Code::Unimplemented,
                      quelt::Sprintf("unknown method %s for service %s", method, service));
  }
  return nullptr;
}

Result<std::unique_ptr<MessageLite>> ServerCore::CallUnary(const quelt::Context& ctx,
                                                           const MessageLite& req,
                                                           const UnaryServerInfo& info,
                                                           const UnaryHandler& handler) const {
  return callUnaryFrom(0, ctx, req, info, handler);
}

// Runs interceptor i with a continuation that starts at i + 1; past the last one, the handler
// itself runs. An interceptor that does not call its continuation ends the chain with its own
// result. The continuation refers to info and handler by reference, so it must not be kept after
// the interceptor returns.
Result<std::unique_ptr<MessageLite>> ServerCore::callUnaryFrom(size_t i, const quelt::Context& ctx,
                                                               const MessageLite& req,
                                                               const UnaryServerInfo& info,
                                                               const UnaryHandler& handler) const {
  if (i == opts_.unaryInterceptors.size()) return handler(ctx, req);
  return opts_.unaryInterceptors[i](
      ctx, req, info, [this, i, &info, &handler](const quelt::Context& c, const MessageLite& r) {
        return callUnaryFrom(i + 1, c, r, info, handler);
      });
}

Error ServerCore::CallStream(ServerStream& stream, const StreamServerInfo& info,
                             const StreamHandler& handler) const {
  return callStreamFrom(0, stream, info, handler);
}

// Same recursion as callUnaryFrom, except that the interceptor chooses the stream passed on, so it
// can substitute a wrapper for the inner stages.
Error ServerCore::callStreamFrom(size_t i, ServerStream& stream, const StreamServerInfo& info,
                                 const StreamHandler& handler) const {
  if (i == opts_.streamInterceptors.size()) return handler(stream);
  return opts_.streamInterceptors[i](stream, info, [this, i, &info, &handler](ServerStream& s) {
    return callStreamFrom(i + 1, s, info, handler);
  });
}

void ServerCore::StartCall(std::shared_ptr<ServerCall> call) {
  {
    MutexLock guard(mu_);
    // Counted before the thread exists, so stopWith cannot see zero while the call is still
    // starting.
    ++activeCalls_;
  }
  Error err = TryGo("grpc-call", [self = shared_from_this(), call]() mutable {
    call->Run();
    self->ReleaseCall(*call);
    // The call is dropped before callDone, since callDone may let stopWith return and the call
    // must not outlive that through this thread.
    call.reset();
    self->callDone();
  });
  if (!err) {
    counters_.callsStarted.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.refusedThread.fetch_add(1, std::memory_order_relaxed);
  Logf("grpc: call %s from %s refused: %v", EscapeClient(call->Method()), call->t_->peer(), err);
  // With no thread to run it, the call is failed here, then its slot and its place in activeCalls_
  // are given back, as the thread would have done.
  call->FailStart(
      Status(Code::ResourceExhausted, "grpc: unable to start the call: " + err.Message()));
  ReleaseCall(*call);
  callDone();
}

// Takes the two locks one after the other and reads each counter separately, so the figures may
// come from slightly different moments.
ServerStats ServerCore::Stats() {
  ServerStats st;
  {
    MutexLock guard(mu_);
    st.connectionsOpen = conns_.size();
  }
  {
    MutexLock guard(budgetMu_);
    // Includes calls being shed, so it can briefly exceed the MaxCalls limit.
    st.callsActive = callsHeld_;
  }
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  st.connectionsClosedIdle = get(counters_.closedIdle);
  st.connectionsClosedHandshakeTimeout = get(counters_.closedHandshake);
  st.connectionsClosedKeepalive = get(counters_.closedKeepalive);
  st.connectionsClosedResets = get(counters_.closedResets);
  st.callsStarted = get(counters_.callsStarted);
  st.callsRefusedMaxCalls = get(counters_.refusedMaxCalls);
  st.callsRefusedMaxStreams = get(counters_.refusedMaxStreams);
  st.callsRefusedThread = get(counters_.refusedThread);
  st.callsRefusedMemory = get(counters_.refusedMemory);
  st.callsShed = get(counters_.shed);
  for (size_t i = 0; i < st.callsByCode.size(); ++i) st.callsByCode[i] = get(counters_.byCode[i]);
  return st;
}

// Arms a one-shot timer unless one is pending or the server has stopped; several Serve calls thus
// share one. The timer holds a weak pointer, so it does not keep the core alive.
void ServerCore::armSweepLocked() {
  if (sweepArmed_ || stopped_) return;
  sweepArmed_ = true;
  std::weak_ptr<ServerCore> weak = weak_from_this();
  sweepReg_ = RealClock().AfterFunc(AddDuration(RealClock().SteadyNow(), sweepPeriod_), [weak] {
    if (auto self = weak.lock()) self->sweep();
  });
}

void ServerCore::sweep() {
  std::vector<std::shared_ptr<ServerTransport>> cs;
  {
    MutexLock guard(mu_);
    // Cleared because this timer has fired; otherwise the armSweepLocked at the end would do
    // nothing and sweeping would cease.
    sweepArmed_ = false;
    if (stopped_) return;
    for (const auto& c : conns_) {
      // A connection on a loop keeps its own timers there.
      if (!c->OnLoop()) cs.push_back(c);
    }
  }
  const SteadyTime now = RealClock().SteadyNow();
  for (auto& c : cs) {
    // Works on a copy of the set without mu_, and catches per connection so that one failure does
    // not skip the rest or the re-arming.
    try {
      c->Sweep(now);
    } catch (...) {
      Logf("grpc: checking the time-outs of the connection from %s failed: %s", c->peer(),
           CurrentExceptionText());
    }
  }
  // A handshake's scratch (TLS records, key exchange, the handshake's messages) is freed when it
  // ends, between the blocks the connection keeps: after a burst of new connections the
  // allocator holds several times the memory the connections use. Given back at most once a
  // second, and only when connections arrived: never while the same connections stream.
  const uint64_t handshakes = handshakes_.load(std::memory_order_relaxed);
  if (handshakes != trimmedHandshakes_ && SubSteady(now, trimmedAt_) >= kSecond) {
    trimmedHandshakes_ = handshakes;
    trimmedAt_ = now;
    ReleaseFreeMemory();
  }
  MutexLock guard(mu_);
  armSweepLocked();
}

void ServerCore::callDone() {
  MutexLock guard(mu_);
  if (--activeCalls_ == 0) cv_.notify_all();
}

// Blocks the calling thread until accepting fails for good or the server stops. May run for
// several listeners at once, each with its own retry delay.
Error ServerCore::Serve(std::shared_ptr<net::Listener> lis) {
  {
    MutexLock guard(mu_);
    if (stopped_) {
      (void)lis->Close();
      return ErrServerStopped();
    }
    serving_ = true;
    listeners_.insert(lis);
    armSweepLocked();
  }
  auto finish = [&](Error err) {
    bool stopped;
    {
      MutexLock guard(mu_);
      listeners_.erase(lis);
      stopped = stopped_;
    }
    (void)lis->Close();
    // Stopping closes the listener, which makes Accept fail; that failure is the expected end and
    // is reported as success.
    return stopped ? Error() : err;
  };
  Duration delay;
  for (;;) {
    auto [conn, err] = lis->Accept();
    if (err) {
      if (!net::IsTemporary(err)) return finish(err);
      // Consecutive temporary failures wait 5ms, 10ms, 20ms and so on up to 640ms, then 1s; a
      // successful accept starts over.
      delay = delay == Duration() ? 5 * kMillisecond : std::min(delay * 2, kSecond);
      Logf("grpc: Server.Serve failed to accept a connection: %v; retrying in %v", err, delay);
      MutexLock lock(mu_);
      // Waits on cv_ instead of sleeping, so stopWith can cut the delay short.
      if (cv_.wait_for(lock.native(), std::chrono::nanoseconds(delay.Nanoseconds()), [&] {
            mu_.AssertHeld();
            return stopped_;
          })) {
        // finish locks mu_ itself, so it must be released first.
        lock.Unlock();
        return finish({});
      }
      continue;
    }
    delay = Duration();
    handleConn(std::move(conn));
  }
}

void ServerCore::handleConn(std::shared_ptr<net::Conn> conn) {
  std::unique_ptr<net::TLSEngine> tls;
  if (opts_.creds) tls = net::TLSEngine::Server(opts_.creds->TLS());
  // A connection whose socket can be lent runs on a loop, decided before anyone sees it.
  net::socketLender* lender = nullptr;
  event::Loop* loop = nullptr;
  int fd = -1;
  if (opts_.loops != nullptr) {
    lender = dynamic_cast<net::socketLender*>(conn.get());
    if (lender != nullptr) fd = lender->LendSocket();
    if (fd >= 0) loop = &opts_.loops->Pick();
  }
  auto t = std::make_shared<ServerTransport>(shared_from_this(), conn, std::move(tls), loop);
  {
    MutexLock guard(mu_);
    // Checked under the same lock as the insert: a connection is either in the copy stopWith takes
    // or turned away here. RunOnLoop would have returned a lent socket, so this path does it.
    if (stopped_) {
      (void)conn->Close();
      if (fd >= 0) lender->ReturnSocket();
      return;
    }
    conns_.insert(t);
  }
  if (loop != nullptr) {
    // The callback holds t, and t holds the callback, until the transport moves it out at its end
    // and runs it.
    t->RunOnLoop(fd, [self = shared_from_this(), t] { self->connDone(t); });
    return;
  }
  (void)conn->SetReadDeadline(AddDuration(RealClock().SteadyNow(), opts_.connectionTimeout));
  Error err = TryGo("h2-reader", [self = shared_from_this(), t]() mutable {
    t->Run();
    self->connDone(t);
  });
  if (err) {
    Logf("grpc: connection from %s refused: %v", t->peer(), err);
    (void)conn->Close();
    // Without this the connection would stay in conns_ and stopWith would wait for it forever.
    connDone(t);
  }
}

// Callers hold their own reference to t, so the erase does not run its destructor under mu_.
void ServerCore::connDone(const std::shared_ptr<ServerTransport>& t) {
  MutexLock guard(mu_);
  conns_.erase(t);
  if (conns_.empty()) cv_.notify_all();
}

void ServerCore::GracefulStop() {
  stopWith([](ServerTransport& c) { c.Drain(); });
}

void ServerCore::Stop() {
  stopWith([](ServerTransport& c) { c.Close(ErrServerStopped()); });
}

// Shared by both ways of stopping, which differ in what end does to a connection. The wait has no
// time limit, and Stop may be called from another thread to cut a GracefulStop short. Not to be
// called from a handler: its own call stays in activeCalls_ until it returns.
void ServerCore::stopWith(const std::function<void(ServerTransport&)>& end) {
  std::vector<std::shared_ptr<net::Listener>> ls;
  std::vector<std::shared_ptr<ServerTransport>> cs;
  MutexLock lock(mu_);
  // From here handleConn turns connections away and armSweepLocked does nothing, so sweepReg_ is
  // no longer written and can be stopped below without the lock.
  stopped_ = true;
  cv_.notify_all();
  ls.assign(listeners_.begin(), listeners_.end());
  cs.assign(conns_.begin(), conns_.end());
  // Released because connDone and callDone need mu_ to bring the counts down.
  lock.Unlock();
  for (auto& l : ls) (void)l->Close();
  for (auto& c : cs) end(*c);
  // Not under mu_: a sweep running now takes it.
  (void)sweepReg_.Stop();
  lock.Lock();
  cv_.wait(lock.native(), [&] {
    mu_.AssertHeld();
    return conns_.empty() && activeCalls_ == 0;
  });
}

}  // namespace internal

namespace {

serverOptions applyOptions(const std::vector<ServerOption>& opts) {
  serverOptions o;
  for (const ServerOption& opt : opts) opt.Apply(o);
  return o;
}

}  // namespace

Server::Server(std::vector<ServerOption> opts)
    : core_(std::make_shared<internal::ServerCore>(applyOptions(opts))) {}

// Waits for connections and running calls to end, even if the server was stopped before.
Server::~Server() { core_->Stop(); }

void Server::RegisterService(const ServiceDesc& desc) {
  for (const MethodDesc& m : desc.methods) {
    internal::MethodEntry e;
    // Builds the same "/service/method" form that Register checks and FindMethod looks up.
    e.fullMethod = "/" + desc.serviceName + "/" + m.methodName;
    e.unary = true;
    e.newRequest = m.newRequest;
    e.unaryHandler = m.handler;
    core_->Register(std::move(e));
  }
  for (const StreamDesc& s : desc.streams) {
    internal::MethodEntry e;
    e.fullMethod = "/" + desc.serviceName + "/" + s.streamName;
    e.streamHandler = s.handler;
    e.clientStreams = s.clientStreams;
    e.serverStreams = s.serverStreams;
    core_->Register(std::move(e));
  }
}

void Server::RegisterUnary(std::string fullMethod, NewMessageFunc newRequest,
                           UnaryHandler handler) {
  internal::MethodEntry e;
  e.fullMethod = std::move(fullMethod);
  e.unary = true;
  e.newRequest = std::move(newRequest);
  e.unaryHandler = std::move(handler);
  core_->Register(std::move(e));
}

void Server::RegisterStream(std::string fullMethod, StreamHandler handler, bool clientStreams,
                            bool serverStreams) {
  internal::MethodEntry e;
  e.fullMethod = std::move(fullMethod);
  e.streamHandler = std::move(handler);
  e.clientStreams = clientStreams;
  e.serverStreams = serverStreams;
  core_->Register(std::move(e));
}

Error Server::Serve(std::shared_ptr<net::Listener> lis) {
  // A local reference keeps the core alive for the whole accept loop, even if the Server is
  // destroyed on another thread meanwhile.
  const std::shared_ptr<internal::ServerCore> core = core_;
  return core->Serve(std::move(lis));
}

void Server::GracefulStop() { core_->GracefulStop(); }

void Server::Stop() { core_->Stop(); }

ServerStats Server::Stats() const { return core_->Stats(); }

}  // namespace quelt::grpc
