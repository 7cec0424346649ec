#pragma once
// quelt-submit: streams the points of InfluxDB line protocol files (or standard input) to a
// metrics server, in calls of at most Batch points, over Conns connections running Streams calls
// each, Repeat times over. It stops at the first line it cannot parse (the points before it are
// sent, none after it) and at the first call that fails (calls already running finish).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address/address.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt::submit {

inline constexpr char kProgramName[] = "quelt-submit";

struct Options {
  // Where the servers listen, connections dialled to them in turn; the metrics client's default
  // address.
  std::vector<address::Address> Addresses;
  // "snappy", "gzip" or "none".
  std::string Compression = "snappy";
  // The unit of the input's timestamps: "ns", "us", "ms" or "s".
  std::string Precision = "ns";
  int64_t Batch = 1000;
  int64_t Conns = 1;
  int64_t Streams = 1;
  int64_t Repeat = 1;
  // How often a call ended Unavailable (a server stopping) or ResourceExhausted "queue full" /
  // "spool full" (a daemon with no room now) is made again, and for how long.
  int64_t Retries = 4;
  Duration RetryTimeout = 30 * kSecond;
  // Certificates (PEM) trusted besides the system's roots.
  std::string SSLCert;
  // The files of the client certificate chain and its key (PEM), both or neither; read by
  // parseArgs into SSLClientCert and SSLClientKey.
  std::string SSLClientCertFile;
  std::string SSLClientKeyFile;
  std::optional<std::string> SSLClientCert;
  std::optional<std::string> SSLClientKey;
  // The file whose first token (grpcutil::ReadTokenFile) is sent as the bearer token; without
  // it, QUELT_AUTH_TOKEN when set and not empty.
  std::string AuthTokenFile;
  std::optional<std::string> AuthToken;
  // The inputs in order; none, or "-", is standard input.
  std::vector<std::string> Files;
};

// Declares the flags over the values in o (its defaults), parses the process arguments (the
// framework prints and exits for -h, -V and parse errors), reads the trusted certificates, the
// client key pair and the token, and validates. The error of a value that cannot be used (none
// holds the token or the key).
Error parseArgs(Options& o);

// The checks of the values, in order: "invalid batch size (%d)" (below 1), "invalid number of
// connections (%d)" and "invalid number of streams (%d)" (outside 1..1024), "too many calls at
// once (%d connections of %d streams, at most 4096)", "invalid repeat count (%d)" (below 1),
// "invalid compression (%s): it must be snappy, gzip or none", the precision's error, "the
// address must be set", "invalid number of retries (%d)" (outside 0..100), "the retry timeout
// (%s) must be positive".
Error validate(const Options& o);

// Sends the input as o says, reporting on standard error: a progress line while standard error
// is a terminal (after the first second, twice a second), the first error, and at the end the
// points accepted with their rate. The exit status: 0 when every point of the input was
// accepted, else 1.
int run(const Options& o);

}  // namespace quelt::submit
