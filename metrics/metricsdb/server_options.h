#pragma once
// The options of NewServer: where accepted points go, the server's TLS key pair and the options
// of the gRPC server underneath.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/endpoint.h"
#include "platform/grpc/server.h"

namespace quelt::metricsdb {

// What a server is built from; NewServer fills it with the defaults and applies each Option.
struct serverOptions {
  // Where accepted points go; the discard endpoint by default.
  std::shared_ptr<metrics::Interface> Metrics = metrics::Discard();
  // The server's certificate chain and private key, PEM.
  std::shared_ptr<const std::string> SSLCert;
  std::shared_ptr<const std::string> SSLKey;
  // TLS credentials made by the caller (for example requiring client certificates, or swapped
  // later); when set they are used instead of the key pair.
  std::shared_ptr<const grpc::ServerCredentials> Creds;
  // Options for the gRPC server itself (limits, time-outs, its error log, more interceptors),
  // applied after the server's own TLS credentials and logging interceptors.
  std::vector<grpc::ServerOption> GRPCOptions;
  // More services registered beside Submit (a health service).
  std::vector<grpc::ServiceDesc> Services;
  // Whether the writer writes uint64 values with the unsigned suffix: then InfluxDB stores them
  // as a type of their own, which a call may not mix with integers in one field.
  bool UnsignedSuffix = false;
  // The most tags and fields of one point (0: no bound beyond the message size).
  size_t MaxKeysPerPoint = 0;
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

// Serves with creds instead of credentials made from a key pair (then not needed).
Option Credentials(std::shared_ptr<const grpc::ServerCredentials> creds);

// Appends options for the gRPC server; may be given more than once.
Option GRPCServerOptions(std::vector<grpc::ServerOption> opts);

// Appends services to register beside Submit; may be given more than once.
Option Services(std::vector<grpc::ServiceDesc> services);

// The writer's unsigned form (false by default), for the check that a call gives each field one
// InfluxDB type.
Option UnsignedSuffix(bool on);

// The most tags and fields of one point (0, the default: no bound beyond the message size); a
// point with more ends its call as a conversion refusal, "too many keys: over N".
Option MaxKeysPerPoint(size_t n);

}  // namespace quelt::metricsdb
