/*
 * Turns a list of options into a listening TCP socket. The option functions wrap their values in
 * closures, and TCPListener applies these in order to one serverOptions, so a later option
 * overrides an earlier one. It then checks the port, resolves the host to a single numeric address
 * and binds it. The result is wrapped in a limiting listener only when a cap or the proxy protocol
 * asks for one, and CapOf finds that wrapper again behind a listener pointer.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "listenutil/listenutil.h"
#include "netutil/netutil.h"
#include "platform/base/fmt.h"

namespace quelt::listenutil {
namespace {

serverOptions build(const std::vector<Option>& options) {
  serverOptions o;
  for (const auto& opt : options) opt.apply(o);
  return o;
}

// The one address a listening host name stands for: its first IPv4 address, else its first.
Result<std::string> resolveHost(const std::string& host, int port) {
  if (host.empty()) return {host, {}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return {"", errors::New("lookup " + host + ": " + gai_strerror(rc))};
  }
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[NI_MAXHOST];
  int rc =
      getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  // pick points into the list, so the list is freed only once getnameinfo has written the address
  // as text, and before the error check so that both paths free it.
  freeaddrinfo(res);
  if (rc != 0) return {"", errors::New("lookup " + host + ": " + gai_strerror(rc))};
  return {text, {}};
}

}  // namespace

Option Log(std::shared_ptr<log::Interface> lg) {
  // A null logger is replaced here, so that TCPListener can use o.Log without a check.
  if (!lg) lg = log::Discard();
  return Option([lg](serverOptions& o) { o.Log = lg; });
}

Option MaxNumConnections(int64_t n) {
  // Stored as 0, which TCPListener takes as no cap.
  if (n < 0) n = 0;
  return Option([n](serverOptions& o) { o.MaxNumConnections = n; });
}

Option MaxConnectionsPerIP(int64_t n) {
  if (n < 0) n = 0;
  return Option([n](serverOptions& o) { o.MaxConnectionsPerIP = n; });
}

Option ProxyProtocol(bool on) {
  return Option([on](serverOptions& o) { o.ProxyProtocol = on; });
}

Option HandshakeTimeout(Duration d) {
  if (d.Nanoseconds() < 0) d = Duration{0};
  return Option([d](serverOptions& o) { o.HandshakeTimeout = d; });
}

Option MaxHeaderBytes(size_t n) {
  return Option([n](serverOptions& o) { o.MaxHeaderBytes = n; });
}

Option MaxMessageSize(size_t n) {
  return Option([n](serverOptions& o) { o.MaxMessageSize = n; });
}

Option AnyPortForZero() {
  return Option([](serverOptions& o) { o.AnyPortForZero = true; });
}

Option OnListening(std::function<void(const std::string& hostPort)> fn) {
  return Option([fn = std::move(fn)](serverOptions& o) { o.OnListening = fn; });
}

Result<std::shared_ptr<net::Listener>> TCPListener(const std::string& address, int port,
                                                   const std::vector<Option>& options) {
  serverOptions o = build(options);
  // The lower bound is 0 with AnyPortForZero and 1 without, so -1 and 65536 fail either way. A bad
  // port is refused before any lookup.
  if (port < (o.AnyPortForZero ? 0 : 1) || port > 65535)
    return {nullptr, Errorf("invalid port number (%d)", port)};
  auto [ip, rerr] = resolveHost(address, port);
  if (rerr) return {nullptr, Errorf("unable to resolve address: %w", rerr)};
  auto [l, lerr] = net::ListenTCP(net::JoinHostPort(ip, std::to_string(port)));
  if (lerr) return {nullptr, Errorf("error starting listener: %w", lerr)};
  // The bound address is passed, so for port 0 the callback sees the port the system picked. It
  // has run by the time TCPListener returns.
  if (o.OnListening) o.OnListening(l->Addr()->String());
  if (o.MaxNumConnections <= 0 && o.MaxConnectionsPerIP <= 0 && !o.ProxyProtocol) {
    o.Log->Printf("Listening on %s", l->Addr()->String());
    return {l, {}};
  }
  auto limited = netutil::LimitListener(l, netutil::LimitOptions{.max = o.MaxNumConnections,
                                                                 .maxPerIP = o.MaxConnectionsPerIP,
                                                                 .handshake = o.HandshakeTimeout,
                                                                 .proxyProtocol = o.ProxyProtocol});
  limited->SetLogger(o.Log);
  // The overall cap is printed even when it is 0, as with a cap per address alone.
  std::string caps = Sprintf("max-num-connections=%d", o.MaxNumConnections);
  if (o.MaxConnectionsPerIP > 0) {
    caps += Sprintf(", max-connections-per-ip=%d", o.MaxConnectionsPerIP);
  }
  if (o.ProxyProtocol) caps += ", proxy-protocol";
  o.Log->Printf("Listening on %s (%s)", limited->Addr()->String(), caps);
  return {limited, {}};
}

}  // namespace quelt::listenutil

namespace quelt::listenutil {

// A WSListener is not itself a limitListener but may carry one, so it is asked second. An uncapped
// or null listener gives null.
std::shared_ptr<netutil::limitListener> CapOf(const std::shared_ptr<net::Listener>& l) {
  if (auto capped = std::dynamic_pointer_cast<netutil::limitListener>(l)) return capped;
  if (auto ws = std::dynamic_pointer_cast<WSListener>(l)) return ws->Capped();
  return nullptr;
}

}  // namespace quelt::listenutil
