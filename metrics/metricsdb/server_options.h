#pragma once
// The options of NewServer: where accepted points go and the server's TLS key pair.
#include <functional>
#include <memory>
#include <string>

#include "metrics/endpoint.h"

namespace quelt::metricsdb {

// What a server is built from; NewServer fills it with the defaults and applies each Option.
struct serverOptions {
  // Where accepted points go; the discard endpoint by default.
  std::shared_ptr<metrics::Interface> Metrics = metrics::Discard();
  // The server's certificate chain and private key, PEM.
  std::shared_ptr<const std::string> SSLCert;
  std::shared_ptr<const std::string> SSLKey;
};

// Sets one field of serverOptions. Immutable; options apply in the order given, a later one
// overriding an earlier one that sets the same field.
class Option {
 public:
  explicit Option(std::function<void(serverOptions&)> apply) : apply_(std::move(apply)) {}
  void apply(serverOptions& o) const { apply_(o); }

 private:
  std::function<void(serverOptions&)> apply_;
};

// The endpoint that receives every accepted point; null means the discard endpoint.
Option Metrics(std::shared_ptr<metrics::Interface> endpoint);

// The server's certificate chain and private key (PEM). The texts are shared, not copied.
Option SSLCertAndKey(std::shared_ptr<const std::string> cert,
                     std::shared_ptr<const std::string> key);
Option SSLCertAndKey(std::string cert, std::string key);

}  // namespace quelt::metricsdb
