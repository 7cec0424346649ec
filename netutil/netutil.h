#pragma once

// Connection plumbing shared by the listeners and the gRPC clients: a listener that caps the
// number of simultaneously open connections (closing those that do least first), and the dial
// functions that open the byte stream of a gRPC client connection (TCP, WebSocket), with a retrying
// wrapper.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::netutil {

// PROXY protocol v2 (HAProxy's send-proxy-v2): the header a balancer sends before the client's
// bytes, naming the client. The fixed part: 12 signature bytes, version and command, family and
// protocol, and the 2-byte length of what follows (addresses, ports, TLVs).
inline constexpr size_t kProxyPrefixBytes = 16;
// The most bytes after the fixed part accepted: two IPv6 addresses and ports take 36, TLVs
// (SSL, unique ID, ...) the rest.
inline constexpr size_t kProxyMaxAddressBytes = 4096;

// The whole header's size from its first kProxyPrefixBytes bytes. Errors (each starting
// "PROXY protocol: "): a v1 text header, no v2 signature, a version other than 2, a command
// other than LOCAL and PROXY, a length over kProxyMaxAddressBytes.
Result<size_t> ProxyHeaderSize(std::string_view prefix);

// The client named by a whole header: its address and port for PROXY over TCP/IPv4 or
// TCP/IPv6; null for LOCAL and for other families (the socket's own peer stands). TLVs are
// skipped. Errors: those of ProxyHeaderSize, a header not of the size it declares, an address
// block shorter than its family needs.
Result<std::shared_ptr<const net::TCPAddr>> ParseProxyHeader(std::string_view header);

// What a limitListener did at its cap, counted since it was made.
struct LimitStats {
  // Idle connections closed to make room for a new one.
  uint64_t evicted = 0;
  // New connections closed because every connection was at work.
  uint64_t dropped = 0;
  // Connections closed to make room for a new one before they had done anything: nothing
  // received, or still in their handshake (or first request head) within the handshake time.
  uint64_t evictedOpening = 0;
  // New connections closed at once because their peer address had maxPerIP open.
  uint64_t perIP = 0;
  // Connections closed because they did not open with a PROXY protocol v2 header in time.
  uint64_t proxy = 0;

  bool operator==(const LimitStats&) const = default;
};

// The bounds of a limitListener.
struct LimitOptions {
  // Connections open at once; 0 or less: no cap.
  int64_t max = 0;
  // Connections open at once from one peer address; 0 or less: no cap.
  int64_t maxPerIP = 0;
  // The time the protocol above gives a connection to finish its handshake (and the head of a
  // first HTTP request) before it closes it. A connection that has received bytes and not yet
  // reported idleness is still opening for this long from its accept; past it, it can only be
  // at work on its first request. 0: unknown, such a connection is never chosen.
  Duration handshake{0};
  // Each connection starts with a PROXY protocol v2 header, read by its first Read within
  // handshake (or the reader's own earlier deadline). Its RemoteAddr is then the client the
  // header names, and maxPerIP counts that client's address, at that first Read rather than at
  // Accept: a peer over its cap is closed there. A missing or malformed header closes the
  // connection, logged "Invalid PROXY protocol header from <remote>-><local>: <cause>", counted
  // as LimitStats::proxy, and the Read fails.
  bool proxyProtocol = false;
};

// A listener passing at most max connections open at a time, the connection that has made the
// least progress giving way to a new one.
//
// Each connection handed out is, in order of progress: silent (nothing read from it yet),
// opening (bytes read, but no more than a handshake and a request head take, 64 KiB; the
// protocol above has not yet reported idleness; and it was accepted less than
// LimitOptions::handshake ago), idle (net::ReportIdle: open with no work in progress), or at
// work (reported busy after its handshake, or opening for longer than the handshake time, or
// past 64 KiB). A connection accepted while the count is at or above the cap closes, at once,
// the silent connection accepted first, else the opening one accepted first, else the one idle
// longest, and is handed out in its place ("Maximum number of connection reached: Closing idle
// connection <remote>-><local>", or "... Closing connection <remote>-><local> that had not
// finished its handshake"). So connections that do nothing cannot hold the cap against those
// that work: a new client's connection is the youngest and has sent its first bytes long
// before a thousand silent ones came after it. Only when every connection is at work is the
// new one logged ("Maximum number of connection exceeded: Dropping connection
// <remote>-><local>"), closed, and still handed out: the caller's first use of it fails and its
// Close gives the slot back. A connection from a peer address (its IP) that already has
// maxPerIP open is closed at once and not handed out (Accept takes the next), logged "Maximum
// number of connections per address exceeded: Dropping connection <remote>-><local>". Each kind
// of line is logged at most once a second; the next one after a pause says how many were left
// out (" (<n> more since the last report)"). Every outcome is counted (Stats).
//
// Every connection handed out counts until its first Close; a second Close of it returns
// ErrClosed() and leaves the count alone. Addr and Close are those of the inner listener.
// clock (the moments of idleness and accept, the log's pace) must outlive the connections
// handed out. Thread-safe; the count is changed only atomically.
class limitListener final : public net::Listener, public log::BasicLogable {
 public:
  limitListener(std::shared_ptr<net::Listener> inner, LimitOptions options,
                Clock& clock = RealClock());
  limitListener(std::shared_ptr<net::Listener> inner, int64_t max, Clock& clock = RealClock())
      : limitListener(std::move(inner), LimitOptions{.max = max}, clock) {}
  ~limitListener() override;

  Result<std::shared_ptr<net::Conn>> Accept() override;
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }

  // The number of connections counted now.
  int64_t Count() const { return n_->load(); }
  LimitStats Stats() const;
  const LimitOptions& Options() const { return options_; }

  struct registry;
  enum Outcome { kEvictedIdle, kDropped, kEvictedOpening, kPerIP, kProxy, kOutcomes };

 private:
  void report(Outcome what, const net::Conn& c, const std::string& cause = "");

  const std::shared_ptr<net::Listener> inner_;
  const std::shared_ptr<std::atomic<int64_t>> n_;
  const LimitOptions options_;
  Clock& clock_;
  const std::shared_ptr<registry> conns_;
  std::atomic<uint64_t> counts_[kOutcomes] = {0, 0, 0, 0, 0};
  std::mutex logMu_;
  // Guarded by logMu_: per outcome, when a line was last logged and how many were left out
  // since.
  std::optional<SteadyTime> lastLog_[kOutcomes];
  uint64_t suppressed_[kOutcomes] = {0, 0, 0, 0, 0};
};

// limitListener around l with the cap n and the discarding logger.
std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, int64_t n,
                                             Clock& clock = RealClock());
// limitListener around l with options and the discarding logger.
std::shared_ptr<limitListener> LimitListener(std::shared_ptr<net::Listener> l, LimitOptions options,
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

// Retries dial briefly, for clients that must fail fast on what waiting cannot mend soon
// (nothing listens): at most 3 retries, 100, 200 and 400 ms after a failure on clock, none
// started more than a second after the first attempt began. The context's errors return at once,
// as in RetryDialWithContext; the last failure is returned as it is.
DialWithContextFunc BriefRetryDialWithContext(DialWithContextFunc dial, Clock& clock = RealClock());

}  // namespace quelt::netutil
