#pragma once
// The client of the metrics service: a metrics endpoint that streams the points it is given to
// /metricsdb.Metricsdb/Submit of a server, over TLS, through a TCP or WebSocket dialer.
//
// Every Submit, SubmitSlice and SubmitPoints is one client-streaming call: its points are sent
// in order, each field as a wire Value of its own kind (an int8 field is declared INT8, a
// time.Time field TIMESTAMP, ...), and the call's status is the result. The server stops at the
// first point it refuses; the points before it stay accepted and those after it are not read.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/client_options.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/client.h"

namespace quelt::metricsdb {

// What NewClient is built with beyond its configuration; ClientOptions set the fields one by one
// over these defaults.
struct clientOptions {
  // The message compressor of every call ("snappy", "gzip"); empty sends messages uncompressed.
  std::string Compressor = "snappy";
  // The waits between connection attempts of the gRPC connection.
  grpc::BackoffConfig Backoff;
  // How long a call waits for a connection to the server before it fails.
  Duration ConnectTimeout = 30 * kSecond;
};

// Sets one field of clientOptions; a later option overrides an earlier one.
class ClientOption {
 public:
  explicit ClientOption(std::function<void(clientOptions&)> apply) : apply_(std::move(apply)) {}
  void apply(clientOptions& o) const { apply_(o); }

 private:
  std::function<void(clientOptions&)> apply_;
};

// The compressor of the calls by its registered name; "" for none.
ClientOption Compressor(std::string name);
// The connection's back-off between failed connection attempts.
ClientOption Backoff(grpc::BackoffConfig backoff);
// The time a call waits for a connection (positive).
ClientOption ConnectTimeout(Duration timeout);

// What a client keeps of its dials.
struct dialState;

// A client made by NewClient. Safe from any number of threads: calls run side by side over
// the one connection. Its own logger (discarding until SetLogger) gets the dialer's lines
// ("Dialling ...") and one line for each call that could not be opened.
//
// Errors of the submissions: null when the server accepted every point of the call; else the
// call's status as an error whose text is the status message exactly as the server sent it
// ("invalid fields: ...") and whose status (grpc::CodeOf, grpcError) is the call's. A call ended
// by ctx gives ctx's own error (Canceled(), DeadlineExceeded()). A call that finds no connection
// within ConnectTimeout fails with "unable to connect to <URI> within <timeout>", followed by
// ": " and the last dial error when there was one. After Close every submission fails with
// "attempting to submit metric after Close has been called".
class Client final : public metrics::Interface,
                     public metrics::submitSlicer,
                     public metrics::submitPointer,
                     public metrics::closer,
                     public log::SetLoggerer {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  // One call with one point; a null point succeeds at once and sends nothing.
  Error Submit(const Context& ctx, const metrics::Point& point) override;
  // One call with the list's points (null entries skipped); an empty list makes no call.
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) override;
  // One call with every point the iterator yields (nulls skipped), then, when the call
  // succeeded, the iterator's Err. The iterator is not closed. A call is made even when the
  // iterator yields nothing.
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) override;
  // Closes the connection, cutting calls still running. Idempotent; always null.
  Error Close() override;

  std::shared_ptr<log::Interface> Log() const { return logable_.Log(); }
  void SetLogger(std::shared_ptr<log::Interface> l) override { logable_.SetLogger(std::move(l)); }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                                   std::shared_ptr<const ClientConfig> config,
                                                   const std::vector<ClientOption>& opts);
  explicit Client(clientOptions o);

  // Streams the points that next gives (null when there are no more) in one call.
  Error stream(const Context& ctx, const std::function<metrics::Point()>& next);
  // Opens the call, waiting at most ConnectTimeout for a connection; the call lives under
  // callCtx.
  Result<std::unique_ptr<grpc::ClientStream>> open(const Context& callCtx,
                                                   const CancelFunc& cancel);
  // Sends the points on the open call, half-closes and returns the call's status.
  Error send(grpc::ClientStream& s, const std::function<metrics::Point()>& next);

  const clientOptions options_;
  log::BasicLogable logable_;
  // Set once by NewClient.
  std::shared_ptr<grpc::ClientConn> conn_;
  std::string uri_;
  std::shared_ptr<dialState> dial_;
};

// A client of the server that config names: ErrNilConfiguration for an absent configuration or
// one without an address; "the connect timeout (%s) must be positive"; "unknown compressor:
// <name>" for a compressor that is not registered ("gzip" and "snappy" always are: this
// registers "snappy" for the process). The connection
// is TLS, verifying the server's certificate for the address's host name against the system's
// roots and config->SSLCert; the address's scheme picks the TCP or the WebSocket dialer, each
// retried with back-off. Nothing is dialled here: an unreachable server is an error of the
// calls. ctx is not kept.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                          std::shared_ptr<const ClientConfig> config,
                                          const std::vector<ClientOption>& opts = {});

// The wire form of a valid point: every field as a Value of its declared kind, the tags, and
// the timestamp. Pure.
::metricsdb::Point ToWirePoint(const metrics::Point& point);

}  // namespace quelt::metricsdb
