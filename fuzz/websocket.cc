// WebSocket frames and both sides of the opening handshake, fed from a peer that sends the fuzz
// input and closes.
//
// The first byte: bits 0-1 the part (0: frames to a server, 1: frames to a client, 2: an
// upgrade request to the server's Accept, 3: the server's answer to the client's Handshake, in
// which "@@" stands for the Sec-WebSocket-Accept the client expects), bit 2 whether compression
// was negotiated (parts 0 and 1), bits 3-7 the size of each read (1 to 32 bytes; 32 and up when
// all are set).

#include "platform/websocket/websocket.h"

#include <memory>
#include <string>

#include "fuzz/support/support.h"
#include "platform/base/context.h"
#include "platform/base/process.h"
#include "platform/http/http.h"

namespace quelt::websocket {
namespace {

// Small, so that the bounds are met within a short input.
const Limits kLimits{4 << 10};

// Reads the stream to its end: the payload of what the peer sent.
std::string drain(net::Conn& ws) {
  std::string got;
  for (char buf[512];;) {
    auto [n, err] = ws.Read(buf);
    fuzz::Check(n <= sizeof buf, "read past the buffer");
    got.append(buf, n);
    if (err) break;
  }
  return got;
}

void frames(std::string_view input, size_t chunk, Role role, bool compress) {
  auto raw = std::make_shared<fuzz::MemConn>(std::string(input), chunk);
  auto ws = NewConn(raw, "", role, compress, kLimits);
  (void)drain(*ws);
  // Writes after the end fail, or frame; neither may break anything.
  (void)ws->Write(std::string_view("after"));
  (void)ws->Close();
}

fuzz::MemListener* listener() {
  static fuzz::MemListener* l = [] {
    auto shared = std::make_shared<fuzz::MemListener>();
    auto* server = new http::Server([](http::ResponseWriter& w, const http::Request& r) {
      auto [ws, err] = Accept(w, r, kLimits);
      if (err) return;
      (void)drain(*ws);
      (void)ws->Close();
    });
    Thread("http-serve", [server, shared] { (void)server->Serve(shared); }).Detach();
    return shared.get();
  }();
  return l;
}

void upgrade(std::string_view input, size_t chunk) {
  auto conn = std::make_shared<fuzz::MemConn>(std::string(input), chunk);
  listener()->Push(conn);
  conn->WaitClosed();
}

void handshake(std::string_view input, size_t chunk) {
  auto conn = std::make_shared<fuzz::MemConn>("", chunk);
  conn->OnWrite([conn = conn.get(), answer = std::string(input)](std::string_view request) {
    constexpr std::string_view kField = "Sec-WebSocket-Key: ";
    const size_t at = request.find(kField);
    if (at == std::string_view::npos) return;
    const size_t from = at + kField.size();
    const std::string accept = AcceptKey(request.substr(from, request.find('\r', from) - from));
    std::string in = answer;
    for (size_t p = 0; (p = in.find("@@", p)) != std::string::npos; p += accept.size()) {
      in.replace(p, 2, accept);
    }
    conn->SetInput(std::move(in));
  });
  auto [ws, err] = Handshake(Background(), conn, "ws://localhost/ws");
  if (err) return;
  conn->OnWrite(nullptr);
  (void)drain(*ws);
  (void)ws->Close();
}

}  // namespace
}  // namespace quelt::websocket

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::websocket;
  if (size == 0) return 0;
  const bool compress = data[0] & 4;
  const size_t chunk = (data[0] >> 3) == 31 ? 4096 : 1 + (data[0] >> 3);
  const std::string_view rest = quelt::fuzz::Bytes(data + 1, size - 1);
  quelt::fuzz::Guarded([&] {
    switch (data[0] & 3) {
      case 0:
        frames(rest, chunk, Role::kServer, compress);
        break;
      case 1:
        frames(rest, chunk, Role::kClient, compress);
        break;
      case 2:
        upgrade(rest, chunk);
        break;
      default:
        handshake(rest, chunk);
        break;
    }
  });
  return 0;
}
