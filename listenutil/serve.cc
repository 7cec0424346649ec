#include <string>

#include "cleanup/cleanup.h"
#include "listenutil/listenutil.h"
#include "log/escape.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "platform/url/url.h"

namespace quelt::listenutil {

Result<WSListener> WebsocketListenAndServe(const std::string& uri,
                                           const std::vector<Option>& options) {
  serverOptions o;
  for (const auto& opt : options) opt.apply(o);
  auto [u, perr] = url::ParseRequestURI(uri);
  if (perr) return {{}, perr};
  if (u.Scheme != "ws") return {{}, errors::New("unsupported scheme: " + u.Scheme)};
  int port = 80;
  if (std::string p = u.Port(); !p.empty()) {
    auto [n, nerr] = strconv::Atoi(p);
    if (nerr) return {{}, Errorf("unable to parse port number: %w", nerr)};
    // Beyond the int range it is refused by TCPListener as out of range all the same.
    port = n > 65535 ? 65536 : static_cast<int>(n);
  }
  auto [tcp, terr] = TCPListener(u.Hostname(), port, options);
  if (terr) return {{}, terr};

  auto [wsl, handler] = WebsocketListener(o.Log, websocket::Limits{o.MaxMessageSize});
  http::ServerOptions so;
  so.headerTimeout = o.HandshakeTimeout;
  // Nothing but an upgrade is served here, so a kept-alive connection (after a refusal it
  // answered without closing) has no more time than a new one.
  so.idleTimeout = o.HandshakeTimeout;
  so.readTimeout = o.HandshakeTimeout;
  so.maxHeaderBytes = o.MaxHeaderBytes;
  so.maxBodyBytes = 0;
  so.screen = [path = u.EscapedPath()](const http::Request& head) -> http::Refusal {
    if (head.path != path) return {404, "404 page not found"};
    if (head.hasBody) return {400, "400 Bad Request: an upgrade request has no body"};
    return {};
  };
  auto lg = o.Log;
  so.errorLog = [lg](const std::string& line) { lg->Printf("%s", log::Escape(line)); };
  auto server = std::make_shared<http::Server>(std::move(handler), std::move(so));

  // For a port the system picked, the port it picked.
  const std::string hostText = port == 0 ? tcp->Addr()->String() : u.Host;
  cleanup::Add([server, hostText, lg]() -> Error {
    lg->Printf("HTTP server shutting down on %s...", hostText);
    auto [ctx, cancel] = WithTimeout(Background(), 3 * kSecond);
    Error err = server->Shutdown(ctx);
    cancel();
    if (err) {
      (void)server->Close();
      lg->Printf("HTTP server shut down with error: %v", err);
    } else {
      lg->Printf("HTTP server shut down");
    }
    return {};
  });

  wsl.capped_ = std::dynamic_pointer_cast<netutil::limitListener>(tcp);
  WSListener l = wsl;
  Go("ws-serve", [server, tcp = tcp, l]() mutable {
    Error err = server->Serve(tcp);
    if (errors::Is(err, http::ErrServerClosed())) {
      (void)l.Close();
    } else {
      (void)l.CloseWithErr(err);
    }
  });
  return {wsl, {}};
}

}  // namespace quelt::listenutil
