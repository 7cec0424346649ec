#pragma once

// The daemon's body: the endpoint chain, the server and its listener, serving until the first
// interrupt, and the exit steps.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quelt-zavazadira/config.h"
#include "grpcutil/auth.h"
#include "grpcutil/grpcutil.h"
#include "grpcutil/server_tls.h"
#include "log/log.h"
#include "metrics/delivery/delivery.h"
#include "metrics/delivery/replicate.h"
#include "metrics/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxlisten/influxlisten.h"
#include "metrics/metrics.h"
#include "metrics/otlp/otlp.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/server.h"
#include "platform/net/net.h"

namespace quelt::event {
class Group;
}

namespace quelt::daemon {

class Ops;

// The whole program after the process Init steps: runMain, then the exit status. A cancelled or
// deadline-exceeded error gives 1 silently; another error is printed as "quelt-zavazadira:
// <error>" and gives 1; success gives 0.
int Main();

// Options, logger, context cancelled by the first SIGINT or SIGTERM, SIGHUP handled, the
// credentials (loadCredentials: an error there ends the start before anything is connected),
// endpoint, then run; afterwards, however run ended (an exception included, logged as "Panic in
// main: %v"), the endpoint is closed within the stop's deadline (what it still holds then is
// discarded) and its figures logged as "Delivery: %s", the context cancelled and the default
// clean-up group run. The first error of these steps, or null.
Error runMain();

// The time limit of a stop for the work that ends with it (the buffer's final write). Its
// context is live until the deadline that Start sets has passed. Safe from any thread.
class shutdownBound {
 public:
  explicit shutdownBound(Duration timeout);
  shutdownBound(const shutdownBound&) = delete;
  shutdownBound& operator=(const shutdownBound&) = delete;

  // The first call sets the deadline at now plus the timeout and returns it; later calls return
  // the same deadline.
  SteadyTime Start();
  // The deadline once Start has set it.
  std::optional<SteadyTime> Deadline();
  // Whether the deadline has passed.
  bool Over();
  // Done once the deadline has passed.
  const Context& Ctx() const { return ctx_; }
  Duration Timeout() const { return timeout_; }

