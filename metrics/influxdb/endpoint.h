#pragma once

// The InfluxDB writer as a metrics endpoint, for programs that hand their points straight to
// InfluxDB (behind a metric buffer, say). Every submission, one point, a list or an iterator,
// becomes exactly one HTTP POST /write carrying all of its points in line protocol. The daemon
// does not use it: its delivery encodes points itself and posts them with Client::WriteBody.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxdb/options.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::influxdb {

// Submits to one database through a Client. Any number of threads may submit at once: encoding
// runs without a lock, the request under the Client's shared lock, so writes go out in
// parallel; Close waits for writes in progress.
//
// A submission first encodes every point; the first one that cannot be encoded fails the whole
// call with "error converting point format: %w" and nothing is sent (IsWritable and
// CheckWritable find such points before they reach a batch). Failures of the request are the
// Client's (WriteBody): no retry, and the endpoint stays usable. Points are never modified or
// kept.
class Endpoint final : public metrics::Interface,
                       public metrics::submitSlicer,
                       public metrics::submitPointer,
                       public metrics::closer {
 public:
  // client must not be null; the endpoint shares it.
  explicit Endpoint(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // One point; a null point succeeds at once and sends nothing.
  Error Submit(const Context& ctx, const metrics::Point& point) override;
  // One request for the list; an empty list sends nothing, null entries are skipped (a list of
  // only null entries sends an empty body).
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) override;
  // One request for everything the iterator yields (nulls skipped); then, when the write
  // succeeded, the iterator's Err. The iterator is not closed.
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) override;
  // The Client's Close: waits for writes in progress and releases the connections. Idempotent.
  // Later submissions fail with "attempting to submit metric after Close has been called" (an
  // encoding error still comes first).
  Error Close() override;

  Client& client() const { return *client_; }

 private:
  // Encodes a point into the body, with the prefix on failure.
  Error add(std::string& body, const metrics::Point& point) const;

  const std::shared_ptr<Client> client_;
};

// An endpoint over a new Client (New, with its errors) for the database.
Result<std::shared_ptr<Endpoint>> NewEndpoint(std::string_view database,
                                              const Options& options = {});

}  // namespace quelt::influxdb
