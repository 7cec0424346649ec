/*
 * Opens TCP listeners and connections on non-blocking sockets and gives them blocking calls with
 * deadlines and a close that other threads can make. ListenTCP and DialTCP turn a host and port
 * into socket addresses and try them in turn; the sockets that come of it, and those Accept takes,
 * end up in a pollFD. Read, Write and Accept share one pattern: enter the pollFD, try the system
 * call, and on EAGAIN wait and try again. The mutex in pollFD guards the state these calls share
 * with Close and the deadline setters, and is released while a call sleeps.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/net/net.h"

namespace quelt::net {
namespace {

// A non-blocking descriptor shared by one reader, one writer and any number of threads that
// close it or move its deadlines. Blocked calls wait in ppoll on the descriptor and on an
// eventfd; Close and deadline changes signal the eventfd. The descriptors are closed only once
// no call is inside them.
class pollFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // efd may be -1: the eventfd is then made by the first call that has to wait, so that a
  // connection driven by an event loop (lent) never holds one.
  pollFD(int fd, int efd, bool socket) : fd_(fd), efd_(efd), socket_(socket) {}
  ~pollFD() {
    // Only for an object dropped without close(); after a close the numbers may already belong to
    // other descriptors, so they must not be closed twice.
    if (!fdsClosed_) closeFds();
  }
  pollFD(const pollFD&) = delete;
  pollFD& operator=(const pollFD&) = delete;

  int fd() const { return fd_; }

  // Enters a call in direction dir: null, to be paired with leave(); or ErrClosed(), or
  // ErrDeadlineExceeded() when dir's deadline has passed.
  Error enter(Dir dir) {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    // A deadline equal to the current time counts as passed, and the call fails even if data is
    // ready.
    if (deadline_[dir] && *deadline_[dir] <= std::chrono::steady_clock::now()) {
      return ErrDeadlineExceeded();
    }
    // The count is what keeps fd_ open, and its number from being reused, while the caller uses it
    // without holding mu_.
    ++active_;
    return {};
  }
  void leave() {
    std::lock_guard lock(mu_);
    // When close() came during calls, the last of them to leave closes the descriptors.
    if (--active_ == 0 && closed_) closeFds();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Lending to an event loop counts as a call in progress: the descriptor stays open until the
  // loan ends. -1 when closed or lent before.
  int lend() {
    std::lock_guard lock(mu_);
    if (closed_ || lent_) return -1;
    // Never reset, so a second loan is refused even after the first has ended; leave() ends the
    // loan by dropping the count taken here.
    lent_ = true;
    ++active_;
    return fd_;
  }

  // Whether the peer has shut its side down or reset the connection (or it is closed here),
  // without waiting or reading.
  bool peerGone() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;
      // Counted directly rather than through enter(), so a passed deadline does not stop the
      // check.
      ++active_;
    }
    pollfd p{fd_, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    leave();
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Waits until the descriptor may be ready for dir, or a wake-up. Null when the caller should
  // retry its operation; ErrClosed() or ErrDeadlineExceeded() otherwise.
  Error wait(Dir dir) {
    std::unique_lock lock(mu_);
    if (closed_) return ErrClosed();
    std::optional<SteadyTime> deadline = deadline_[dir];
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      // ppoll takes a relative timeout, so the time left is worked out anew on each wait. With 1.5
      // s left, ns is 1500000000, which gives tv_sec 1 and tv_nsec 500000000.
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return ErrDeadlineExceeded();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    if (efd_ < 0) {
      efd_ = newEventFD();
      if (efd_ < 0) return ErrnoError(errno);
    }
    blocked_[dir] = true;
    // Records which deadline change this wait has taken into account. gen_ and deadline_ were read
    // under the same lock, so a later setDeadline leaves seen_ behind gen_.
    seen_[dir] = gen_;
    const int efd = efd_;
    // A close or deadline change between this unlock and ppoll is not lost: blocked_ is already
    // set and efd_ exists, so the eventfd is written and ppoll returns at once.
    lock.unlock();

    pollfd fds[2] = {{fd_, static_cast<short>(dir == kRead ? POLLIN : POLLOUT), 0},
                     {efd, POLLIN, 0}};
    // A timeout (n is 0) is not reported here. The caller retries its system call, and if that
    // still gives EAGAIN the next wait() finds the deadline passed.
    int n = ppoll(fds, 2, timeout, nullptr);
    // Saved before taking the lock again, which could change errno.
    int err = errno;

    lock.lock();
    blocked_[dir] = false;
    // After close the eventfd is left readable, so that whichever side is still to poll it wakes
    // as well.
    if (n > 0 && (fds[1].revents & POLLIN) != 0 && !closed_) {
      // Drain the wake-up once the other side, if it is blocked, has seen it as well.
      Dir other = dir == kRead ? kWrite : kRead;
      // Say both sides wait with seen_ 4 and a deadline change makes gen_ 5. If the reader wakes
      // first, it sees the writer blocked with 4 and leaves the signal in place; the writer then
      // wakes and drains it, as the reader is either no longer blocked or waiting again with 5.
      // Draining early could leave the writer asleep on its old deadline.
      if (!blocked_[other] || seen_[other] == gen_) {
        uint64_t v;
        (void)!::read(efd, &v, sizeof v);
      }
    }
    if (n < 0 && err != EINTR) return ErrnoError(err);
    return {};
  }

  // An empty t removes the deadline. The change reaches a call that is already waiting, which
  // wakes, retries and waits again with the new value.
  void setDeadline(Dir dir, std::optional<SteadyTime> t) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    deadline_[dir] = t;
    ++gen_;
    // With nobody blocked no signal is needed, since the next wait() reads the new deadline
    // itself. A leftover signal would only cause a needless wake-up.
    if (blocked_[kRead] || blocked_[kWrite]) signalLocked();
  }

  // Closes: wakes every blocked call; the descriptors go when the last call leaves.
  bool close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Acts on the connection at once, even while calls or a loan keep the descriptor open: the
    // peer sees the end of the stream and pending receives return.
    if (socket_) ::shutdown(fd_, SHUT_RDWR);
    // Must come before closeFds(), which closes the eventfd written here.
    signalLocked();
    if (active_ == 0) closeFds();
    return true;
  }

 private:
  void signalLocked() {
    // No eventfd means that no call has waited yet, so there is nobody to wake.
    if (efd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  // Called with mu_ held and active_ at 0, or from the destructor.
  void closeFds() {
    fdsClosed_ = true;
    ::close(fd_);
    if (efd_ >= 0) ::close(efd_);
  }

  // Non-blocking because wait() reads it with mu_ held: the other side may have drained it first,
  // and a blocking read would then hang with the lock taken.
  static int newEventFD() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  const int fd_;
  int efd_;  // guarded by mu_
  const bool socket_;

  std::mutex mu_;
  // Guarded by mu_.
  bool closed_ = false;
  bool fdsClosed_ = false;
  bool lent_ = false;
  int active_ = 0;
  std::optional<SteadyTime> deadline_[2];
  uint64_t gen_ = 0;
  bool blocked_[2] = {false, false};
  uint64_t seen_[2] = {0, 0};
};

// Enters a pollFD for the length of a scope.
class callGuard {
 public:
  callGuard(pollFD& fd, pollFD::Dir dir) : fd_(fd), err_(fd.enter(dir)) {}
  ~callGuard() {
    // A refused enter() did not raise the count, so it must not be lowered.
    if (!err_) fd_.leave();
  }
  callGuard(const callGuard&) = delete;
  callGuard& operator=(const callGuard&) = delete;
  // Why the call may not go ahead, or null.
  const Error& err() const { return err_; }

 private:
  pollFD& fd_;
  const Error err_;
};

// Gives the address as text and port. An IPv6 address with a scope gets the interface name, as in
// fe80::1%eth0, or the bare index, as in fe80::1%2, when the index has no name. Any other family
// gives an empty address with port 0.
std::shared_ptr<const TCPAddr> sockaddrToAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return std::make_shared<const TCPAddr>(buf, ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::string ip;
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
      inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], buf, sizeof buf);
      ip = buf;
    } else {
      inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      ip = buf;
      if (sin6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        ip += "%";
        ip += if_indextoname(sin6.sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(sin6.sin6_scope_id);
      }
    }
    return std::make_shared<const TCPAddr>(ip, ntohs(sin6.sin6_port));
  }
  return std::make_shared<const TCPAddr>("", 0);
}

std::shared_ptr<const TCPAddr> localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On failure the family is set to one that sockaddrToAddr turns into the empty address, so the
  // caller always gets a non-null pointer.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  return sockaddrToAddr(ss);
}

std::shared_ptr<const TCPAddr> remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  return sockaddrToAddr(ss);
}

// Sends small writes without delay, and probes a silent peer after 15 seconds idle and every 15
// seconds from then on. Results are ignored: a socket that refuses an option is still used.
void setStreamOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

int newEventFD() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// A connected TCP stream. Both addresses are read once at construction, so they can still be
// reported, and used in error texts, after the socket is closed or the peer has gone.
class tcpConn final : public Conn, public peerWatcher, public socketLender {
 public:
  // Takes ownership of fd and efd (-1: made when a call first waits).
  tcpConn(int fd, int efd) : fd_(fd, efd, true), local_(localAddr(fd)), remote_(remoteAddr(fd)) {}
  ~tcpConn() override = default;

  Result<size_t> Read(std::span<char> buf) override {
    callGuard guard(fd_, pollFD::kRead);
    if (guard.err()) return {0, opError("read", guard.err())};
    // Returned before recv, whose 0 for an empty buffer would be taken for the end of the stream.
    // A closed connection or passed deadline is still reported first.
    if (buf.empty()) return {0, {}};
    for (;;) {
      ssize_t n = ::recv(fd_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      int err = errno;
      // Checked before n == 0, because the shutdown in close() also makes recv return 0; a local
      // close must give ErrClosed() and not ErrEOF().
      if (fd_.closed()) return {0, opError("read", ErrClosed())};
      if (n == 0) return {0, ErrEOF()};
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return {0, opError("read", ErrnoError(err))};
      if (Error werr = fd_.wait(pollFD::kRead)) return {0, opError("read", werr)};
    }
  }

  // Sends the whole buffer unless an error stops it, and then returns how much went out before. If
  // send takes 4000 of 10000 bytes, done becomes 4000 and the next round offers the remaining
  // 6000.
  Result<size_t> Write(std::span<const char> buf) override {
    callGuard guard(fd_, pollFD::kWrite);
    if (guard.err()) return {0, opError("write", guard.err())};
    size_t done = 0;
    while (done < buf.size()) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd_.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int err = errno;
      if (fd_.closed()) return {done, opError("write", ErrClosed())};
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return {done, opError("write", ErrnoError(err))};
      if (Error werr = fd_.wait(pollFD::kWrite)) return {done, opError("write", werr)};
    }
    return {done, {}};
  }

  Error Close() override {
    if (!fd_.close()) return opError("close", ErrClosed());
    return {};
  }

  std::shared_ptr<const Addr> LocalAddr() const override { return local_; }
  std::shared_ptr<const Addr> RemoteAddr() const override { return remote_; }

  // peerWatcher
  bool PeerGone() override { return fd_.peerGone(); }

  // socketLender
  int LendSocket() override { return fd_.lend(); }
  // Drops the count taken by lend(); if the connection was closed during the loan and no other
  // call is inside, this closes the descriptor. Call it once for each successful LendSocket.
  void ReturnSocket() override { fd_.leave(); }

  Error SetDeadline(std::optional<SteadyTime> t) override {
    // The two directions are set one after the other, not as one atomic step.
    if (Error err = SetReadDeadline(t)) return err;
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(std::optional<SteadyTime> t) override {
    return setDeadline(pollFD::kRead, t);
  }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override {
    return setDeadline(pollFD::kWrite, t);
  }

 private:
  Error setDeadline(pollFD::Dir dir, std::optional<SteadyTime> t) {
    if (fd_.closed()) return opError("set deadline", ErrClosed());
    fd_.setDeadline(dir, t);
    return {};
  }

  Error opError(const char* op, Error cause) const {
    return errors::Make<OpError>(std::string(op) + " tcp",
                                 local_->String() + "->" + remote_->String(), std::move(cause));
  }

  pollFD fd_;
  const std::shared_ptr<const TCPAddr> local_;
  const std::shared_ptr<const TCPAddr> remote_;
};

// A listening socket. It is not shut down on Close; a blocked Accept is woken through the eventfd,
// which is why one is passed in from the start.
class tcpListener final : public Listener {
 public:
  tcpListener(int fd, int efd) : fd_(fd, efd, false), addr_(localAddr(fd)) {}

  Result<std::shared_ptr<Conn>> Accept() override {
    callGuard guard(fd_, pollFD::kRead);
    if (guard.err()) return {nullptr, opError(guard.err())};
    for (;;) {
      // The flags are set as the socket is made: tcpConn relies on EAGAIN from a non-blocking
      // socket, and close-on-exec leaves no gap in which another thread's exec could inherit it.
      int cfd = ::accept4(fd_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        setStreamOptions(cfd);
        return {std::make_shared<tcpConn>(cfd, -1), {}};
      }
      int err = errno;
      if (fd_.closed()) return {nullptr, opError(ErrClosed())};
      // A connection reset before it was accepted is no failure of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return {nullptr, opError(ErrnoError(err))};
      if (Error werr = fd_.wait(pollFD::kRead)) return {nullptr, opError(werr)};
    }
  }

  Error Close() override {
    if (!fd_.close()) return opError(ErrClosed());
    return {};
  }

  std::shared_ptr<const net::Addr> Addr() const override { return addr_; }

 private:
  Error opError(Error cause) const {
    return errors::Make<OpError>("accept tcp", addr_->String(), std::move(cause));
  }

  pollFD fd_;
  const std::shared_ptr<const TCPAddr> addr_;
};

// Accepts decimal digits only; an empty port means 0. The limit is checked after each digit, so v
// cannot overflow: for "65536" it reaches 6553, then 65536, and is refused.
Result<uint16_t> parsePort(std::string_view hostPort, const std::string& port) {
  if (port.empty()) return {0, {}};
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || (v = v * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      return {0, errors::New("address " + std::string(hostPort) + ": invalid port")};
    }
  }
  return {static_cast<uint16_t>(v), {}};
}

// getaddrinfo's results, owned.
struct addrInfo {
  // Three parallel vectors: index i in each describes the same address.
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  std::vector<int> families;
};

Result<addrInfo> resolve(const std::string& host, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A null host with AI_PASSIVE means the wildcard address, and without it the loopback address,
  // so dialling an empty host reaches this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? ErrnoError(errno).Message() : gai_strerror(rc);
    return {{}, errors::New("lookup " + host + ": " + why)};
  }
  addrInfo out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
    out.families.push_back(ai->ai_family);
  }
  freeaddrinfo(res);
  if (out.addrs.empty()) return {{}, errors::New("lookup " + host + ": no suitable address")};
  return {std::move(out), {}};
}

std::string sockaddrText(const sockaddr_storage& ss) { return sockaddrToAddr(ss)->String(); }

// Binds and listens on one address; on failure the error names the failing call.
Result<int> listenOn(const sockaddr_storage& ss, socklen_t len, bool dualStack) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Errorf("socket: %w", ErrnoError(errno))};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // Set explicitly both ways, as the system default can vary. Without dualStack an IPv6 listener
    // takes no IPv4 connections.
    int v6only = dualStack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return {-1, Errorf("bind: %w", ErrnoError(err))};
  }
  if (::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, Errorf("listen: %w", ErrnoError(err))};
  }
  return {fd, {}};
}

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(std::string_view hostPort) {
  auto opErr = [&](Error cause) {
    return Result<std::shared_ptr<Listener>>{
        nullptr, errors::Make<OpError>("listen tcp", std::string(hostPort), std::move(cause))};
  };
  auto [hp, err] = SplitHostPort(hostPort);
  if (err) return opErr(err);
  auto [port, perr] = parsePort(hostPort, hp.second);
  if (perr) return opErr(perr);

  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  bool dualStack = false;
  if (hp.first.empty()) {
    sockaddr_storage ss6{};
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(port);
    // The IPv6 wildcard comes first and, with dualStack, serves IPv4 as well. The IPv4 wildcard is
    // tried only if that fails, for example on a host without IPv6.
    candidates.emplace_back(ss6, sizeof(sockaddr_in6));
    sockaddr_storage ss4{};
    auto& sin = reinterpret_cast<sockaddr_in&>(ss4);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    candidates.emplace_back(ss4, sizeof(sockaddr_in));
    dualStack = true;
  } else {
    auto [ai, rerr] = resolve(hp.first, port, true);
    if (rerr) return opErr(rerr);
    // As Go does for a name, the IPv4 addresses come first.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < ai.addrs.size(); ++i) {
        if ((ai.families[i] == AF_INET) == (pass == 0)) {
          candidates.emplace_back(ai.addrs[i], ai.lens[i]);
        }
      }
    }
  }

  // The first address that can be bound wins, and just one listener is made. If all fail, the
  // error of the first is returned.
  Error first;
  for (auto& [ss, len] : candidates) {
    auto [fd, lerr] = listenOn(ss, len, dualStack);
    if (lerr) {
      if (!first) first = lerr;
      continue;
    }
    int efd = newEventFD();
    if (efd < 0) {
      int e = errno;
      ::close(fd);
      return opErr(ErrnoError(e));
    }
    return {std::make_shared<tcpListener>(fd, efd), {}};
  }
  return opErr(first);
}

Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view hostPort) {
  auto [hp, err] = SplitHostPort(hostPort);
  if (err) return {nullptr, errors::Make<OpError>("dial tcp", "", err)};
  auto [port, perr] = parsePort(hostPort, hp.second);
  if (perr) return {nullptr, errors::Make<OpError>("dial tcp", "", perr)};
  if (Error cerr = ctx.Err()) {
    return {nullptr, errors::Make<OpError>("dial tcp", std::string(hostPort), cerr)};
  }
  auto [ai, rerr] = resolve(hp.first, port, false);
  if (rerr) return {nullptr, errors::Make<OpError>("dial tcp", "", rerr)};

  // The context's end signals this eventfd, which every connect attempt polls.
  auto wake = std::shared_ptr<int>(new int(newEventFD()), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  if (*wake < 0) return {nullptr, errors::Make<OpError>("dial tcp", "", ErrnoError(errno))};
  CallbackRegistration reg = ctx.AfterDone([wake] {
    uint64_t one = 1;
    (void)!::write(*wake, &one, sizeof one);
  });

  Error first;
  for (size_t i = 0; i < ai.addrs.size(); ++i) {
    std::string addrText = sockaddrText(ai.addrs[i]);
    auto fail = [&](Error cause) {
      if (!first) first = errors::Make<OpError>("dial tcp", addrText, std::move(cause));
    };
    int fd = ::socket(ai.families[i], SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail(Errorf("socket: %w", ErrnoError(errno)));
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ai.addrs[i]), ai.lens[i]);
    int cerr = rc == 0 ? 0 : errno;
    // A connect interrupted by a signal goes on in the background, so EINTR is handled like
    // EINPROGRESS: wait for the socket to become writable instead of calling connect again.
    while (cerr == EINPROGRESS || cerr == EINTR) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {*wake, POLLIN, 0}};
      int n = ppoll(fds, 2, nullptr, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        cerr = errno;
        break;
      }
      // Leaves cerr as it was; the context check after the loop then reports the cancellation.
      if ((fds[1].revents & POLLIN) != 0) break;
      socklen_t len = sizeof cerr;
      // Fetches the outcome of the connect into cerr: 0 on success, which ends the loop, or the
      // error of this attempt.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &cerr, &len);
    }
    // Checked even after a successful connect: an ended context closes the socket and stops the
    // dial without trying further addresses.
    if (Error ctxErr = ctx.Err()) {
      ::close(fd);
      return {nullptr, errors::Make<OpError>("dial tcp", addrText, ctxErr)};
    }
    if (cerr != 0) {
      ::close(fd);
      fail(Errorf("connect: %w", ErrnoError(cerr)));
      continue;
    }
    setStreamOptions(fd);
    return {std::make_shared<tcpConn>(fd, -1), {}};
  }
  return {nullptr, first};
}

}  // namespace quelt::net
