/*
 * Turns WebSocket upgrades on an HTTP server into connections that a listener's Accept returns.
 * The HTTP handler upgrades a request, wraps the connection with the peer's address and parks it
 * in a queue shared with the listener; it then blocks until an Accept takes the connection or the
 * listener closes. One mutex and one condition variable cover both sides.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "listenutil/listenutil.h"
#include "log/escape.h"
#include "platform/base/io.h"
#include "platform/websocket/websocket.h"

namespace quelt::listenutil {

// One connection waiting at the hand-off point, owned by the handler that waits with it.
struct offer {
  std::shared_ptr<net::Conn> conn;
  bool taken = false;
};

// A WebSocket connection that names the TCP peer of its upgrade request as its remote address,
// so that the server's log lines say who it was; everything else is the WebSocket's own.
class peerConn final : public net::Conn, public net::idleReporter {
 public:
  peerConn(std::shared_ptr<net::Conn> ws, std::shared_ptr<const net::Addr> peer)
      : ws_(std::move(ws)), peer_(std::move(peer)) {}

  Result<size_t> Read(std::span<char> buf) override { return ws_->Read(buf); }
  Result<size_t> Write(std::span<const char> buf) override { return ws_->Write(buf); }
  Error Close() override { return ws_->Close(); }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return ws_->LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return peer_; }
  Error SetDeadline(std::optional<SteadyTime> t) override { return ws_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return ws_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override { return ws_->SetWriteDeadline(t); }
  void SetIdle(bool idle) override { net::ReportIdle(*ws_, idle); }

 private:
  const std::shared_ptr<net::Conn> ws_;
  const std::shared_ptr<const net::Addr> peer_;
};

class wsListenerState {
 public:
  // Waits until an Accept takes c (true) or the listener is closed (false; c is not taken).
  bool handOff(std::shared_ptr<net::Conn> c) {
    // Shared rather than on the stack: accept pops the offer from the queue and still uses it,
    // while this thread reads taken after waking.
    auto o = std::make_shared<offer>();
    o->conn = std::move(c);
    std::unique_lock lock(mu_);
    if (isClosed_) return false;
    waiting_.push_back(o);
    cv_.notify_all();
    // Handlers and accepters wait on the same condition variable, hence notify_all throughout: a
    // single wake-up could land on a thread whose predicate is still false.
    cv_.wait(lock, [&] { return o->taken || isClosed_; });
    // Tested before the closed state: if accept takes the offer and a close follows before this
    // thread wakes, the connection already belongs to the accepter and must not be reported as
    // refused.
    if (o->taken) return true;
    std::erase(waiting_, o);
    return false;
  }

  Result<std::shared_ptr<net::Conn>> accept() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return isClosed_ || !waiting_.empty(); });
    // Closing wins over queued offers; their handlers wake and get false.
    if (isClosed_) return {nullptr, err_ ? err_ : ErrEOF()};
    auto o = waiting_.front();
    waiting_.pop_front();
    o->taken = true;
    cv_.notify_all();
    return {o->conn, {}};
  }

  Error closeWithErr(Error err) {
    std::lock_guard lock(mu_);
    // The first close fixes the error. After CloseWithErr(e), a later Close() changes nothing and
    // returns e, and accept keeps returning e; after a plain Close() it returns EOF.
    if (!isClosed_) {
      isClosed_ = true;
      err_ = std::move(err);
      cv_.notify_all();
    }
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool isClosed_ = false;
  Error err_;
  std::deque<std::shared_ptr<offer>> waiting_;
};

Result<std::shared_ptr<net::Conn>> WSListener::Accept() {
  if (!s_) return {nullptr, errors::New("uninitialised WSListener")};
  return s_->accept();
}

Error WSListener::Close() { return CloseWithErr({}); }

Error WSListener::CloseWithErr(Error err) {
  if (!s_) return {};
  return s_->closeWithErr(std::move(err));
}

std::shared_ptr<const net::Addr> WSListener::Addr() const {
  // Never destroyed, so the address stays usable during static destruction.
  static const auto* const a = new std::shared_ptr<const net::Addr>(std::make_shared<const addr>());
  return *a;
}

std::pair<WSListener, HandlerFunc> WebsocketListener(std::shared_ptr<log::Interface> lg,
                                                     websocket::Limits limits) {
  if (!lg) lg = log::Discard();
  WSListener l;
  l.s_ = std::make_shared<wsListenerState>();
  // Weak, so a handler still registered with a server does not keep the listener's state alive;
  // once that is gone, new connections are closed straight away.
  std::weak_ptr<wsListenerState> weak = l.s_;
  HandlerFunc handler = [weak, lg, limits](http::ResponseWriter& w, const http::Request& r) {
    auto [conn, err] = websocket::Accept(w, r, limits);
    if (err) {
      lg->Printf("Error accepting websocket connection: %s", log::Escape(err.Message()));
      return;
    }
    if (r.remoteAddr) conn = std::make_shared<peerConn>(std::move(conn), r.remoteAddr);
    auto s = weak.lock();
    // Passes a copy of the pointer, leaving conn valid here to close after a refusal.
    if (!s || !s->handOff(conn)) (void)conn->Close();
  };
  return {l, handler};
}

}  // namespace quelt::listenutil
