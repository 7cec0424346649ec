#pragma once
// The client of the log server: its configuration, with the process default, and a message sink
// that sends each message with one unary call of /logd.Logger/LogMessage over TLS.
#include <memory>
#include <string>

#include "address/address.h"
#include "log/log.h"
#include "logger/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/grpc/client.h"

namespace logd {
class Message;
}

namespace quelt::logd {

// The port of the log server when an address names none (a WebSocket address means 80).
inline constexpr int kDefaultPort = 12354;

// "illegal nil configuration data". Compare by identity.
const Error& ErrNilConfiguration();

// Where the log server listens and which certificates to trust besides the system's roots. A
// plain value; configurations are passed as std::shared_ptr<ClientConfig>, null being absent.
struct ClientConfig {
  address::Address Address;  // absent: a null address
  std::string SSLCert;       // PEM; empty for none

  // ErrNilConfiguration when the address is absent.
  Error Validate() const;
  // tcp://localhost:12354/ for the default: scheme "://" host ":" port and the escaped path. The
  // port is the address's own, else 80 for a WebSocket, else kDefaultPort; an IPv6 host is put
  // in square brackets.
  std::string URI() const;
  // A new configuration sharing the address, with its own copy of the certificate bytes.
  std::shared_ptr<ClientConfig> Copy() const;

  // The same for a configuration that may be absent: ErrNilConfiguration, "" and null for null.
  static Error Validate(const std::shared_ptr<const ClientConfig>& c);
  static std::string URI(const std::shared_ptr<const ClientConfig>& c);
  static std::shared_ptr<ClientConfig> Copy(const std::shared_ptr<const ClientConfig>& c);
};

// A copy of the process default: localhost port 12354 without certificates, or the address in
// QUELT_LOG_ADDRESS when that parses (read at first use; an invalid value is ignored). The
// default is read and replaced under a mutex of its own; safe from any thread.
std::shared_ptr<ClientConfig> DefaultConfig();
// Stores a copy of c as the process default; returns the previous default. A null c is a
// programmer error: it panics with "Illegal nil argument".
std::shared_ptr<ClientConfig> SetDefaultConfig(const std::shared_ptr<const ClientConfig>& c);

// The built-in default given the value of QUELT_LOG_ADDRESS (null when it is not set).
std::shared_ptr<ClientConfig> defaultConfigFrom(const char* env);

// The wire form of a message: data empty without Data, else MarshalJSONData of it.
::logd::Message FromMessage(const logger::Message& m);

// The dial option for uri (a ClientConfig's URI): the WebSocket dialer for ws, the TCP dialer of
// its host and port for tcp, both retrying and logging to lg. Panics with "invalid URI: <uri>"
// or "unsupported URI scheme: <scheme>", which no valid configuration can cause.
grpc::DialOption createDialFunc(const std::string& uri, std::shared_ptr<log::Interface> lg);

class clientState;

// A message sink over one gRPC connection (connecting in the background, so an unreachable
// server is not an error until a call). Safe from several threads. Its own logger (discarding
// until SetLogger) gets the dialer's and the calls' log lines.
//
// A handle: copies share one client; default-constructed it is absent, and LogMessage gives
// "uninitialised client" (Close no error, Log Discard, SetLogger nothing).
class Client final : public logger::LogMessager, public logger::Closer, public log::SetLoggerer {
 public:
  Client() = default;

  // One call with the wire form of m, bounded by ctx. The call's error after
  // grpcutil::ConvertError: Canceled() or DeadlineExceeded() when ctx ended, otherwise the
  // status error (Unavailable with the cause while the server cannot be reached or TLS fails).
  Error LogMessage(const Context& ctx, const logger::Message& m) override;
  // Closes the connection; later calls fail. Idempotent.
  Error Close() override;
  std::shared_ptr<log::Interface> Log() const;
  void SetLogger(std::shared_ptr<log::Interface> l) override;

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend Result<Client> NewClient(const Context& ctx, const std::shared_ptr<const ClientConfig>& c);
  std::shared_ptr<clientState> s_;
};

// ErrNilConfiguration for an absent or address-less configuration; otherwise a client dialling
// the address (TCP or WebSocket, with retries), compressing every call with "snappy" (which it
// registers), logging through the client's interceptors, with TLS verified for the address's
// host name against the system roots plus c->SSLCert. Does not wait for the connection; ctx is
// not kept.
Result<Client> NewClient(const Context& ctx, const std::shared_ptr<const ClientConfig>& c);

}  // namespace quelt::logd
