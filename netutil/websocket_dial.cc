/*
 * Builds a dial function that makes one WebSocket handshake per call and passes its result on
 * unchanged.
 */
#include "netutil/netutil.h"
#include "platform/websocket/websocket.h"

namespace quelt::netutil {

DialWithContextFunc WebSocketDialWithContextFunc(std::string uri,
                                                 std::shared_ptr<log::Interface> lg) {
  // Replaced before the capture, so the closure needs no null check.
  if (!lg) lg = log::Discard();
  return [uri = std::move(uri), lg](const Context& ctx) -> Result<std::shared_ptr<net::Conn>> {
    lg->Printf("Dialling %s...", uri);
    auto r = websocket::Dial(ctx, uri);
    if (r.err) lg->Printf("Error establishing connection: %v", r.err);
    return r;
  };
}

}  // namespace quelt::netutil
