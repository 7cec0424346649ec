#pragma once

// Connection plumbing shared by the listeners and the gRPC clients: a listener that caps the
// number of simultaneously open connections (closing idle ones first), and the dial functions that
// open the byte stream of a gRPC client connection (TCP, WebSocket), with a retrying wrapper.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::netutil {

// What a limitListener did at its cap, counted since it was made.
struct LimitStats {
  // Idle connections closed to make room for a new one.
  uint64_t evicted = 0;
  // New connections closed because no connection was idle.
  uint64_t dropped = 0;

  bool operator==(const LimitStats&) const = default;
};

// A listener passing at most max connections open at a time.
//
// Connections handed out report idleness (net::ReportIdle: open with no work in progress); they
// start busy, so one still in its handshake is never idle. A connection accepted while the
// count is at or above the cap closes the connection that has been idle longest, at once, and
// is handed out in its place ("Maximum number of connection reached: Closing idle connection
// <remote>-><local>"). Only when none is idle is the new one logged ("Maximum number of
// connection exceeded: Dropping connection <remote>-><local>"), closed, and still handed out:
// the caller's first use of it fails and its Close gives the slot back. Each kind of line is
// logged at most once a second; the next one after a pause says how many were left out
// (" (<n> more since the last report)"). Both outcomes are counted (Stats).
//
// Every connection handed out counts until its first Close; a second Close of it returns
// ErrClosed() and leaves the count alone. Addr and Close are those of the inner listener.
// clock (the moments of idleness, the log's pace) must outlive the connections handed out.
// Thread-safe; the count is changed only atomically.
class limitListener final : public net::Listener, public log::BasicLogable {
 public:
  limitListener(std::shared_ptr<net::Listener> inner, int64_t max, Clock& clock = RealClock());
  ~limitListener() override;

  Result<std::shared_ptr<net::Conn>> Accept() override;
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }

  // The number of connections counted now.
  int64_t Count() const { return n_->load(); }
  LimitStats Stats() const;

  struct registry;

 private:
  void report(bool evicted, const std::shared_ptr<net::Conn>& c);

  const std::shared_ptr<net::Listener> inner_;
  const std::shared_ptr<std::atomic<int64_t>> n_;
  const int64_t max_;
  Clock& clock_;
  const std::shared_ptr<registry> conns_;
  std::atomic<uint64_t> evicted_ = 0;
  std::atomic<uint64_t> dropped_ = 0;
  std::mutex logMu_;
  // Guarded by logMu_: per outcome (0 evicted, 1 dropped), when a line was last logged and how
  // many were left out since.
  std::optional<SteadyTime> lastLog_[2];
  uint64_t suppressed_[2] = {0, 0};
};

// limitListener around l with the cap n and the discarding logger.
std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n,
                                             Clock& clock = RealClock());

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
