#include <mutex>

#include "netutil/netutil.h"

namespace quelt::netutil {
namespace {

// A connection handed out by limitListener: everything but Close passes to the inner connection;
// the first Close closes it and gives the slot back.
class wrapConn final : public net::Conn {
 public:
  wrapConn(std::shared_ptr<net::Conn> inner, std::function<Error()> closeFn)
      : inner_(std::move(inner)), closeFn_(std::move(closeFn)) {}

  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<size_t> Write(std::span<const char> buf) override { return inner_->Write(buf); }
  Error Close() override {
    std::function<Error()> fn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return net::ErrClosed();
      closed_ = true;
      fn = std::move(closeFn_);
    }
    if (!fn) return {};
    return fn();
  }
  std::shared_ptr<const net::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::shared_ptr<const net::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(std::optional<SteadyTime> t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<SteadyTime> t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<SteadyTime> t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  const std::shared_ptr<net::Conn> inner_;
  std::mutex mu_;
  bool closed_ = false;
  std::function<Error()> closeFn_;
};

std::string addrText(const std::shared_ptr<const net::Addr>& a) {
  return a ? a->String() : "<nil>";
}

}  // namespace

limitListener::limitListener(std::shared_ptr<net::Listener> inner, int64_t max)
    : inner_(std::move(inner)), n_(std::make_shared<std::atomic<int64_t>>(0)), max_(max) {
  SetLogger(log::Discard());
}

Result<std::shared_ptr<net::Conn>> limitListener::Accept() {
  auto [c, err] = inner_->Accept();
  if (err) return {nullptr, err};
  if (n_->load() >= max_) {
    Log()->Printf("Maximum number of connection exceeded: Dropping connection %s->%s",
                  addrText(c->RemoteAddr()), addrText(c->LocalAddr()));
    (void)c->Close();
  }
  n_->fetch_add(1);
  auto n = n_;
  auto inner = c;
  std::shared_ptr<net::Conn> w = std::make_shared<wrapConn>(c, [n, inner]() {
    Error e = inner->Close();
    n->fetch_sub(1);
    return e;
  });
  return {w, {}};
}

std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n) {
  return std::make_shared<limitListener>(std::move(l), n);
}

}  // namespace quelt::netutil
