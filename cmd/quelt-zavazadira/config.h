#pragma once

// The daemon's option record, its defaults, and the command line that fills it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.h"
#include "metrics/influxdb/http_client.h"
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
  int64_t MaxBufferSize = 0;  // points per batch
  int64_t MaxBatchBytes = 0;  // bytes of line protocol per batch
  int64_t BufferMemory = 0;   // bytes of batches waiting or being written
  // What a full memory queue does: "refuse" the call that would pass -buffer-memory (queue
  // full), or "discard" a whole batch at its hand-over after the calls ended OK.
  std::string QueueFull;
  int64_t MaxNumConnections = 0;
  // The I/O threads that drive the gRPC connections accepted on TCP; 0: one per CPU the process
  // may use (at most 64).
  int64_t IOThreads = 0;
  // Threads running the handlers of the write API's and the metrics address's requests at once.
  int64_t HTTPHandlerThreads = 64;
  int64_t MaxConnectionsPerIP = 0;  // connections of one peer address; 0: no cap
  bool ProxyProtocol = false;       // every TCP listener expects a PROXY protocol v2 header
  metrics::Tags Tags;               // global tags added to every point; empty for none
  // The InfluxDB servers, each "hostname[:port]" (plain HTTP), "http://hostname[:port]" or
  // "https://hostname[:port]"; every point is written to each of them.
  std::vector<address::Address> InfluxDBAddresses;
  // HTTPS to InfluxDB: the files of the authorities its certificate must be issued by (empty: the
  // system's trust store) and of the client certificate and its key (both or neither).
  std::string InfluxDBCAFile;
  std::string InfluxDBClientCertFile;
  std::string InfluxDBClientKeyFile;
  // What those files hold, checked, for every https server; null when none is https. Shared by
  // every copy of the options: SIGHUP replaces what it holds for every client at once.
  std::shared_ptr<influxdb::TLSHolder> InfluxDBTLS;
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
  int64_t MaxKeysPerLine = 0;           // tags plus fields of one line of line protocol
  Duration HandshakeTimeout;            // TLS handshake, WebSocket upgrade request
  Duration IdleTimeout;                 // a connection without calls
  Duration CallIdleTimeout;             // a call that receives nothing
  Duration KeepaliveTime;               // quiet time before a keepalive PING
  Duration KeepaliveTimeout;            // the wait for its answer
  Duration ShutdownTimeout;             // the whole stop, final write included
  int64_t LogMaxClientText = 0;         // bytes of one client text in a log line, escaped

  // Client authentication; empty for none.
  std::string SSLClientCAFile;  // authorities a client certificate must be signed by, PEM
  std::string AuthTokenFile;    // bearer tokens, one a line

  // The files the key pair was read from (SIGHUP reads them again); empty for the part that
  // came from its environment variable.
  std::string SSLKeyCertFile;
  std::string SSLKeyFile;
  // Operations: where /metrics, /healthz and /readyz are served (plain HTTP, host:port); empty
  // for nowhere.
  std::string MetricsAddress;
  int64_t MetricsMaxConnections = 0;  // connections open at once there
  // The InfluxDB-compatible write endpoint.
  std::string InfluxDBListenAddress;     // host[:port] (8086 when absent); empty: off
  bool InfluxDBListenPlaintext = false;  // plain HTTP instead of HTTPS, on a loopback host only
  int64_t InfluxDBListenMaxBody = 0;     // bytes of a request body, and of its inflated size
  int64_t MinBodyRate = 0;  // bytes a second a body must average from its 5th second; 0: off

  // OpenTelemetry metrics on the gRPC address and the write API's.
  bool OTLP = true;
  std::string OTLPTagAttributes;  // comma-separated attribute keys that become tags; empty: all
  int64_t OTLPMaxInFlight = 0;    // bytes of OTLP requests being decoded at once

  // Where to write the front doors' bound addresses once all of them listen; empty for nowhere.
  std::string ListenAddressFile;
};

// The port of the InfluxDB-compatible endpoint when its address has none.
inline constexpr int kDefaultInfluxDBListenPort = 8086;

// Whether host names this machine only: "localhost", or an IPv4 address of 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// The parsed -influxdb-listen-address: "the InfluxDB listen address (%s) must be in the form
// \"hostname[:port]\"" for anything but a TCP address.
Result<address::Address> influxDBListenAddress(const Options& opts);

// The checks of the InfluxDB-compatible endpoint's options (part of validate): the body bound
// (1 byte to 1GiB), the address, and plain HTTP only on a loopback host.
Error validateInfluxDBListen(const Options& opts);

// localhost:12355, no key pair, 5s, 10m0s, 2048 points, 8MiB and 64MiB, 1024, no tags,
// localhost:8086, no user or password, 1m0s, "metrics", no gzip; 1000 calls, 100 streams a
// connection, 16MiB a connection, 4MiB a message, handshake 3s, idle 5m, call idle 2m, keepalive 2m
// and 20s, shutdown 8s; no client authentication; no InfluxDB-compatible endpoint (HTTPS when on,
// bodies of 25MiB); no spool folder, and 1GiB for a spool.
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

// The TLS files of opts read and checked (ReadPrivateKeyFile's checks for the key): the
// configuration of its https servers. Every error names the flag and the file.
Result<influxdb::TLSConfig> readInfluxDBTLS(const Options& opts);

// Whether any InfluxDB server of opts is https.
bool anyHTTPS(const Options& opts);

// The first failed check of the buffer size, batch bytes and buffer memory, spool size (with a
// spool folder), connection cap, flush interval and timeout, the InfluxDB addresses
// ("-influxdb-address: at least one server must be given", then each one's form, then
// "-influxdb-address: <host:port> is given twice", whatever their schemes), the TLS files (the
// client certificate and key both or neither, and none without an https server), timeout and
// database, then of the client
// limits and time-outs, or null. Last, the metrics address: empty, or "host:port" with a port of
// 0-65535 ("the metrics address (%s) must be in the form \"host:port\"").
Error validate(const Options& opts);

// Replaces the value of every "-<name>=value" / "--<name>=value" argument, and the argument
// after every "-<name>" / "--<name>", with 'x' characters, in place, up to a "--" argument.
void hideFlagValue(int argc, char** argv, std::string_view name);

}  // namespace quelt::daemon
