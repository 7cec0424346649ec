#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "netutil/netutil.h"
#include "platform/base/fmt.h"

namespace quelt::netutil {
namespace {

class wrapConn;

}  // namespace

// The connections a limitListener handed out that are still open, for finding the one that
// made least progress, and how many are open per peer address.
struct limitListener::registry {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<const void*, std::weak_ptr<wrapConn>> conns;
  std::unordered_map<std::string, int64_t> perIP;
  // The listener's report, for outcomes a connection learns of itself (its PROXY header); empty
  // once the listener is gone. Guarded by reportMu.
  std::mutex reportMu;
  std::function<void(int what, const net::Conn& c, const std::string& cause)> reporter;

  void report(int what, const net::Conn& c, const std::string& cause) {
    std::lock_guard lock(reportMu);
    if (reporter) reporter(what, c, cause);
  }
  // Counts one more connection of ip unless it has max open; false when over.
  bool take(const std::string& ip, int64_t max) {
    std::lock_guard lock(mu);
    int64_t& held = perIP[ip];
    if (held >= max) {
      if (held == 0) perIP.erase(ip);
      return false;
    }
    ++held;
    return true;
  }

  void remove(const void* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  void release(const std::string& ip) {
    if (ip.empty()) return;
    std::lock_guard lock(mu);
    if (auto it = perIP.find(ip); it != perIP.end() && --it->second <= 0) perIP.erase(it);
  }
};

namespace {

constexpr int64_t kBusy = -1;
// More bytes than a TLS handshake and a request head (16 KiB at most on every door) take: a
// connection that has received this many is past its head, at work.
constexpr int64_t kOpeningBytes = 64 << 10;

int64_t ticks(Clock& clock) { return clock.SteadyNow().time_since_epoch().count(); }

// d in steady clock ticks; 0 for none.
int64_t tickCount(Duration d) {
  if (d.Nanoseconds() <= 0) return 0;
  return std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(d.Nanoseconds()))
      .count();
}

// The IP of a TCP peer, an IPv4-mapped IPv6 address written as IPv4; empty for other peers.
std::string peerIPOf(const std::shared_ptr<const net::Addr>& addr) {
  auto a = std::dynamic_pointer_cast<const net::TCPAddr>(addr);
  if (!a) return "";
  std::string ip = a->IP();
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip.erase(0, 7);
  return ip;
}

// A connection handed out by limitListener: everything but Read and Close passes to the inner
// connection; Read notes the first byte; the first Close closes it, leaves the registry and
// gives the slot back.
class wrapConn final : public net::Conn,
                       public net::idleReporter,
                       public net::peerWatcher,
                       public net::socketLender {
 public:
  wrapConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<std::atomic<int64_t>> n,
           std::shared_ptr<limitListener::registry> reg, Clock& clock, std::string ip,
           const LimitOptions& options)
      : inner_(std::move(inner)),
        n_(std::move(n)),
        reg_(std::move(reg)),
        clock_(clock),
        ip_(std::move(ip)),
        acceptedAt_(ticks(clock)),
        proxy_(options.proxyProtocol),
        maxPerIP_(options.maxPerIP),
        handshake_(options.handshake) {
    if (!proxy_) headerDone_.store(true);
  }
  ~wrapConn() override { reg_->remove(this); }

