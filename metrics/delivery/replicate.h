#pragma once

// The sink for one or several InfluxDB servers: a delivery endpoint per server, each with its
// own store, sender and retries, and every point handed to each of them.

#include <memory>
#include <string>
#include <vector>

#include "metrics/delivery/delivery.h"
#include "metrics/delivery/sink.h"
#include "metrics/endpoint.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::delivery {

// Every point to each destination. A slow or absent server holds back neither the others nor
// the clients: its own store fills and refuses for itself, counted in its own figures. The
// destinations take the same points in the same order. A point is checked and encoded once, by
// the first destination, for all of them (they share their settings), so a point that cannot be
// written ends the call after the points before it were accepted by all. With several
// destinations each run is settled (synced, with spools) before the next: a destination whose
// store refuses a run for room (its queue or spool full, its spool failing to write) discards
// the points it did not take in for itself, counted as accepted and discarded (points its spool
// took in and then failed to write count as refused by that spool), as long as another
// destination took them all; when none did, the call fails with the first destination's
// refusal and each counts the points as refused. Safe from any number of threads.
class Replicas final : public SinkEndpoint {
 public:
  struct Destination {
    std::string name;  // the server's host:port
    std::shared_ptr<Endpoint> endpoint;
  };
  // At least one destination.
  explicit Replicas(std::vector<Destination> destinations);

  // Sink
  Error Encode(const metrics::Point& point, Encoded& e) override;
  Error Append(const Context& ctx, const Encoded& run, Call& call) override;
  Error Settle(const Context& ctx, Call& call, Error err) override;
  // Closes every destination at the same time, each within ctx (see Endpoint::Close); the
  // first destination's error, else the next one's, or null.
  Error Close(const Context& ctx) override;
  using SinkEndpoint::Close;

  // The figures of each destination: "Delivery: <stats>" for a single one, else one line
  // "Delivery to <name>: <stats>" per destination, in the order they were given.
  std::vector<std::string> DeliveryLines() const;

  const std::vector<Destination>& Destinations() const { return destinations_; }

 private:
  const std::vector<Destination> destinations_;
};

}  // namespace quelt::delivery
