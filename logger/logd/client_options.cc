/*
 * Holds the client configuration, the process-wide default and the conversion of a message to its
 * wire form. The default is built once from the environment and then read or replaced under a
 * mutex. Copies go in and out, so no caller can change the stored one.
 */
#include <cstdlib>
#include <mutex>
#include <utility>

#include "logger/logd/internal/logdrpc/logd_pb.h"
#include "logger/logd/logd.h"

namespace quelt::logd {
namespace {

struct defaultsState {
  std::mutex defaultsm;
  std::shared_ptr<ClientConfig> defaults;  // guarded by defaultsm; never shared outside
};

// Made at first use, since the process Init cannot reach this package; never destroyed, as
// threads that live as long as the process may still ask for it while the process ends.
defaultsState& state() {
  static defaultsState* const s =
      new defaultsState{{}, defaultConfigFrom(std::getenv("QUELT_LOG_ADDRESS"))};
  return *s;
}

}  // namespace

const Error& ErrNilConfiguration() {
  static const Error* const err = new Error(errors::Sentinel("illegal nil configuration data"));
  return *err;
}

Error ClientConfig::Validate() const {
  // The same error serves for a missing configuration and a missing address.
  if (!Address) return ErrNilConfiguration();
  return {};
}

std::string ClientConfig::URI() const { return Address.URIWithPort(kDefaultPort); }

std::shared_ptr<ClientConfig> ClientConfig::Copy() const {
  return std::make_shared<ClientConfig>(*this);
}

// The static forms take a pointer that may be null, which the member functions cannot.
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

// A null or unparsable value leaves localhost with the default port in place; a bad setting is not
// reported.
std::shared_ptr<ClientConfig> defaultConfigFrom(const char* env) {
  auto c = std::make_shared<ClientConfig>();
  c->Address = address::NewTCP("localhost", kDefaultPort).value;
  if (env) {
    auto [a, err] = address::New(env);
    if (!err) c->Address = std::move(a);
  }
  return c;
}

std::shared_ptr<ClientConfig> DefaultConfig() {
  defaultsState& s = state();
  std::lock_guard lock(s.defaultsm);
  return s.defaults->Copy();
}

std::shared_ptr<ClientConfig> SetDefaultConfig(const std::shared_ptr<const ClientConfig>& c) {
  if (!c) Panic("Illegal nil argument");
  // Copied before the lock is taken, which keeps the locked part down to a swap.
  std::shared_ptr<ClientConfig> copy = c->Copy();
  defaultsState& s = state();
  std::lock_guard lock(s.defaultsm);
  std::swap(s.defaults, copy);
  // After the swap this is the previous default, which now belongs to the caller alone.
  return copy;
}

::logd::Message FromMessage(const logger::Message& m) {
  ::logd::Message w;
  w.set_identifier(m.Identifier);
  w.set_log_name(m.LogName);
  w.set_log_message(m.Message);
  // Without data the wire field stays unset and reads as empty.
  if (m.Data) w.set_data(logger::MarshalJSONData(*m.Data));
  return w;
}

}  // namespace quelt::logd
