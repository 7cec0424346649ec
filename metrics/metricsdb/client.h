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
  // How often a call refused as Unavailable (a server stopping, a connection lost) or as
  // ResourceExhausted "queue full" / "spool full" (a daemon with no room now) is made again,
  // and for how long from its first attempt.
  int64_t Retries = 4;
  Duration RetryTimeout = 30 * kSecond;
  // The points of one call kept for making it again; a call that streams more is not retried.
  int64_t RetryPoints = 100000;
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
// How many times a call is made again after an Unavailable status or a full daemon's
// ResourceExhausted (0: never; at most 100), and the longest time from its first attempt within
// which a new attempt is started (positive).
ClientOption Retry(int64_t retries, Duration timeout);
// The most points of one call kept for making it again (positive).
ClientOption RetryPoints(int64_t points);

// Matched (errors::Is) by the failure of every call that reached no server because its
// connection attempt failed, ErrNoServer's and ErrCertificateRefused's among them: "no
// connection could be made".
const Error& ErrNoConnection();
// Matched (errors::Is) by the failure of a call that found no connection because the dialer
// reached none of the servers: "no server could be reached".
const Error& ErrNoServer();
// Matched (errors::Is) by the failure of a call whose connection failed on a certificate in
// the TLS handshake: "a certificate was refused in the TLS handshake".
const Error& ErrCertificateRefused();

// What a client keeps of its dials.
struct dialState;

// A client made by NewClient. Safe from any number of threads: calls run side by side over
// the one connection. Its own logger (discarding until SetLogger) gets the dialer's lines
// ("Dialling ..."), one line for each call that could not be opened, and one line for each
// call made again ("Retrying a call after: <error>").
//
// Several servers: each new connection (the first, and the one after a connection is lost or
// the server sent GOAWAY) is dialled to the next address of the configuration, in turn, the
// turn shared by every client of the process so that clients spread over the servers; a dial
// that fails moves on to the following address at once.
//
// Failing fast: a dial that reaches none of the servers is tried again at most three times,
// within a second (netutil::BriefRetryDialWithContext); then the call fails with ErrNoServer.
// A certificate refused in the TLS handshake (the server's not trusted, or ours refused by the
// server) fails the call with ErrCertificateRefused at once. Neither call is made again: where
// nothing listens, or the trust is wrong, waiting does not help.
//
// Retries: a call whose status is Unavailable (it found no connection, the server refused the
// stream while stopping, or the connection was lost mid-call) is made again, whole, after a
// short pause (50 ms doubling to at most 1 s; after a failed connection attempt, until the
// connection's back-off lets the next one start), on whichever connection is current by then.
// A call refused ResourceExhausted with the message "queue full" or "spool full" exactly (the
// daemon has no room now in its memory queue or its disk spool) is made again alike after a
// longer pause (250 ms doubling to at most 5 s, each shortened by a random part of up to half,
// so that the clients it refused together come back apart). Both count against one budget:
// Retry's number of attempts, started within its timeout; when it is used up the call fails
// with the last attempt's status. Points the server had already taken may thus be sent twice;
// InfluxDB keeps one copy of points with the same series and time. A call is not made again
// once it streamed more than RetryPoints points, after its context ended, or after any other
// status (another ResourceExhausted, such as a message over the server's size limit, among
// them), ErrNoServer and ErrCertificateRefused among them.
//
// Errors of the submissions: null when the server accepted every point of the call; else the
// call's status as an error whose text is the status message exactly as the server sent it
// ("invalid fields: ...") and whose status (grpc::CodeOf, grpcError) is the call's. A call ended
// by ctx gives ctx's own error (Canceled(), DeadlineExceeded()). A call that finds no connection
// within ConnectTimeout fails with "unable to connect to <URI> within <timeout>", followed by
// ": " and the last dial error when there was one. A call whose connection could not be made
// fails with "unable to connect to <URIs>: <why>", errors::Is ErrNoConnection: "<dial error>"
// ("dial tcp 127.0.0.1:12355: connect:
// connection refused"; the errors of each server, joined by "; ", for several), status
// Unavailable and errors::Is ErrNoServer; or with "unable to connect to <URIs>: TLS handshake
// failed: tls: failed to verify certificate: x509: certificate signed by unknown authority" (or
// the server's alert), status Unauthenticated, so that callers do not retry it either, and
// errors::Is ErrCertificateRefused. After Close every submission fails with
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

  // Streams the points that next gives (null when there are no more) in one call, made again
  // as the retry options allow.
  Error stream(const Context& ctx, const std::function<metrics::Point()>& next);
  // One attempt of stream.
  Error attemptCall(const Context& ctx, const std::function<metrics::Point()>& next);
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

// A client of the servers that config names: ErrNilConfiguration for an absent configuration or
// one without an address; "the connect timeout (%s) must be positive"; "invalid number of
// retries (%d)"; "the retry timeout (%s) must be positive"; "invalid number of retry points
// (%d)"; "unknown compressor:
// <name>" for a compressor that is not registered ("gzip" and "snappy" always are: this
// registers "snappy" for the process). The connection
// is TLS, verifying the server's certificate for the address's host name against the system's
// roots and config->SSLCert (all servers of a fleet must have certificates valid for their own
// address's host name); each address's scheme picks the TCP or the WebSocket dialer, retried
// briefly (see Client). Nothing is dialled here: an unreachable server is an error of the
// calls. ctx is not kept.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                          std::shared_ptr<const ClientConfig> config,
                                          const std::vector<ClientOption>& opts = {});

// The wire form of a valid point: every field as a Value of its declared kind, the tags, and
// the timestamp. Pure.
::metricsdb::Point ToWirePoint(const metrics::Point& point);

}  // namespace quelt::metricsdb