  Result<size_t> Read(std::span<char> buf) override {
    if (!headerDone_.load(std::memory_order_acquire)) {
      if (Error e = readHeader()) return {0, e};
    }
    auto r = inner_->Read(buf);
    if (r.value > 0 && received_.load(std::memory_order_relaxed) <= kOpeningBytes) {
      received_.fetch_add(static_cast<int64_t>(r.value));
    }
    return r;
  }
  Result<size_t> Write(std::span<const char> buf) override { return inner_->Write(buf); }
  Error Close() override {
    if (closed_.exchange(true)) return net::ErrClosed();
    reg_->remove(this);
    Error e = inner_->Close();
    std::string ip;
    {
      std::lock_guard lock(ipMu_);
      ip = std::move(ip_);
      ip_.clear();
    }
    reg_->release(ip);
    n_->fetch_sub(1);
    return e;
  }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override {
    if (headerDone_.load(std::memory_order_acquire) && source_) return source_;
    return inner_->RemoteAddr();
  }
  Error SetDeadline(std::optional<SteadyTime> t) override {
    noteReadDeadline(t);
    return inner_->SetDeadline(t);
  }
  Error SetReadDeadline(std::optional<SteadyTime> t) override {
    noteReadDeadline(t);
    return inner_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override {
    return inner_->SetWriteDeadline(t);
  }

  // peerWatcher
  bool PeerGone() override { return net::PeerGone(*inner_); }

  // socketLender: the loop's bytes are counted here as Read counts them, and the PROXY header
  // is taken off their front, with the checks of the first Read.
  int LendSocket() override {
    auto* l = dynamic_cast<net::socketLender*>(inner_.get());
    return l == nullptr ? -1 : l->LendSocket();
  }
  void ReturnSocket() override {
    if (auto* l = dynamic_cast<net::socketLender*>(inner_.get())) l->ReturnSocket();
  }
  Result<size_t> Received(std::span<const char> bytes) override {
    if (received_.load(std::memory_order_relaxed) <= kOpeningBytes) {
      received_.fetch_add(static_cast<int64_t>(bytes.size()));
    }
    if (headerDone_.load(std::memory_order_acquire)) return {0, {}};
    size_t used = 0;
    for (;;) {
      const size_t want = headerSize_ == 0 ? kProxyPrefixBytes : headerSize_;
      const size_t k = std::min(want - loopHeader_.size(), bytes.size() - used);
      loopHeader_.append(bytes.data() + used, k);
      used += k;
      if (loopHeader_.size() < want) return {used, {}};
      if (headerSize_ == 0) {
        auto [size, err] = ProxyHeaderSize(loopHeader_);
        if (err) return {used, headerFailed(err)};
        headerSize_ = size;
        if (size > loopHeader_.size()) continue;
      }
      Error err = headerRead(loopHeader_);
      loopHeader_.clear();
      return {used, err};
    }
  }

  // idleReporter: the first report of either kind says the handshake is over.
  void SetIdle(bool idle) override {
    reported_.store(true);
    // A repeated report keeps the first moment.
    if (!idle) {
      idleSince_.store(kBusy);
    } else {
      int64_t busy = kBusy;
      idleSince_.compare_exchange_strong(busy, ticks(clock_));
    }
  }

  // How much it has done, least first, with the moment that orders connections of one rank
  // (earliest first); kAtWork is never closed for another.
  enum Rank { kSilent, kOpening, kIdle, kAtWork };
  std::pair<Rank, int64_t> progress(int64_t now, int64_t handshake) const {
    // Read in this order: a report implies bytes were read before it.
    const bool reported = reported_.load();
    const int64_t received = received_.load();
    if (received == 0 && !reported) return {kSilent, acceptedAt_};
    if (!reported) {
      if (handshake > 0 && now - acceptedAt_ < handshake && received <= kOpeningBytes) {
        return {kOpening, acceptedAt_};
      }
      return {kAtWork, 0};
    }
    const int64_t since = idleSince_.load();
    if (since != kBusy) return {kIdle, since};
    return {kAtWork, 0};
  }

 private:
  void noteReadDeadline(std::optional<SteadyTime> t) {
    if (headerDone_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(deadlineMu_);
    readDeadline_ = t;
  }

  // Reads exactly the PROXY header (nothing of what follows it), within the handshake time and
  // the reader's own deadline, then counts the client's address. On failure the connection is
  // closed, reported and the error returned.
  Error readHeader() {
    std::lock_guard lock(headerMu_);
    if (headerDone_.load()) return {};
    std::optional<SteadyTime> until;
    {
      std::lock_guard dl(deadlineMu_);
      until = readDeadline_;
    }
    if (handshake_.Nanoseconds() > 0) {
      // Socket deadlines run on the real clock, whatever clock_ is.
      const SteadyTime limit = openedAt_ + std::chrono::duration_cast<SteadyTime::duration>(
                                               std::chrono::nanoseconds(handshake_.Nanoseconds()));
      if (!until || limit < *until) until = limit;
    }
    (void)inner_->SetReadDeadline(until);
    std::string header(kProxyPrefixBytes, '\0');
    Error err = readFull(std::span<char>(header));
    if (!err) {
      auto [size, serr] = ProxyHeaderSize(header);
      err = serr;
      if (!err && size > header.size()) {
        const size_t have = header.size();
        header.resize(size);
        err = readFull(std::span<char>(header).subspan(have));
      }
    }
    {
      std::lock_guard dl(deadlineMu_);
      (void)inner_->SetReadDeadline(readDeadline_);
    }
    if (err) return headerFailed(err);
    return headerRead(header);
  }

  // A PROXY header that could not be read or parsed: reported, and the connection closed.
  Error headerFailed(const Error& err) {
    if (!closed_.load()) reg_->report(limitListener::kProxy, *this, err.Message());
    (void)Close();
    return err;
  }

  // The whole header was read: its client becomes the remote address, counted per address.
  Error headerRead(std::string_view header) {
    auto [source, perr] = ParseProxyHeader(header);
    if (perr) return headerFailed(perr);
    source_ = std::move(source);
    headerDone_.store(true, std::memory_order_release);
    if (maxPerIP_ > 0) {
      const std::string ip = peerIPOf(RemoteAddr());
      bool over = false;
      if (!ip.empty()) {
        std::lock_guard ipLock(ipMu_);
        if (!closed_.load()) {
          over = !reg_->take(ip, maxPerIP_);
          if (!over) ip_ = ip;
        }
      }
      if (over) {
        reg_->report(limitListener::kPerIP, *this, "");
        (void)Close();
        return Errorf("maximum number of connections per address exceeded");
      }
    }
    return {};
  }

  Error readFull(std::span<char> buf) {
    while (!buf.empty()) {
      auto [n, err] = inner_->Read(buf);
      if (n > 0) {
        received_.fetch_add(static_cast<int64_t>(n));
        buf = buf.subspan(n);
        continue;
      }
      if (err) return err;
    }
    return {};
  }

  const std::shared_ptr<net::Conn> inner_;
  const std::shared_ptr<std::atomic<int64_t>> n_;
  const std::shared_ptr<limitListener::registry> reg_;
  Clock& clock_;
  std::mutex ipMu_;
  // The peer's address counted in the registry's perIP; empty when not counted. Guarded by
  // ipMu_.
  std::string ip_;
  const int64_t acceptedAt_;
  const SteadyTime openedAt_ = std::chrono::steady_clock::now();
  const bool proxy_;
  const int64_t maxPerIP_;
  const Duration handshake_;
  // Held while the PROXY header is read: one reader reads it.
  std::mutex headerMu_;
  // The reader's own read deadline while the header is read, not held across a Read: a deadline
  // set from another thread reaches the socket at once. Guards readDeadline_.
  std::mutex deadlineMu_;
  std::optional<SteadyTime> readDeadline_;
  // Set (release) once the PROXY header was read, or at once without one; source_ is written
  // before and not after.
  std::atomic<bool> headerDone_ = false;
  std::shared_ptr<const net::TCPAddr> source_;
  std::atomic<bool> closed_ = false;
  // The PROXY header as it comes from a loop, and its size once known (0 before); the loop's.
  std::string loopHeader_;
  size_t headerSize_ = 0;
  // Bytes read, counted up to just past kOpeningBytes.
  std::atomic<int64_t> received_ = 0;
  std::atomic<bool> reported_ = false;
  std::atomic<int64_t> idleSince_ = kBusy;
};

std::string addrText(const std::shared_ptr<const net::Addr>& a) {
  return a ? a->String() : "<nil>";
}

std::string peerIP(const net::Conn& c) { return peerIPOf(c.RemoteAddr()); }

// The open connection of reg that has made least progress, and its rank; null when every one
// is at work.
std::pair<std::shared_ptr<wrapConn>, wrapConn::Rank> leastProgress(limitListener::registry& reg,
                                                                   int64_t now, int64_t handshake) {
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
  std::pair<wrapConn::Rank, int64_t> bestAt{wrapConn::kAtWork, 0};
  for (auto& c : open) {
    const auto at = c->progress(now, handshake);
    if (at.first == wrapConn::kAtWork || (best && at >= bestAt)) continue;
    best = c;
    bestAt = at;
  }
  return {best, bestAt.first};
}

}  // namespace

limitListener::limitListener(std::shared_ptr<net::Listener> inner, LimitOptions options,
                             Clock& clock)
    : inner_(std::move(inner)),
      n_(std::make_shared<std::atomic<int64_t>>(0)),
      options_(options),
      clock_(clock),
      conns_(std::make_shared<registry>()) {
  SetLogger(log::Discard());
  std::lock_guard lock(conns_->reportMu);
  conns_->reporter = [this](int what, const net::Conn& c, const std::string& cause) {
    report(static_cast<Outcome>(what), c, cause);
  };
}

limitListener::~limitListener() {
  std::lock_guard lock(conns_->reportMu);
  conns_->reporter = nullptr;
}

LimitStats limitListener::Stats() const {
  return {.evicted = counts_[kEvictedIdle].load(),
          .dropped = counts_[kDropped].load(),
          .evictedOpening = counts_[kEvictedOpening].load(),
          .perIP = counts_[kPerIP].load(),
          .proxy = counts_[kProxy].load()};
}

void limitListener::report(Outcome what, const net::Conn& c, const std::string& cause) {
  counts_[what].fetch_add(1, std::memory_order_relaxed);
  const SteadyTime now = clock_.SteadyNow();
  uint64_t left = 0;
  {
    std::lock_guard lock(logMu_);
    if (lastLog_[what] && now - *lastLog_[what] < std::chrono::seconds(1)) {
      ++suppressed_[what];
      return;
    }
    lastLog_[what] = now;
    left = std::exchange(suppressed_[what], 0);
  }
  std::string line;
  switch (what) {
    case kEvictedIdle:
      line = "Maximum number of connection reached: Closing idle connection %s->%s";
      break;
    case kDropped:
      line = "Maximum number of connection exceeded: Dropping connection %s->%s";
      break;
    case kEvictedOpening:
      line =
          "Maximum number of connection reached: Closing connection %s->%s that had not finished "
          "its handshake";
      break;
    case kProxy:
      line = "Invalid PROXY protocol header from %s->%s: %s";
      break;
    default:
      line = "Maximum number of connections per address exceeded: Dropping connection %s->%s";
  }
  if (left > 0) line += Sprintf(" (%d more since the last report)", left);
  if (what == kProxy) {
    Log()->Printf(line, addrText(c.RemoteAddr()), addrText(c.LocalAddr()), cause);
  } else {
    Log()->Printf(line, addrText(c.RemoteAddr()), addrText(c.LocalAddr()));
  }
}

Result<std::shared_ptr<net::Conn>> limitListener::Accept() {
  for (;;) {
    auto [c, err] = inner_->Accept();
    if (err) return {nullptr, err};
    std::string ip;
    // With a PROXY header the address to count is known at the first Read.
    if (options_.maxPerIP > 0 && !options_.proxyProtocol) {
      ip = peerIP(*c);
      bool over = false;
      if (!ip.empty()) {
        std::lock_guard lock(conns_->mu);
        int64_t& held = conns_->perIP[ip];
        over = held >= options_.maxPerIP;
        if (!over) ++held;
      }
      if (over) {
        report(kPerIP, *c);
        (void)c->Close();
        continue;
      }
    }
    bool dropped = false;
    if (options_.max > 0 && n_->load() >= options_.max) {
      auto [victim, rank] = leastProgress(*conns_, ticks(clock_), tickCount(options_.handshake));
      if (victim) {
        report(rank == wrapConn::kIdle ? kEvictedIdle : kEvictedOpening, *victim);
        (void)victim->Close();
      } else {
        report(kDropped, *c);
        (void)c->Close();
        dropped = true;
      }
    }
    n_->fetch_add(1);
    auto w = std::make_shared<wrapConn>(c, n_, conns_, clock_, std::move(ip), options_);
    // A dropped one is closed already: nothing to choose.
    if (!dropped) {
      std::lock_guard lock(conns_->mu);
      conns_->conns.emplace(w.get(), w);
    }
    return {w, {}};
  }
}

std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n,
                                             Clock& clock) {
  return std::make_shared<limitListener>(std::move(l), n, clock);
}

std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, LimitOptions options,
                                             Clock& clock) {
  return std::make_shared<limitListener>(std::move(l), options, clock);
}

}  // namespace quelt::netutil
