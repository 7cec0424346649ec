#pragma once

// Transport credentials: the TLS configuration a server runs on every accepted connection, and
// the one a client runs on every connection it dials. Immutable and safe to share between
// servers, clients and threads.

#include <memory>
#include <string>
#include <utility>

#include "platform/net/tls.h"

namespace quelt::grpc {

// TLS with cfg on the server side of each accepted connection.
class ServerCredentials final {
 public:
  explicit ServerCredentials(std::shared_ptr<const net::TLSServerConfig> cfg)
      : cfg_(std::move(cfg)) {}
  const std::shared_ptr<const net::TLSServerConfig>& TLS() const { return cfg_; }

 private:
  const std::shared_ptr<const net::TLSServerConfig> cfg_;
};

// TLS with cfg on the client side of each connection. The server's certificate is verified for
// serverNameOverride when it is not empty, else for the host of the target that was dialled.
class ClientCredentials final {
 public:
  explicit ClientCredentials(std::shared_ptr<const net::TLSClientConfig> cfg,
                             std::string serverNameOverride = {})
      : cfg_(std::move(cfg)), serverNameOverride_(std::move(serverNameOverride)) {}
  const std::shared_ptr<const net::TLSClientConfig>& TLS() const { return cfg_; }
  const std::string& ServerNameOverride() const { return serverNameOverride_; }

 private:
  const std::shared_ptr<const net::TLSClientConfig> cfg_;
  const std::string serverNameOverride_;
};

}  // namespace quelt::grpc
