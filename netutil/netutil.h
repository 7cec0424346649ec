#pragma once

// Connection plumbing shared by the listeners and the gRPC clients: a listener that caps the
// number of simultaneously open connections, and the dial functions that open the byte stream of
// a gRPC client connection (TCP, WebSocket), with a retrying wrapper.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::netutil {

// A listener passing at most max connections open at a time. A connection accepted while the
// count is at or above the cap is logged ("Maximum number of connection exceeded: Dropping
// connection <remote>-><local>"), closed, and still handed out: the caller's first use of it
// fails and its Close gives the slot back. Every connection handed out counts until its first
// Close; a second Close of it returns ErrClosed() and leaves the count alone. Addr and Close are
// those of the inner listener. Thread-safe; the count is changed only atomically.
class limitListener final : public net::Listener, public log::BasicLogable {
 public:
  limitListener(std::shared_ptr<net::Listener> inner, int64_t max);

  Result<std::shared_ptr<net::Conn>> Accept() override;
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }

  // The number of connections counted now.
  int64_t Count() const { return n_->load(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  std::shared_ptr<std::atomic<int64_t>> n_;
  const int64_t max_;
};

// limitListener around l with the cap n and the discarding logger.
std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n);

// Opens a connected byte stream, bounded by ctx.
using DialWithContextFunc = std::function<Result<std::shared_ptr<net::Conn>>(const Context& ctx)>;

// Dials TCP to "host:port" (host and port joined by a colon, no brackets added), bounded only by
// ctx. Logs "Dialling <host>:<port>..." before and "Error establishing connection: <error>" after
// a failure. A null lg discards.
DialWithContextFunc DefaultTCPDialWithContextFunc(std::string host, int port,
                                                  std::shared_ptr<log::Interface> lg);

// Performs the WebSocket opening handshake for uri (ws://host[:port]/path), offering
// permessage-deflate without context takeover, and returns the WebSocket as a byte stream (one
// binary message per Write). Logs "Dialling <uri>..." and, on failure, "Error establishing
// connection: <error>"; a failure reads "failed to WebSocket dial: <cause>". A null lg discards.
DialWithContextFunc WebSocketDialWithContextFunc(std::string uri,
                                                 std::shared_ptr<log::Interface> lg);

// Retries dial up to 10 attempts in all, waiting 1, 2, 4, 8, 16, 32, 64, 64 and 64 s on clock
// between them. An attempt failing with ctx's own cancellation or deadline error, and ctx ending
// during a wait, return ctx's error at once; the tenth failure is returned as it is.
DialWithContextFunc RetryDialWithContext(DialWithContextFunc dial, Clock& clock = RealClock());

}  // namespace quelt::netutil
