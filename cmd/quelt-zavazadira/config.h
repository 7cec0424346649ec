#pragma once

// The daemon's option record, its defaults, and the command line that fills it.

#include <cstdint>
#include <string>
#include <string_view>

#include "address/address.h"
#include "metrics/metrics.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt::daemon {

// The program name printed before fatal errors and used in the usage and version texts.
inline constexpr char kAppName[] = "quelt-zavazadira";

// The receive window the gRPC server gives each stream.
inline constexpr int64_t kStreamWindow = 256 << 10;

// Everything the daemon is configured with. A plain value.
struct Options {
  address::Address Address;  // where the daemon listens: TCP host[:port] or a ws URI
  std::string SSLKeyCert;    // the server's certificate chain, PEM
  std::string SSLKey;        // the server's private key, PEM
  Duration FlushInterval;
  Duration FlushTimeout;
  int64_t MaxBufferSize = 0;   // points per batch
  int64_t MaxBatchBytes = 0;   // bytes of line protocol per batch
  int64_t BufferMemory = 0;    // bytes of batches waiting or being written
  int64_t MaxNumConnections = 0;
  metrics::Tags Tags;  // global tags added to every point; empty for none
  address::Address InfluxDBAddress;
  std::string InfluxDBUsername;
  std::string InfluxDBPassword;  // never printed or logged
  Duration InfluxDBTimeout;
  std::string InfluxDBDatabase;
  bool InfluxDBGzip = false;  // request bodies gzipped

  // The write-ahead spool on disk; an empty folder keeps batches in memory only.
  std::string SpoolDir;
  int64_t SpoolMaxSize = 0;  // bytes of its segment files

  // What one client can make the daemon spend.
  int64_t MaxCalls = 0;                 // concurrent calls, server-wide
  int64_t MaxStreamsPerConnection = 0;  // concurrent calls of one connection
  int64_t MaxConnectionMemory = 0;      // bytes a connection holds: received, inflated
  int64_t MaxMessageSize = 0;           // one request message, decompressed
  Duration HandshakeTimeout;            // TLS handshake, WebSocket upgrade request
  Duration IdleTimeout;                 // a connection without calls
  Duration CallIdleTimeout;             // a call that receives nothing
  Duration KeepaliveTime;               // quiet time before a keepalive PING
  Duration KeepaliveTimeout;            // the wait for its answer
  Duration ShutdownTimeout;             // the whole stop, final write included

  // Client authentication; empty for none.
  std::string SSLClientCAFile;  // authorities a client certificate must be signed by, PEM
  std::string AuthTokenFile;    // bearer tokens, one a line
};

// localhost:12355, no key pair, 5s, 10m0s, 2048 points, 8MiB and 64MiB, 1024, no tags,
// localhost:8086, no user or password, 1m0s, "metrics", no gzip; 1000 calls, 100 streams a connection, 16MiB a connection, 4MiB a
// message, handshake 3s, idle 5m, call idle 2m, keepalive 2m and 20s, shutdown 8s; no client
// authentication.
// No spool folder, and 1GiB for a spool.
Options defaultOptions();

// Fills opts from the command line and the environment, then checks it and installs the
// process logger (the last step, so nothing reaches the log server unless every check passed).
// Parse errors, -h and -V end the process inside (see flag::Parse). Call once per process, from
// the start-up thread: the flags stay bound to opts, which must outlive any later use of the
// flag package. After parsing, the text of every -influxdb-password value is overwritten in the
// process's own argument memory, so that the process list does not show it.
Error parseArgs(Options& opts);

// defaultOptions with the command line applied; a command-line error is printed as
// "quelt-zavazadira: <error>" and ends the process with status 1.
Options setOptions();

// "key1:val1,key2:val2,..." as tags: white space around the text, the keys and the values is
// trimmed, a later key replaces an earlier one, and blank text gives no tags. Errors: "unable to
// parse tag <n> (<piece>) into key:value pair", "invalid tags: <validation error>".
Result<metrics::Tags> parseTags(std::string_view text);

// The first failed check of the buffer size, batch bytes and buffer memory, spool size (with a
// spool folder), connection cap, flush interval and timeout, the
// InfluxDB address, timeout and database, then of the client limits and time-outs, or null.
Error validate(const Options& opts);

// Replaces the value of every "-<name>=value" / "--<name>=value" argument, and the argument
// after every "-<name>" / "--<name>", with 'x' characters, in place, up to a "--" argument.
void hideFlagValue(int argc, char** argv, std::string_view name);

}  // namespace quelt::daemon
