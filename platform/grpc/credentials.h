#pragma once

// Transport credentials: the TLS configuration a server runs on every accepted connection, and
// the one a client runs on every connection it dials. Safe to share between servers, clients
// and threads.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/net/tls.h"

namespace quelt::grpc {

// TLS with the current configuration on the server side of each accepted connection. The
// configuration may be replaced while servers use it (a reload of the key pair or the client
// authorities): connections accepted afterwards use the new one, those already running keep
// theirs.
class ServerCredentials final {
 public:
  // cfg must not be null (panics).
  explicit ServerCredentials(std::shared_ptr<const net::TLSServerConfig> cfg) {
    Set(std::move(cfg));
  }
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  // The configuration for a connection accepted now.
  std::shared_ptr<const net::TLSServerConfig> TLS() const { return cfg_.load(); }
  // Replaces the configuration for the connections accepted from now on. cfg must not be null
  // (panics).
  void Set(std::shared_ptr<const net::TLSServerConfig> cfg) {
    if (!cfg) Panic("grpc: nil TLS configuration");
    cfg_.store(std::move(cfg));
  }

 private:
  std::atomic<std::shared_ptr<const net::TLSServerConfig>> cfg_;
};

// TLS with cfg on the client side of each connection. The server's certificate is verified for
// serverNameOverride when it is not empty, else for the host of the target that was dialled.
// Immutable.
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
