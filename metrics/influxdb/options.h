#pragma once

// The options of the InfluxDB writer: a record of defaults that Option objects change one field
// at a time, in the order they are given.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/duration.h"

namespace quelt::influxdb {

class TLSHolder;

struct clientOptions {
  std::string Host = "localhost";
  int64_t Port = 8086;
  std::string Username;  // Basic authorization is sent only when not empty
  std::string Password;
  std::string UserAgent;            // no option sets it; empty sends "InfluxDBClient"
  Duration Timeout = 60 * kSecond;  // for a request as a whole; zero or less: none
  // Whether "uint64" values are written in the unsigned form (7u) of servers that have one.
  // Without it every unsigned value is written as an integer (7i), which servers without
  // unsigned support (InfluxDB 1.6) require; values of 2^63 and above cannot be written then.
  bool UnsignedSuffix = false;
  bool Gzip = false;  // request bodies sent gzipped, with Content-Encoding: gzip
  // HTTPS with this TLS configuration (http_client.h); null: plain HTTP.
  std::shared_ptr<TLSHolder> TLS;
};

// Changes one field of a clientOptions. Options validate nothing themselves.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(clientOptions& o) const = 0;
};

class funcOption final : public Option {
 public:
  explicit funcOption(std::function<void(clientOptions&)> f) : f_(std::move(f)) {}
  void apply(clientOptions& o) const override { f_(o); }

 private:
  const std::function<void(clientOptions&)> f_;
};

using Options = std::vector<std::shared_ptr<const Option>>;

std::shared_ptr<const Option> Host(std::string host);
std::shared_ptr<const Option> Port(int64_t port);
std::shared_ptr<const Option> Username(std::string username);
std::shared_ptr<const Option> Password(std::string password);
std::shared_ptr<const Option> Timeout(Duration timeout);
std::shared_ptr<const Option> UnsignedSuffix(bool on);
std::shared_ptr<const Option> Gzip(bool on);
// HTTPS to the server, with the holder's TLS configuration; null: plain HTTP.
std::shared_ptr<const Option> HTTPS(std::shared_ptr<TLSHolder> tls);

// The defaults with the options applied in order (null options are skipped).
clientOptions parseOptions(std::span<const std::shared_ptr<const Option>> options);

}  // namespace quelt::influxdb
