/*
 * Answers a WebSocket upgrade request: CheckUpgrade decides, the response is written, and only
 * then is the connection hijacked and wrapped.
 */
#include "platform/http/http.h"
#include "platform/websocket/websocket.h"

namespace quelt::websocket {

Result<std::shared_ptr<net::Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                          Limits limits) {
  UpgradeResponse res = CheckUpgrade({r.method, r.host, r.header.Fields()});
  // Set before the branch, so a refusal carries these headers too.
  for (const auto& [k, v] : res.header) w.Headers().Set(k, v);
  if (res.err) {
    http::WriteError(w, res.body, res.status);
    return {nullptr, res.err};
  }
  w.WriteHeader(res.status);
  auto [h, err] = w.Hijack();
  if (err) return {nullptr, err};
  return {NewServerConn(std::move(h.conn), std::move(h.buffered), res.compress, limits), {}};
}

}  // namespace quelt::websocket
