#pragma once

// The daemon's endpoint for one or several InfluxDB servers: a delivery endpoint per server,
// each with its own queue, sender and retries, and every point handed to each of them.

#include <memory>
#include <string>
#include <vector>

#include "address/address.h"
#include "cmd/quelt-zavazadira/config.h"
#include "log/log.h"
#include "metrics/delivery/delivery.h"
#include "metrics/endpoint.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::daemon {

// Every point to each destination. A slow or absent server holds back neither the others nor
// the clients: its own queue fills and discards for itself, counted in its own figures. The
// destinations take the same points in the same order. A point is checked and encoded once, by
// the first destination, for all of them (they share their settings), so a point that cannot be
// written ends the call after the points before it were accepted by all. With spools, a server
// whose spool refuses points (full, or failing to write) discards them for itself, counted, as
// long as another server took them all; a call fails only when none did. Safe from any number of
// threads.
class Replicas final : public metrics::Interface,
                       public metrics::submitSlicer,
                       public metrics::submitPointer,
                       public metrics::closer {
 public:
  struct Destination {
    std::string name;          // the server's host:port
    address::Address address;  // the server
    std::shared_ptr<delivery::Endpoint> endpoint;
  };
  // At least one destination.
  explicit Replicas(std::vector<Destination> destinations);

  Error Submit(const Context& ctx, const metrics::Point& point) override;
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) override;
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) override;

  // Closes every destination at the same time, each within ctx (see delivery::Endpoint::Close);
  // the first destination's error, else the next one's, or null.
  Error Close(const Context& ctx);
  Error Close() override { return Close(Background()); }

  // The figures of each destination: "Delivery: <stats>" for a single one, else one line
  // "Delivery to <name>: <stats>" per destination, in the order of -influxdb-address.
  std::vector<std::string> DeliveryLines() const;

  const std::vector<Destination>& Destinations() const { return destinations_; }

 private:
  // Hands e to every destination; see the class comment for what fails the call.
  Error fanOut(const Context& ctx, const delivery::Endpoint::Encoded& e);

  const std::vector<Destination> destinations_;
};

// The spool folder of one server among several: "<dir>/<host>_<port>" (port 8086 when the
// address has none). The host has passed the address check, so it holds no '/'.
std::string spoolFolder(const std::string& dir, const address::Address& server);

// A delivery endpoint (connectToEndpoint) for each server of opts.InfluxDBAddresses, with a
// spool folder of its own under -spool-dir when there are several, each
// logging "Connecting to InfluxDB via ..." and, with several servers, with the prefix
// "[buffer <host:port>]". An endpoint that cannot be made closes those made before it.
Result<std::shared_ptr<Replicas>> connectToReplicas(const Options& opts,
                                                    std::shared_ptr<log::Interface> lg);

}  // namespace quelt::daemon
