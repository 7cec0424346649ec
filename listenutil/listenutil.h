#pragma once

// The listeners the gRPC server accepts client connections on: plain TCP, optionally capped to a
// number of simultaneously open connections, and WebSockets upgraded by an HTTP server at one
// path, each turned into a byte-stream connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "netutil/netutil.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/websocket/websocket.h"

namespace quelt::listenutil {

// The listener settings the options write.
struct serverOptions {
  // The cap on simultaneously open connections; 0 means none.
  int64_t MaxNumConnections = 0;
  // The cap on connections open at once from one peer address; 0 means none.
  int64_t MaxConnectionsPerIP = 0;
  // Every connection starts with a PROXY protocol v2 header (netutil::LimitOptions).
  bool ProxyProtocol = false;
  // Never null once the options are applied.
  std::shared_ptr<log::Interface> Log = log::Discard();
  // WebSocket listeners: the time a connection has to complete its upgrade request head, from
  // its start; beyond it the connection is closed.
  Duration HandshakeTimeout = 3 * kSecond;
  // WebSocket listeners: the largest upgrade request head; larger ones get 431.
  size_t MaxHeaderBytes = 16 << 10;
  // WebSocket listeners: the largest message of an upgraded connection (websocket::Limits).
  size_t MaxMessageSize = websocket::Limits::kDefaultMaxMessageSize;
  // Port 0 asks the system for a free port instead of being refused.
  bool AnyPortForZero = false;
  // Called with the address the TCP listener is bound to, once it listens; may be empty.
  std::function<void(const std::string& hostPort)> OnListening;
};

// One setting; options apply in the order given, so a later one of a kind overrides an earlier.
class Option {
 public:
  explicit Option(std::function<void(serverOptions&)> fn) : fn_(std::move(fn)) {}
  void apply(serverOptions& o) const { fn_(o); }

 private:
  std::function<void(serverOptions&)> fn_;
};

// Sets the logger; null means the discarding logger.
Option Log(std::shared_ptr<log::Interface> lg);
// Sets the cap; a negative n means 0 (no cap).
Option MaxNumConnections(int64_t n);
// Sets the cap per peer address; a negative n means 0 (no cap).
Option MaxConnectionsPerIP(int64_t n);
// Sets ProxyProtocol.
Option ProxyProtocol(bool on);
// Sets HandshakeTimeout (default 3 s); a d of 0 or less means none.
Option HandshakeTimeout(Duration d);
// Sets MaxHeaderBytes (default 16 KiB).
Option MaxHeaderBytes(size_t n);
// Sets MaxMessageSize (default 16 MiB).
Option MaxMessageSize(size_t n);
// Lets port 0 through: the system picks a free port, which the log line and OnListening give.
Option AnyPortForZero();
// Sets OnListening: fn is told the "host:port" bound (the port picked for a port 0).
Option OnListening(std::function<void(const std::string& hostPort)> fn);

// Listens on address:port (an empty address: every local interface). A name resolves to one
// address, an IPv4 one when it has one. With a positive MaxNumConnections or
// MaxConnectionsPerIP, or with ProxyProtocol, the listener is a netutil::limitListener logging to
// the option logger, which knows HandshakeTimeout as the time its connections have to open. Logs
// "Listening on <host:port>", "Listening on <host:port> (max-num-connections=<n>)", or with a cap
// per address
// "(max-num-connections=<n>, max-connections-per-ip=<m>)", with the port bound. Errors: "invalid
// port number (<port>)" outside 1..65535 (0..65535 with AnyPortForZero), "unable to resolve
// address: <cause>", "error starting listener: <cause>".
Result<std::shared_ptr<net::Listener>> TCPListener(const std::string& address, int port,
                                                   const std::vector<Option>& options = {});

// The address of a WSListener: network and text are both "ws".
class addr final : public net::Addr {
 public:
  std::string Network() const override { return "ws"; }
  std::string String() const override { return "ws"; }
};

class wsListenerState;

// A listener fed by an HTTP handler with upgraded WebSockets. A handle: copies share one
// listener; the default-constructed WSListener is absent. All methods are safe from any thread.
//
// A connection passes from a handler to Accept only when both meet (there is no queue: handlers
// wait). The listener is open until its first Close or CloseWithErr; it never reopens. Handlers
// waiting when it closes, and those arriving later, close their connections themselves.
class WSListener final : public net::Listener {
 public:
  WSListener() = default;
  explicit operator bool() const { return s_ != nullptr; }

  // The next connection; once closed, the error of the first close, or ErrEOF() when that had
  // none. An absent listener fails with "uninitialised WSListener".
  Result<std::shared_ptr<net::Conn>> Accept() override;
  // CloseWithErr with no error.
  Error Close() override;
  // Closes the listener on its first call, recording err; every call returns the recorded
  // error. An absent listener returns no error.
  Error CloseWithErr(Error err);
  // An addr.
  std::shared_ptr<const net::Addr> Addr() const override;
  // The capped TCP listener the upgrades come in on (WebsocketListenAndServe with a cap); null
  // otherwise.
  const std::shared_ptr<netutil::limitListener>& Capped() const { return capped_; }

 private:
  friend std::pair<WSListener, http::Handler> WebsocketListener(std::shared_ptr<log::Interface>,
                                                                websocket::Limits);
  friend Result<WSListener> WebsocketListenAndServe(const std::string&, const std::vector<Option>&);
  std::shared_ptr<wsListenerState> s_;
  std::shared_ptr<netutil::limitListener> capped_;
};

// The connection cap behind l: l itself when it is a netutil::limitListener, the TCP listener
// of a WSListener's upgrades when it has one; null when there is none.
std::shared_ptr<netutil::limitListener> CapOf(const std::shared_ptr<net::Listener>& l);

// The HTTP handler that feeds one WSListener.
using HandlerFunc = http::Handler;

// A new open listener and the handler feeding it. The handler accepts the WebSocket upgrade (an
// Origin naming another host than Host gets 403; permessage-deflate without context takeover is
// negotiated when offered), and waits until an Accept takes the connection or the listener is
// closed (it then closes the connection). A refused upgrade is answered by the handler and
// logged as "Error accepting websocket connection: <error>". A null lg discards. The upgraded
// connections are bounded by limits.
std::pair<WSListener, HandlerFunc> WebsocketListener(std::shared_ptr<log::Interface> lg,
                                                     websocket::Limits limits = {});

// Serves WebSocket upgrades at exactly the path of uri (ws://host[:port]/path; port 80 when
// absent; every other path gets 404, and a request with a body 400, both before any of the body
// is read, closing the connection) on a TCPListener made with the same options, and returns the
// listener fed by them. The request head must be complete within HandshakeTimeout and fit in
// MaxHeaderBytes; the connections closed for either are logged, one line each. A worker thread
// ("ws-serve") serves HTTP until the default clean-up group runs
// the shutdown registered here (a graceful stop within 3 s, then a forced close); the worker
// then closes the WSListener with no error, or with the serving error when serving ended
// otherwise. Errors: the URI parser's, "unsupported scheme: <scheme>" for anything but ws,
// "unable to parse port number: <cause>", and those of TCPListener.
Result<WSListener> WebsocketListenAndServe(const std::string& uri,
                                           const std::vector<Option>& options = {});

}  // namespace quelt::listenutil
