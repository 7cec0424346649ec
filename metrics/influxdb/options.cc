/*
 * Each factory captures its argument in a lambda held by a shared funcOption, and parseOptions
 * later runs those lambdas against one fresh clientOptions, so creating an option changes no
 * settings by itself.
 */
#include "metrics/influxdb/options.h"

#include <utility>

namespace quelt::influxdb {

std::shared_ptr<const Option> Host(std::string host) {
  // The captured string is copied out, not moved, because one option may be applied to several
  // records.
  return std::make_shared<funcOption>(
      [host = std::move(host)](clientOptions& o) { o.Host = host; });
}

std::shared_ptr<const Option> Port(int64_t port) {
  return std::make_shared<funcOption>([port](clientOptions& o) { o.Port = port; });
}

std::shared_ptr<const Option> Username(std::string username) {
  return std::make_shared<funcOption>(
      [username = std::move(username)](clientOptions& o) { o.Username = username; });
}

std::shared_ptr<const Option> Password(std::string password) {
  return std::make_shared<funcOption>(
      [password = std::move(password)](clientOptions& o) { o.Password = password; });
}

std::shared_ptr<const Option> Timeout(Duration timeout) {
  return std::make_shared<funcOption>([timeout](clientOptions& o) { o.Timeout = timeout; });
}

std::shared_ptr<const Option> UnsignedSuffix(bool on) {
  return std::make_shared<funcOption>([on](clientOptions& o) { o.UnsignedSuffix = on; });
}

std::shared_ptr<const Option> Gzip(bool on) {
  return std::make_shared<funcOption>([on](clientOptions& o) { o.Gzip = on; });
}

std::shared_ptr<const Option> HTTPS(std::shared_ptr<TLSHolder> tls) {
  // Only the pointer is copied: all records built from this option share one TLSHolder and help
  // keep it alive.
  return std::make_shared<funcOption>([tls = std::move(tls)](clientOptions& o) { o.TLS = tls; });
}

clientOptions parseOptions(std::span<const std::shared_ptr<const Option>> options) {
  clientOptions o;
  for (const auto& opt : options) {
    // A later option overwrites an earlier one for the same field: Port(1), Port(2) leaves 2.
    if (opt) opt->apply(o);
  }
  return o;
}

}  // namespace quelt::influxdb
