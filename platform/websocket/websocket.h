#pragma once

// WebSockets (RFC 6455) over our own connections: the server's check of an upgrade request, the
// client's opening handshake, and a net::Conn adapter that carries a byte stream in binary
// messages, with per-message compression (RFC 7692) without context takeover.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace quelt::http {
class ResponseWriter;
struct Request;
}  // namespace quelt::http

namespace quelt::websocket {

// Close status codes.
enum class StatusCode : int {
  kNormalClosure = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kUnsupportedData = 1003,
  kNoStatusRcvd = 1005,
  kInvalidFramePayloadData = 1007,
  kPolicyViolation = 1008,
  kMessageTooBig = 1009,
  kInternalError = 1011,
};

// "StatusNormalClosure", ...; "StatusCode(4000)" for a code without a name.
std::string StatusCodeString(int code);

// A close frame, received from the peer or sent by us. Message: `status = StatusGoingAway and
// reason = "bye"`. Found with errors::As; CloseStatus reads the code.
class CloseError final : public ErrorImpl {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "websocket.CloseError"; }
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  const int code_;
  const std::string reason_;
};

// The close code carried by err (or by an error it wraps); -1 when there is none.
int CloseStatus(const Error& err);

// The value of Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// An HTTP header field as received or to be sent.
using Header = std::vector<std::pair<std::string, std::string>>;

// What the server looks at in an upgrade request.
struct UpgradeRequest {
  std::string method;  // "GET"
  std::string host;    // the Host header (or the authority of an absolute target)
  Header header;       // all other fields as received; names compared without regard to case
};

// The server's answer to an upgrade request. On success status is 101 and header holds
// Upgrade, Connection, Sec-WebSocket-Accept and, when negotiated, Sec-WebSocket-Extensions; the
// handler writes it and then hands the raw connection to NewServerConn. Otherwise status is the
// refusal (400, 403, 405 or 426 with Sec-WebSocket-Version / Upgrade headers), body a line of
// text for the response, and err says why ("request Origin \"http://x\" is not authorized for
// Host \"y\"", ...).
struct UpgradeResponse {
  int status = 0;
  Header header;
  std::string body;
  bool compress = false;  // permessage-deflate was negotiated
  Error err;
};

// Checks an upgrade request: method GET, "Connection: upgrade", "Upgrade: websocket",
// "Sec-WebSocket-Version: 13", a Sec-WebSocket-Key, and an Origin that is absent or names the
// Host (compared without regard to case; otherwise 403). An offer of permessage-deflate is
// accepted without context takeover in both directions; parameters other than
// client_no_context_takeover, server_no_context_takeover and client_max_window_bits refuse the
// request with 400. No subprotocol is selected.
UpgradeResponse CheckUpgrade(const UpgradeRequest& req);

// What one WebSocket conn accepts from its peer. A frame whose header announces more than the
// limit (with the frames of its message before it), or a compressed message that inflates to
// more, closes the WebSocket with 1009 at once, before that payload is read; Read then fails with
// the CloseError sent. Payload is handed to Read as it arrives and inflated in step with Read,
// so a conn holds a few KiB of buffers and one inflate window whatever the limit.
struct Limits {
  // 16 MiB: each message carries one write of the stream inside (a TLS write of coalesced
  // HTTP/2 frames, up to the 4 MiB gRPC message limit and its framing), with room to spare.
  static constexpr size_t kDefaultMaxMessageSize = size_t{16} << 20;
  size_t maxMessageSize = kDefaultMaxMessageSize;
};

// The byte stream carried by a WebSocket, as a net::Conn.
//
// Each Write is sent as one binary message (compressed when compression was negotiated and the
// message is 512 bytes or more) and reports all of buf as written. Read delivers the payloads of
// the binary messages one after the other; message boundaries are not kept. A text message
// fails the Read with "unexpected frame type read (expected MessageBinary): MessageText" and
// closes the WebSocket with 1003 and that text. A peer's close with 1000 or 1001 reads as
// ErrEOF(), then and on every later Read; another close code reads as its CloseError. Pings are
// answered. Limits bound what the peer can send. Close sends a close frame with 1000 and an empty
// reason, waits up to a short time for the peer's close, and closes the underlying connection.
//
// Thread safety: as net::Conn — one Read and one Write may run at the same time; Close and the
// deadline setters from any thread. Deadlines are the underlying connection's. LocalAddr and
// RemoteAddr are placeholders: network "websocket", text "websocket/unknown-addr". Idle reports
// (net::ReportIdle) are passed on to raw.
//
// raw: the connection after the handshake; buffered: bytes read from it past the handshake.
// Client side masks its frames and expects unmasked ones; server side the other way round.
enum class Role { kClient, kServer };
std::shared_ptr<net::Conn> NewConn(std::shared_ptr<net::Conn> raw, std::string buffered, Role role,
                                   bool compress, Limits limits = {});

// NewConn on the server side, for the connection of an accepted UpgradeResponse.
inline std::shared_ptr<net::Conn> NewServerConn(std::shared_ptr<net::Conn> raw,
                                                std::string buffered, bool compress,
                                                Limits limits = {}) {
  return NewConn(std::move(raw), std::move(buffered), Role::kServer, compress, limits);
}

// The server's side of the upgrade inside an HTTP handler. CheckUpgrade of r: a refusal is
// answered on w (its status, header fields and text) and returned as the error; an accepted
// upgrade is answered 101, the connection taken over from the server (Hijack), and returned as
// a server-side WebSocket conn with limits.
Result<std::shared_ptr<net::Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                          Limits limits = {});

// The client's opening handshake over conn for uri ("ws://host[:port]/path[?query]"), bounded
// by ctx: GET of the path with Host, "Connection: Upgrade", "Upgrade: websocket",
// "Sec-WebSocket-Version: 13", a fresh Sec-WebSocket-Key, no Origin, no subprotocol, and
// "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover;
// server_no_context_takeover". The response must be 101 with the right Sec-WebSocket-Accept;
// permessage-deflate in it may carry only the two no-context-takeover parameters and
// client_max_window_bits. On failure conn is closed.
Result<std::shared_ptr<net::Conn>> Handshake(const Context& ctx, std::shared_ptr<net::Conn> conn,
                                             std::string_view uri);

// Dials the host and port of uri over TCP (port 80 when absent) and runs Handshake. Errors
// read "failed to WebSocket dial: <cause>".
Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, std::string_view uri);

}  // namespace quelt::websocket
