#pragma once
// The metrics ingestion server: the client-streaming method /metricsdb.Metricsdb/Submit over TLS,
// handing every accepted point to one metrics endpoint.
//
// A call's points are decoded, converted and validated one by one as the endpoint takes them; the
// first bad point ends the call with code Unknown and the point's error, the points before it
// staying with the endpoint and the messages after it never read. A point that gives a field
// another InfluxDB type than an earlier point of the same call gave it is such a bad point:
// "error converting point format: field type conflict: ...". Every failed call is logged once, as
// "[/metricsdb.Metricsdb/Submit] <error>", through the logger given to SetLogger.
//
// What the endpoint refuses ends the call with a status its client can act on: a full queue
// RESOURCE_EXHAUSTED "queue full", a full spool RESOURCE_EXHAUSTED "spool full" (both worth a
// retry after a while), a failing spool UNAVAILABLE with the spool's error; any other error
// keeps its own status (Unknown for a plain error).
#include <memory>
#include <vector>

#include "grpcutil/grpcutil.h"
#include "log/log.h"
#include "metrics/endpoint.h"
#include "metrics/fieldtypes.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/server_options.h"
#include "platform/base/error.h"
#include "platform/grpc/server.h"
#include "platform/prometheus/prometheus.h"

namespace metricsdb {
class Point;
}  // namespace metricsdb

namespace quelt::metricsdb {

// What the Submit calls received, for the metrics endpoint: every point decoded from a client,
// and those refused there, by reason (conversion: bytes or values that do not make a point, or a
// field given two types in one call; validation: a point that breaks the rules of names, fields,
// tags or time).
struct ServerCounters {
  prometheus::Counter pointsReceived;
  prometheus::Counter refusedConversion;
  prometheus::Counter refusedValidation;
};

// The points of one Submit call, decoded as they are asked for. Belongs to the call's thread.
// Value panics with "Iteration not started" before the first point, "Iteration closed" after the
// end of the stream or Close, and with the error's text after a failure; Err is null after the
// client half-closed, otherwise the receive or conversion error that ended the iteration.
class streamIterator final : public metrics::PointIterator, public metrics::readyTeller {
 public:
  // counters (null: none) count every point decoded and refused; they must outlive it.
  // unsignedSuffix is the writer's unsigned form, which decides whether uint64 and the integers
  // are one InfluxDB type.
  // maxKeys bounds the tags and fields of a point (0: no bound).
  explicit streamIterator(grpc::ServerStream& stream, ServerCounters* counters = nullptr,
                          bool unsignedSuffix = false, size_t maxKeys = 0);
  ~streamIterator() override;
  streamIterator(const streamIterator&) = delete;
  streamIterator& operator=(const streamIterator&) = delete;

  bool Next() override;
  metrics::Point Value() override;
  Error Err() override;
  Error Close() override;
  // metrics::readyTeller: a whole message has been received (or the iteration has ended).
  bool Ready() const override;

 private:
  grpc::ServerStream& stream;
  ServerCounters* const counters_;
  const size_t maxKeys_;
  metrics::FieldTypes types_;  // of this call's points so far
  Error err;
  metrics::Point p;
};

// The service object: the endpoint and the swappable logger of the server. Shared by all calls;
// safe from any thread.
class metricsServer {
 public:
  metricsServer(std::shared_ptr<metrics::Interface> endpoint, bool unsignedSuffix,
                size_t maxKeys = 0)
      : endpoint_(std::move(endpoint)), unsignedSuffix_(unsignedSuffix), maxKeys_(maxKeys) {}

  // The handler of one call: feeds the call's points to the endpoint, then sends the empty reply.
  // Null when the client half-closed and every point was accepted; otherwise the first error.
  Error Submit(grpc::ServerStream& stream);

  log::BasicLogable& Logable() { return logable_; }
  ServerCounters& Counters() { return counters_; }

 private:
  const std::shared_ptr<metrics::Interface> endpoint_;
  const bool unsignedSuffix_;
  const size_t maxKeys_;
  ServerCounters counters_;
  log::BasicLogable logable_;
};

// A server made by NewServer. Safe from any thread: GracefulStop and Stop may be called while
// Serve runs, SetLogger at any time (calls that run see the new logger at once). Stopped, it
// does not serve again.
class Server final : public grpcutil::Server, public log::SetLoggerer {
 public:
  Server(std::shared_ptr<metricsServer> service, std::shared_ptr<grpc::Server> server)
      : service_(std::move(service)), server_(std::move(server)) {}

  // Serves on lis until GracefulStop or Stop (then null) or until accepting fails for good.
  // Closes lis when it returns.
  Error Serve(std::shared_ptr<net::Listener> lis) override;
  // Stops accepting, lets running calls finish, then returns.
  void GracefulStop() override;
  // Stops at once, cutting running calls.
  void Stop() override;
  // Replaces the logger through which failed calls are logged.
  void SetLogger(std::shared_ptr<log::Interface> l) override;
  // The points received and refused by the Submit calls, and the gRPC server's own counters.
  const ServerCounters& Counters() const { return service_->Counters(); }
  grpc::ServerStats Stats() const { return server_->Stats(); }

 private:
  const std::shared_ptr<metricsServer> service_;
  const std::shared_ptr<grpc::Server> server_;
};

// The full method path of Submit.
inline constexpr const char* kSubmitMethod = "/metricsdb.Metricsdb/Submit";

// A TLS server of the metrics service. Errors: "missing SSL certificate and key pair" when the
// certificate or key is empty; the TLS library's error when they do not parse or do not match.
// Also registers the "snappy" compressor for the process.
Result<std::shared_ptr<Server>> NewServer(const std::vector<Option>& opts);

}  // namespace quelt::metricsdb
