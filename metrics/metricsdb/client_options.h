#pragma once
// Where a client of the metrics service finds the server, which certificate it trusts, and how
// it proves who it is (a client certificate, a bearer token).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address/address.h"
#include "platform/base/error.h"

namespace quelt::metricsdb {

// The port of the metrics service when an address names none (a WebSocket address means 80).
inline constexpr int kDefaultPort = 12355;

// "illegal nil configuration data". Compare by identity.
const Error& ErrNilConfiguration();

// A client's view of the server. A plain value; configurations are passed as
// std::shared_ptr<ClientConfig>, a null one being absent.
struct ClientConfig {
  // Where the server listens; an absent Address is a null address.
  address::Address Address;
  // Further servers of the same service (a fleet): the client's connections are dialled to
  // Address and these in turn.
  std::vector<address::Address> MoreAddresses;
  // The certificate (PEM) trusted for the server's TLS; none is null.
  std::optional<std::string> SSLCert;
  // The client certificate chain (PEM, leaf first) and its private key (PEM) presented to a
  // server that asks for one; both or neither.
  std::optional<std::string> SSLClientCert;
  std::optional<std::string> SSLClientKey;
  // Sent with every call as "authorization: Bearer <token>"; none sends no such header.
  std::optional<std::string> AuthToken;

  // ErrNilConfiguration when the address or one of MoreAddresses is absent; "the client certificate
  // and its key must be given together" for one without the other; "the auth token must not be
  // empty" and "the auth token holds a control character". No error names the token or the key.
  Error Validate() const;
  // Scheme "://" host ":" port and the escaped path; the port is the address's own, else 80 for
  // a WebSocket, else kDefaultPort: tcp://localhost:12355/.
  std::string URI() const;
  // URI() of Address and of each of MoreAddresses, joined by ", ".
  std::string URIs() const;
  // A new configuration sharing the addresses, with its own copies of the certificates, key and
  // token.
  std::shared_ptr<ClientConfig> Copy() const;

  // The same for a configuration that may be absent: ErrNilConfiguration, "" and null for null.
  static Error Validate(const std::shared_ptr<const ClientConfig>& c);
  static std::string URI(const std::shared_ptr<const ClientConfig>& c);
  static std::shared_ptr<ClientConfig> Copy(const std::shared_ptr<const ClientConfig>& c);
};

// The package default: localhost port 12355 and no certificate, unless QUELT_METRICS_ADDRESS is
// set (even to an empty text) and parses as an address, which then replaces the address; a
// value that does not parse is ignored. The variable is read on first use; the result is a
// fresh copy each time.
std::shared_ptr<ClientConfig> DefaultClientConfig();

// The default address given the variable's value (null when it is not set).
address::Address defaultAddress(const char* env);

}  // namespace quelt::metricsdb