 private:
  const Duration timeout_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;  // guarded by mu_
  CallbackRegistration timer_;          // guarded by mu_
};

// Stops server within timeout: GracefulStop (no new calls, running ones may finish); the calls
// still running at half of timeout are cut with Stop (their clients see UNAVAILABLE), which is
// logged. Returns once the server has stopped.
void stopServer(const std::shared_ptr<grpcutil::Server>& server, Duration timeout,
                const std::shared_ptr<log::Interface>& lg);

// The TLS of every door (the gRPC port, the tunnel of a WebSocket address, the HTTPS write API):
// the key pair of opts and, when opts.SSLClientCAFile is set, the authorities every client
// certificate must be issued by (a file that cannot be read, holds no certificate or one that
// does not parse is an error: "client authorities: ...").
// A key pair that does not load names where the part at fault came from: "-ssl-key-file
// <path>: tls: failed to find any PEM data in key input" (QUELT_SSL_KEY for the variable),
// "-ssl-key-cert-file <path>: ..." for the certificate, both for a key that does not match.
Result<std::shared_ptr<grpcutil::ServerTLS>> serverCredentials(const Options& opts);
// What the doors read from files, loaded before anything is connected or started: the TLS of
// serverCredentials and, with opts.AuthTokenFile, the bearer tokens (null without).
struct credentials {
  std::shared_ptr<grpcutil::ServerTLS> tls;
  std::shared_ptr<grpcutil::TokenAuth> tokens;
};
// serverCredentials, then the token file (grpcutil::TokenAuth::Load's errors, which name it).
Result<credentials> loadCredentials(const Options& opts);

// What SIGHUP does for HTTPS to InfluxDB: the TLS files of opts read and checked again and put
// in use by every client of opts.InfluxDBTLS, logged as "Reloaded the InfluxDB TLS files <files>";
// files that fail leave what was loaded before in use ("Keeping the InfluxDB TLS files loaded
// before: <error>"). Nothing without a file.
std::function<void()> influxDBTLSReloader(const Options& opts, std::shared_ptr<log::Interface> lg);

// The I/O loops of the process (-io-threads), made by the first call and kept until exit.
Result<event::Group*> ioLoops(const Options& opts);

// opts with its key pair read again from opts.SSLKeyCertFile and opts.SSLKeyFile (each when
// set), with the errors of sslflag::ParseSSLCert and sslflag::ReadPrivateKeyFile.
Result<Options> reloadKeyPair(Options opts);

// The gRPC server's limits and time-outs from opts, and its connection log (rate-limited).
std::vector<grpc::ServerOption> serverLimits(const Options& opts,
                                             const std::shared_ptr<log::Interface>& lg);

// What SIGHUP runs: the token file read again into tokens (when not null), and the key pair
// files and the client authorities (those of them opts names files for) into tls, so that
// connections accepted afterwards by every TLS door get them. Whatever fails to load (a file that
// cannot be read, a key that does not match its certificate) leaves what was loaded before in use;
// each outcome is logged (never a token or a key).
std::function<void()> reloader(const Options& opts, std::shared_ptr<grpcutil::TokenAuth> tokens,
                               std::shared_ptr<grpcutil::ServerTLS> tls,
                               std::shared_ptr<log::Interface> lg);

// Serves the endpoint with a TLS server (with the limits of opts, the TLS and bearer tokens of
// creds, and SIGHUP reloading them) on the listener of opts.Address until ctx
// is cancelled (then, once the server has stopped as stopServer does within bound's time, null)
// or serving fails. A stop that is still not over one second after bound's deadline ends the
// process with status 1. With ops, the server also offers ops's gRPC health service (its calls
// need no bearer token), ops is given the server and listener to count, and InfluxDB's
// /health on the write API follows ops's readiness.
Error run(const Context& ctx, const Options& opts, const credentials& creds,
          std::shared_ptr<delivery::Replicas> endpoint, std::shared_ptr<log::Interface> lg,
          std::shared_ptr<shutdownBound> bound, std::shared_ptr<Ops> ops = nullptr);

// The stop, in the one order that keeps every acknowledged point: starts bound's time; every
// door stops admitting and ends the calls it is answering (stopDoors, all at once, each within
// its own share of the time), and only then is the sink closed, settling what it holds until
// bound's deadline. Returns the sink's Close result.
Error stopInOrder(const std::vector<std::function<void()>>& stopDoors, delivery::Sink& sink,
                  shutdownBound& bound);

// The endpoint the server hands points to: the delivery endpoint (logging with "[buffer]"),
// which checks and encodes each point with the global tags, queues the batches within
// -buffer-memory and writes them with the InfluxDB writer, retrying what can pass. Closing it
// closes the writer.
Result<std::shared_ptr<delivery::Endpoint>> connectToEndpoint(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg);

// The spool folder of one server among several: "<dir>/<host>_<port>" (port 8086 when the
// address has none). The host has passed the address check, so it holds no '/'.
std::string spoolFolder(const std::string& dir, const address::Address& server);

// A delivery endpoint (connectToEndpoint) for each server of opts.InfluxDBAddresses, in their
// order, with a spool folder of its own under -spool-dir when there are several, each
// logging "Connecting to InfluxDB via ..." and, with several servers, with the prefix
// "[buffer <host:port>]". An endpoint that cannot be made closes those made before it.
Result<std::shared_ptr<delivery::Replicas>> connectToReplicas(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg);

// The InfluxDB writer for the first server of opts, over HTTPS with opts.InfluxDBTLS for an
// https server (the password is never logged).
Result<std::shared_ptr<influxdb::Client>> connectToInfluxDB(const Options& opts,
                                                            std::shared_ptr<log::Interface> lg);

// Told the "host:port" a front door's TCP listener is bound to, once it listens.
using ListeningFn = std::function<void(const std::string& hostPort)>;

// The listener for opts.Address: TCP with the connection cap, or WebSocket upgrades at the
// address's path. A port 0 takes a free port, which the "Listening on" line and onListening give.
// A failure is logged as "Error starting listener: %v" and returned.
Result<std::shared_ptr<net::Listener>> createListener(const Options& opts,
                                                      std::shared_ptr<log::Interface> lg,
                                                      const ListeningFn& onListening = {});
// Port 12355 when the address has none.
Result<std::shared_ptr<net::Listener>> createTCPListener(const address::Address& addr,
                                                         const Options& opts,
                                                         std::shared_ptr<log::Interface> lg,
                                                         const ListeningFn& onListening = {});
// Port 80 when the address has none.
Result<std::shared_ptr<net::Listener>> createWebsocketListener(const address::Address& addr,
                                                               const Options& opts,
                                                               std::shared_ptr<log::Interface> lg,
                                                               const ListeningFn& onListening = {});

// The InfluxDB-compatible write endpoint on -influxdb-listen-address, in front of endpoint (the
// same chain as the gRPC server's); null (and no error) when opts has no such address. HTTPS with
// the key pair and client authorities of tls (what SIGHUP reloads for every door), or plain
// HTTP with -influxdb-listen-plaintext (tls unused); the connection cap, handshake time-out and
// head size of the other front doors; the tokens of tokens when not null; bodies up to
// -influxdb-listen-max-body; refused writes logged with their client text escaped; /health
// from readiness (the reason the daemon is not ready, empty while it is; null: always ready).
// Errors: the address's, a missing tls, the listener's. A port 0 takes a free port, which
// onListening is told. With otlp, it also serves OpenTelemetry's POST /v1/metrics.
Result<std::shared_ptr<influxlisten::Server>> startInfluxDBListener(
    const Options& opts, std::shared_ptr<metrics::Interface> endpoint,
    std::shared_ptr<grpcutil::TokenAuth> tokens, std::shared_ptr<grpcutil::ServerTLS> tls,
    std::shared_ptr<log::Interface> lg, std::function<std::string()> readiness,
    const ListeningFn& onListening = {}, std::shared_ptr<otlp::Receiver> otlp = nullptr);

// The OpenTelemetry receiver of opts in front of endpoint, or null with -otlp=false.
std::shared_ptr<otlp::Receiver> newOTLPReceiver(const Options& opts,
                                                std::shared_ptr<metrics::Interface> endpoint);

// Writes the front doors' bound addresses to path, "<flag> <address>" a line in the order given
// (through a temporary file renamed into place, so that a reader sees all of it or nothing).
Error writeListenAddressFile(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& doors);

// Nothing for null; otherwise "quelt-zavazadira: <error>" on standard error and exit status 1.
void assertNoErr(const Error& err);

}  // namespace quelt::daemon
