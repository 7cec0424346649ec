#include <mutex>
#include <unordered_map>
#include <vector>

#include "netutil/netutil.h"
#include "platform/base/fmt.h"

namespace quelt::netutil {
namespace {

class wrapConn;

}  // namespace

// The connections a limitListener handed out that are still open, for finding an idle one.
struct limitListener::registry {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<const void*, std::weak_ptr<wrapConn>> conns;

  void remove(const void* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

namespace {

constexpr int64_t kBusy = -1;

// A connection handed out by limitListener: everything but Close passes to the inner connection;
// the first Close closes it, leaves the registry and gives the slot back.
class wrapConn final : public net::Conn, public net::idleReporter, public net::peerWatcher {
 public:
  wrapConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<std::atomic<int64_t>> n,
           std::shared_ptr<limitListener::registry> reg, Clock& clock)
      : inner_(std::move(inner)), n_(std::move(n)), reg_(std::move(reg)), clock_(clock) {}
  ~wrapConn() override { reg_->remove(this); }

  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<size_t> Write(std::span<const char> buf) override { return inner_->Write(buf); }
  Error Close() override {
    if (closed_.exchange(true)) return net::ErrClosed();
    reg_->remove(this);
    Error e = inner_->Close();
    n_->fetch_sub(1);
    return e;
  }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(std::optional<SteadyTime> t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override {
    return inner_->SetWriteDeadline(t);
  }

  // peerWatcher
  bool PeerGone() override { return net::PeerGone(*inner_); }

  // idleReporter
  void SetIdle(bool idle) override {
    // A repeated report keeps the first moment.
    if (!idle) {
      idleSince_.store(kBusy);
    } else {
      int64_t busy = kBusy;
      idleSince_.compare_exchange_strong(busy, clock_.SteadyNow().time_since_epoch().count());
    }
  }

  // When the connection became idle (steady clock ticks), kBusy while it is not.
  int64_t IdleSince() const { return idleSince_.load(); }

 private:
  const std::shared_ptr<net::Conn> inner_;
  const std::shared_ptr<std::atomic<int64_t>> n_;
  const std::shared_ptr<limitListener::registry> reg_;
  Clock& clock_;
  std::atomic<bool> closed_ = false;
  std::atomic<int64_t> idleSince_ = kBusy;
};

std::string addrText(const std::shared_ptr<const net::Addr>& a) {
  return a ? a->String() : "<nil>";
}

// The open connection of reg that has been idle longest; null when none is idle.
std::shared_ptr<wrapConn> longestIdle(limitListener::registry& reg) {
  // Taken under the lock, looked at and let go without it: the last reference to a connection
  // may be one of these, and its destructor takes the lock.
  std::vector<std::shared_ptr<wrapConn>> open;
  {
    std::lock_guard lock(reg.mu);
    open.reserve(reg.conns.size());
    for (const auto& [key, weak] : reg.conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  std::shared_ptr<wrapConn> best;
  int64_t bestSince = 0;
  for (auto& c : open) {
    const int64_t since = c->IdleSince();
    if (since == kBusy || (best && since >= bestSince)) continue;
    best = c;
    bestSince = since;
  }
  return best;
}

}  // namespace

limitListener::limitListener(std::shared_ptr<net::Listener> inner, int64_t max, Clock& clock)
    : inner_(std::move(inner)),
      n_(std::make_shared<std::atomic<int64_t>>(0)),
      max_(max),
      clock_(clock),
      conns_(std::make_shared<registry>()) {
  SetLogger(log::Discard());
}

limitListener::~limitListener() = default;

LimitStats limitListener::Stats() const { return {evicted_.load(), dropped_.load()}; }

void limitListener::report(bool evicted, const std::shared_ptr<net::Conn>& c) {
  const int k = evicted ? 0 : 1;
  (evicted ? evicted_ : dropped_).fetch_add(1, std::memory_order_relaxed);
  const SteadyTime now = clock_.SteadyNow();
  uint64_t left = 0;
  {
    std::lock_guard lock(logMu_);
    if (lastLog_[k] && now - *lastLog_[k] < std::chrono::seconds(1)) {
      ++suppressed_[k];
      return;
    }
    lastLog_[k] = now;
    left = std::exchange(suppressed_[k], 0);
  }
  std::string what = evicted
                         ? "Maximum number of connection reached: Closing idle connection %s->%s"
                         : "Maximum number of connection exceeded: Dropping connection %s->%s";
  if (left > 0) what += Sprintf(" (%d more since the last report)", left);
  Log()->Printf(what, addrText(c->RemoteAddr()), addrText(c->LocalAddr()));
}

Result<std::shared_ptr<net::Conn>> limitListener::Accept() {
  auto [c, err] = inner_->Accept();
  if (err) return {nullptr, err};
  if (n_->load() >= max_) {
    if (auto victim = longestIdle(*conns_)) {
      report(true, victim);
      (void)victim->Close();
    } else {
      report(false, c);
      (void)c->Close();
    }
  }
  n_->fetch_add(1);
  auto w = std::make_shared<wrapConn>(c, n_, conns_, clock_);
  {
    std::lock_guard lock(conns_->mu);
    conns_->conns.emplace(w.get(), w);
  }
  return {w, {}};
}

std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n,
                                             Clock& clock) {
  return std::make_shared<limitListener>(std::move(l), n, clock);
}

}  // namespace quelt::netutil
