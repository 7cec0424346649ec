/*
 * Checks, prints and copies a client's configuration and builds the default one. The static
 * overloads deal with a null pointer and hand everything else to the member of the same name. The
 * default is built once from the environment and handed out only as copies, so a caller may change
 * what it gets.
 */
#include "metrics/metricsdb/client_options.h"

#include <cstdlib>

namespace quelt::metricsdb {

const Error& ErrNilConfiguration() {
  // Allocated once and never deleted, so the reference stays usable while other statics are
  // destroyed at exit.
  static const Error* const err = new Error(errors::Sentinel("illegal nil configuration data"));
  return *err;
}

Error ClientConfig::Validate() const {
  if (!Address) return ErrNilConfiguration();
  for (const auto& a : MoreAddresses) {
    if (!a) return ErrNilConfiguration();
  }
  if (SSLClientCert.has_value() != SSLClientKey.has_value()) {
    return errors::New("the client certificate and its key must be given together");
  }
  if (AuthToken) {
    if (AuthToken->empty()) return errors::New("the auth token must not be empty");
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and fall under the
    // 0x20 limit.
    for (unsigned char c : *AuthToken) {
      if (c < 0x20 || c == 0x7f) return errors::New("the auth token holds a control character");
    }
  }
  return {};
}

std::string ClientConfig::URI() const { return Address.URIWithPort(kDefaultPort); }

std::string ClientConfig::URIs() const {
  std::string out = URI();
  for (const auto& a : MoreAddresses) out += ", " + a.URIWithPort(kDefaultPort);
  return out;
}

std::shared_ptr<ClientConfig> ClientConfig::Copy() const {
  return std::make_shared<ClientConfig>(*this);
}

Error ClientConfig::Validate(const std::shared_ptr<const ClientConfig>& c) {
  if (!c) return ErrNilConfiguration();
  return c->Validate();
}

std::string ClientConfig::URI(const std::shared_ptr<const ClientConfig>& c) {
  return c ? c->URI() : std::string();
}

std::shared_ptr<ClientConfig> ClientConfig::Copy(const std::shared_ptr<const ClientConfig>& c) {
  return c ? c->Copy() : nullptr;
}

address::Address defaultAddress(const char* env) {
  if (env) {
    auto [a, err] = address::New(env);
    if (!err) return a;
  }
  return address::NewTCP("localhost", kDefaultPort).value;
}

std::shared_ptr<ClientConfig> DefaultClientConfig() {
  // Initialised by the first call only; changing the variable later has no effect.
  static const ClientConfig def{.Address = defaultAddress(std::getenv("QUELT_METRICS_ADDRESS")),
                                .MoreAddresses = {},
                                .SSLCert = std::nullopt,
                                .SSLClientCert = std::nullopt,
                                .SSLClientKey = std::nullopt,
                                .AuthToken = std::nullopt};
  return def.Copy();
}

}  // namespace quelt::metricsdb
