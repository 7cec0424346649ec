#pragma once

// The TLS of every front door of one daemon, held in one place so that a reload of the key pair
// or the client authorities reaches all of them at once.

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/grpc/credentials.h"
#include "platform/net/tls.h"

namespace quelt::grpcutil {

// One key pair and one set of client authorities, as two server configurations: the gRPC
// port's (HTTP/2, offering "h2" by ALPN; also what runs inside a WebSocket tunnel) and that of
// HTTP/1.1 doors (no application protocol required of the client). Both are built from the
// same PEM text, at the start and on every Reload.
//
// Thread safety: every method may be called from any thread. Connections accepted after a
// Reload returns get the new configurations; those already running keep theirs.
class ServerTLS final {
 public:
  // The chain crt (PEM, leaf first), its key and the client authorities (PEM; empty: client
  // certificates are not requested), as NewServerTLS takes them. A pair that does not load
  // fails with the TLS library's error, unchanged.
  static Result<std::shared_ptr<ServerTLS>> New(std::string_view crt, std::string_view key,
                                                std::string_view clientCAs = {});

  ServerTLS(const ServerTLS&) = delete;
  ServerTLS& operator=(const ServerTLS&) = delete;

  // The gRPC server's credentials: the same object for the holder's life, its configuration
  // replaced by Reload.
  const std::shared_ptr<grpc::ServerCredentials>& GRPC() const { return grpc_; }
  // The configuration for an HTTP/1.1 connection accepted now.
  std::shared_ptr<const net::TLSServerConfig> HTTP() const { return http_->TLS(); }

  // Builds both configurations from the arguments (as New) and puts them in use; when either
  // fails to build, both stay as they were and the error is returned.
  Error Reload(std::string_view crt, std::string_view key, std::string_view clientCAs = {});

 private:
  ServerTLS(std::shared_ptr<const net::TLSServerConfig> grpcCfg,
            std::shared_ptr<const net::TLSServerConfig> httpCfg);

  const std::shared_ptr<grpc::ServerCredentials> grpc_;
  const std::shared_ptr<grpc::ServerCredentials> http_;
};

}  // namespace quelt::grpcutil
