/*
 * Turns each setting into an Option: a closure that holds the given value and writes it into
 * serverOptions when NewServer applies the list. The closures assign copies, so one Option can be
 * applied to several servers, which then share the endpoint, key texts or credentials behind the
 * pointers.
 */
#include "metrics/metricsdb/server_options.h"

namespace quelt::metricsdb {

Option Metrics(std::shared_ptr<metrics::Interface> endpoint) {
  // Replaced here, when the option is made, so that applying it can't overwrite the default
  // endpoint with null.
  if (!endpoint) endpoint = metrics::Discard();
  return Option([endpoint = std::move(endpoint)](serverOptions& o) { o.Metrics = endpoint; });
}

Option SSLCertAndKey(std::shared_ptr<const std::string> cert,
                     std::shared_ptr<const std::string> key) {
  return Option([cert = std::move(cert), key = std::move(key)](serverOptions& o) {
    o.SSLCert = cert;
    o.SSLKey = key;
  });
}

Option SSLCertAndKey(std::string cert, std::string key) {
  return SSLCertAndKey(std::make_shared<const std::string>(std::move(cert)),
                       std::make_shared<const std::string>(std::move(key)));
}

Option Credentials(std::shared_ptr<const grpc::ServerCredentials> creds) {
  return Option([creds = std::move(creds)](serverOptions& o) { o.Creds = creds; });
}

Option GRPCServerOptions(std::vector<grpc::ServerOption> opts) {
  return Option([opts = std::move(opts)](serverOptions& o) {
    // Appends instead of assigning, so options from an earlier call stay, ahead of these.
    o.GRPCOptions.insert(o.GRPCOptions.end(), opts.begin(), opts.end());
  });
}

Option Services(std::vector<grpc::ServiceDesc> services) {
  return Option([services = std::move(services)](serverOptions& o) {
    // Appends for the same reason: repeated options add up.
    o.Services.insert(o.Services.end(), services.begin(), services.end());
  });
}

Option UnsignedSuffix(bool on) {
  return Option([on](serverOptions& o) { o.UnsignedSuffix = on; });
}

Option MaxKeysPerPoint(size_t n) {
  return Option([n](serverOptions& o) { o.MaxKeysPerPoint = n; });
}

}  // namespace quelt::metricsdb
