/*
 * Carries out both ends of the WebSocket opening handshake. On the server side CheckUpgrade works
 * on a parsed request alone and returns the answer to send, so the caller does the I/O. On the
 * client side Dial opens the TCP connection and gives it to Handshake, which lets the context
 * close the connection under a blocking exchange and, on success, wraps it with NewConn. Both
 * sides share the header list helpers, the deflate parameter filter and AcceptKey, so they agree
 * on what they accept.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

// Beast 1.74 trips GCC 12's -Wmaybe-uninitialized on boost::optional inside its parser.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/base/fmt.h"
#include "platform/url/url.h"
#include "platform/websocket/websocket.h"

namespace quelt::websocket {

namespace {

// Sent both as the client's offer and as the server's acceptance. An offer of just
// client_max_window_bits is therefore still answered with the two no-context-takeover parameters.
constexpr std::string_view kDeflateOffer =
    "permessage-deflate; client_no_context_takeover; server_no_context_takeover";
constexpr size_t kMaxResponseHead = 64 << 10;

// All values of name joined with ", ", as a list header reads.
std::string headerValue(const Header& header, std::string_view name) {
  // "Connection: keep-alive" and "Connection: Upgrade" as two fields give "keep-alive, Upgrade".
  // An absent field and an empty one both give "", so callers can't tell them apart.
  std::string out;
  for (const auto& [k, v] : header) {
    if (!ascii::EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool hasToken(const Header& header, std::string_view name, std::string_view token) {
  return ascii::ListContainsFold(headerValue(header, name), token);
}

struct Extension {
  std::string name;
  std::vector<std::string> params;
};

std::vector<Extension> parseExtensions(const Header& header) {
  std::vector<Extension> out;
  std::string value = headerValue(header, "Sec-WebSocket-Extensions");
  for (std::string_view ext : ascii::SplitList(value)) {
    // Dropping empty items means an absent header yields no extensions rather than one without a
    // name.
    if (ext.empty()) continue;
    auto parts = ascii::SplitList(ext, ';');
    Extension e{ascii::ToLower(parts[0]), {}};
    // Lowercased like the name, so later checks can use plain ==. "permessage-deflate;
    // Client_Max_Window_Bits=15" becomes the params {"client_max_window_bits=15"}.
    for (size_t i = 1; i < parts.size(); i++) e.params.push_back(ascii::ToLower(parts[i]));
    out.push_back(std::move(e));
  }
  return out;
}

// Whether p is a parameter either side may send with permessage-deflate here.
bool allowedDeflateParam(std::string_view p) {
  // The first two must match in full. The third is cut at '=', and without one find gives npos and
  // the whole string is compared, so it passes with or without a value. server_max_window_bits
  // matches none of them and is turned down by both sides.
  return p == "client_no_context_takeover" || p == "server_no_context_takeover" ||
         p.substr(0, p.find('=')) == "client_max_window_bits";
}

UpgradeResponse refuse(int status, std::string text) {
  UpgradeResponse r;
  r.status = status;
  // Copied before text is moved into the error on the next line; swapping the two would leave body
  // with a moved-from string.
  r.body = text;
  r.err = errors::New(std::move(text));
  return r;
}

}  // namespace

std::string StatusCodeString(int code) {
  switch (code) {
    case 1000:
      return "StatusNormalClosure";
    case 1001:
      return "StatusGoingAway";
    case 1002:
      return "StatusProtocolError";
    case 1003:
      return "StatusUnsupportedData";
    case 1005:
      return "StatusNoStatusRcvd";
    case 1006:
      return "StatusAbnormalClosure";
    case 1007:
      return "StatusInvalidFramePayloadData";
    case 1008:
      return "StatusPolicyViolation";
    case 1009:
      return "StatusMessageTooBig";
    case 1010:
      return "StatusMandatoryExtension";
    case 1011:
      return "StatusInternalError";
    // Also reached by 1004, which has no case above, and by application codes such as 4000.
    default:
      return "StatusCode(" + std::to_string(code) + ")";
  }
}

std::string CloseError::Message() const {
  return Sprintf("status = %s and reason = %q", StatusCodeString(code_), reason_);
}

int CloseStatus(const Error& err) {
  if (auto* ce = errors::As<CloseError>(err)) return ce->Code();
  // No received code can equal -1, since a close code is an unsigned 16-bit number on the wire.
  return -1;
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as text, without decoding its base64, together with the fixed GUID of RFC
  // 6455. SHA-1 sets len to 20, and those 20 bytes encode to 28 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

UpgradeResponse CheckUpgrade(const UpgradeRequest& req) {
  const Header& h = req.header;
  // The order of the checks decides the status when several things are wrong: a POST without
  // upgrade headers gets 426, not 405.
  if (!hasToken(h, "Connection", "upgrade")) {
    auto r = refuse(426, Sprintf("WebSocket protocol violation: Connection header %q does not "
                                 "contain Upgrade",
                                 headerValue(h, "Connection")));
    r.header = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    return r;
  }
  if (!hasToken(h, "Upgrade", "websocket")) {
    auto r = refuse(426, Sprintf("WebSocket protocol violation: Upgrade header %q does not "
                                 "contain websocket",
                                 headerValue(h, "Upgrade")));
    r.header = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    return r;
  }
  if (req.method != "GET") {
    return refuse(405, Sprintf("WebSocket protocol violation: handshake request method is not "
                               "GET but %q",
                               req.method));
  }
  // Compared as joined text, so "8, 13" is refused as well.
  if (std::string v = headerValue(h, "Sec-WebSocket-Version"); v != "13") {
    auto r = refuse(400, Sprintf("unsupported WebSocket protocol version (only 13 is "
                                 "supported): %q",
                                 v));
    // Tells the client which version to retry with.
    r.header = {{"Sec-WebSocket-Version", "13"}};
    return r;
  }
  std::string key(ascii::TrimSpace(headerValue(h, "Sec-WebSocket-Key")));
  // The key was trimmed first, so one made of blanks counts as missing.
  if (key.empty()) return refuse(400, "WebSocket protocol violation: missing Sec-WebSocket-Key");

  if (std::string origin = headerValue(h, "Origin"); !origin.empty()) {
    auto [u, err] = url::ParseRequestURI(origin);
    if (err) return refuse(403, Sprintf("failed to parse Origin header %q: %v", origin, err));
    if (!ascii::EqualFold(u.Host, req.host)) {
      return refuse(403,
                    Sprintf("request Origin %q is not authorized for Host %q", origin, req.host));
    }
  }

  UpgradeResponse r;
  for (const Extension& ext : parseExtensions(h)) {
    // Other extensions are mere offers and may be passed over. The first permessage-deflate entry
    // decides: a bad parameter in it refuses the whole request, even if a later entry would have
    // been acceptable.
    if (ext.name != "permessage-deflate") continue;
    for (const std::string& p : ext.params) {
      if (!allowedDeflateParam(p)) {
        return refuse(400, Sprintf("unsupported permessage-deflate parameter: %q", p));
      }
    }
    r.compress = true;
    break;
  }
  r.status = 101;
  r.header = {{"Upgrade", "websocket"},
              {"Connection", "Upgrade"},
              {"Sec-WebSocket-Accept", AcceptKey(key)}};
  if (r.compress) r.header.emplace_back("Sec-WebSocket-Extensions", std::string(kDeflateOffer));
  return r;
}

namespace {

Result<std::shared_ptr<net::Conn>> handshake(std::shared_ptr<net::Conn> conn, const url::URI& u) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  // 16 bytes become 24 characters. This exact text goes into the request and later into AcceptKey
  // to check the reply.
  const std::string key = Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));

  std::string target = u.EscapedPath();
  // A request target can't be empty; with the query x=1 it becomes "/?x=1".
  if (target.empty()) target = "/";
  if (!u.RawQuery.empty()) target += "?" + u.RawQuery;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + u.Host +
                        "\r\nUser-Agent: quelt\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Extensions: " + std::string(kDeflateOffer) +
                        "\r\n\r\n";
  if (auto [n, err] = conn->Write(request); err) {
    return {nullptr, Errorf("failed to write request: %w", err)};
  }

  std::string in;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    char buf[4096];
    auto [n, err] = conn->Read(buf);
    // Bytes are taken before err is looked at, because a read may return both and they may
    // complete the head. Searching the whole of in finds a terminator split between two reads.
    in.append(buf, n);
    headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    if (err) {
      // The stream ended inside the head, which a caller must not mistake for a normal end.
      if (errors::Is(err, ErrEOF())) err = ErrUnexpectedEOF();
      return {nullptr, Errorf("failed to read response: %w", err)};
    }
    if (in.size() > kMaxResponseHead) return {nullptr, errors::New("response head too large")};
  }
  // Now the length of the head including its blank line, and the offset of the first frame byte.
  headEnd += 4;

  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  // Makes the parser finish at the header whatever Content-Length says, as no body is ever fed to
  // it.
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(in.data(), headEnd), ec);
  if (ec || !parser.is_header_done()) {
    return {nullptr, errors::New("malformed HTTP response: " + ec.message())};
  }
  const auto& res = parser.get();
  // Checked before the fields, so that a plain 404 is reported by its status and not as a missing
  // Upgrade.
  if (res.result_int() != 101) {
    return {nullptr, errors::New(Sprintf("expected handshake response status code 101 but got %d",
                                         static_cast<int>(res.result_int())))};
  }
  Header header;
  for (const auto& f : res)
    header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!hasToken(header, "Connection", "upgrade")) {
    return {nullptr, errors::New(Sprintf("WebSocket protocol violation: Connection header %q "
                                         "does not contain Upgrade",
                                         headerValue(header, "Connection")))};
  }
  if (!hasToken(header, "Upgrade", "websocket")) {
    return {nullptr, errors::New(Sprintf("WebSocket protocol violation: Upgrade header %q does "
                                         "not contain websocket",
                                         headerValue(header, "Upgrade")))};
  }
  // Case matters in base64, so this is an exact comparison.
  if (headerValue(header, "Sec-WebSocket-Accept") != AcceptKey(key)) {
    return {nullptr, errors::New(Sprintf("WebSocket protocol violation: invalid "
                                         "Sec-WebSocket-Accept %q, key %q",
                                         headerValue(header, "Sec-WebSocket-Accept"), key))};
  }
  if (!headerValue(header, "Sec-WebSocket-Protocol").empty()) {
    return {nullptr,
            errors::New("WebSocket protocol violation: unexpected Sec-WebSocket-Protocol " +
                        headerValue(header, "Sec-WebSocket-Protocol"))};
  }
  bool compress = false;
  for (const Extension& ext : parseExtensions(header)) {
    // Stricter than CheckUpgrade: here an unknown name is an extension the client never offered.
    if (ext.name != "permessage-deflate") {
      return {nullptr, errors::New(Sprintf("WebSocket protcol violation: unsupported extensions "
                                           "from server: %q",
                                           headerValue(header, "Sec-WebSocket-Extensions")))};
    }
    for (const std::string& p : ext.params) {
      if (!allowedDeflateParam(p)) {
        return {nullptr, errors::New(Sprintf("unsupported permessage-deflate parameter: %q", p))};
      }
    }
    compress = true;
  }
  // The server may send frames right behind its 101, in the same read. They have to go along as
  // buffered bytes or the frame stream would start in the middle.
  return {NewConn(std::move(conn), in.substr(headEnd), Role::kClient, compress), {}};
}

Result<url::URI> parseURI(std::string_view uri) {
  auto [u, err] = url::ParseRequestURI(uri);
  if (err) return {u, err};
  // "wss" ends here too, as nothing in this code sets up TLS.
  if (u.Scheme != "ws") {
    return {u, errors::New(Sprintf("unexpected url scheme: %q", u.Scheme))};
  }
  return {u, {}};
}

}  // namespace

Result<std::shared_ptr<net::Conn>> Handshake(const Context& ctx, std::shared_ptr<net::Conn> conn,
                                             std::string_view uri) {
  auto [u, err] = parseURI(uri);
  if (err) {
    (void)conn->Close();
    return {nullptr, err};
  }
  // handshake never looks at ctx while blocked in Read or Write; closing conn is what wakes it.
  // The callback holds its own reference to conn.
  auto reg = ctx.AfterDone([conn] { (void)conn->Close(); });
  auto [ws, herr] = handshake(conn, u);
  reg.Stop();
  // Stop comes first: if ctx ended between a check and a later Stop, the callback could close conn
  // under a ws returned as good. Checking ctx before herr reports the cancellation rather than the
  // read error it caused.
  if (Error cerr = ctx.Err()) {
    if (ws) (void)ws->Close();
    (void)conn->Close();
    return {nullptr, cerr};
  }
  if (herr) {
    (void)conn->Close();
    return {nullptr, herr};
  }
  return {ws, {}};
}

Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, std::string_view uri) {
  auto [u, err] = parseURI(uri);
  if (err) return {nullptr, Errorf("failed to WebSocket dial: %w", err)};
  std::string port = u.Port();
  if (port.empty()) port = "80";
  auto [conn, derr] = net::DialTCP(ctx, net::JoinHostPort(u.Hostname(), port));
  if (derr) return {nullptr, Errorf("failed to WebSocket dial: %w", derr)};
  // Needs no cleanup on failure, because Handshake closes conn itself. %w keeps the cause
  // reachable for errors::Is.
  auto [ws, herr] = Handshake(ctx, conn, uri);
  if (herr) return {nullptr, Errorf("failed to WebSocket dial: %w", herr)};
  return {ws, {}};
}

}  // namespace quelt::websocket
