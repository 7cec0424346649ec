#pragma once

// The daemon's operations side: its metrics for Prometheus and its health checks over plain
// HTTP (-metrics-address), the gRPC health service, the check of InfluxDB at start and when
// writes begin to fail, and the summary line logged every minute while anything happened.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quelt-zavazadira/config.h"
#include "grpcutil/health/health.h"
#include "log/log.h"
#include "metrics/delivery/delivery.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/influxlisten/influxlisten.h"
#include "metrics/metricsdb/server.h"
#include "netutil/netutil.h"
#include "platform/base/context.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "platform/prometheus/prometheus.h"

namespace quelt::event {
class Group;
}

namespace quelt::daemon {

// How recently a write or a ping must have succeeded for the daemon to be ready: twice the
// flush interval, and at least 10 s.
Duration readinessWindow(Duration flushInterval);

// The summary of a minute, or empty when nothing happened in it: "Last minute: received %d
// points, written %d, refused %d, discarded %d; %d batches failed; queue %d points (%s)". The
// arguments are the totals now and at the minute's start.
struct summaryTotals {
  int64_t received = 0, written = 0, refused = 0, discarded = 0, failedBatches = 0;
  friend bool operator==(const summaryTotals&, const summaryTotals&) = default;
};
std::string summaryLine(const summaryTotals& now, const summaryTotals& before, int64_t queuedPoints,
                        int64_t queuedBytes);

// What the operations side reads and serves. Methods are safe from any thread. Start at most
// once; Close (also the destructor's) stops what Start started.
class Ops {
 public:
  // One InfluxDB server: its name (host:port), the delivery toward it (its counters), and a
  // client the checks ping and query (not the endpoint's writer, so that a check never waits
  // behind a batch).
  struct Destination {
    std::string name;
    std::shared_ptr<delivery::Endpoint> endpoint;
    std::shared_ptr<influxdb::Client> influx;
  };
  // At least one destination. With several, the delivery's metrics carry a label
  // destination="<name>", the checks and their log lines are each server's own, and the summary
  // line adds up what they wrote and discarded.
  Ops(const Options& opts, std::vector<Destination> destinations,
      std::shared_ptr<log::Interface> lg);
  ~Ops();
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // The gRPC health service to register on the daemon's server ("" and metricsdb.Metricsdb).
  health::Service& Health() { return health_; }
  // The server and listener whose counters the page shows, once they exist.
  void SetServer(std::shared_ptr<metricsdb::Server> server);
  void SetListener(std::shared_ptr<net::Listener> lis);
  // InfluxDB's write API, when it is served.
  void SetWriteAPI(std::shared_ptr<influxlisten::Server> api);

  // Serves the metrics address (when set: "Serving metrics and health checks on http://%s/";
  // an address that cannot be listened on is the error "metrics address: %v"), runs the InfluxDB
  // check (within 2 s, or the InfluxDB timeout when shorter), and starts the
  // monitor thread: the InfluxDB check again at the start of each spell of failing writes,
  // a ping whenever nothing succeeded for half the readiness window, and the summary line each
  // minute. From the moment stop is done, /readyz answers 503 and the health service
  // NOT_SERVING. With loops, the address's connections are driven by them.
  Error Start(const Context& stop, event::Group* loops = nullptr);
  void Close();
  // The address the metrics address is bound to once Start has served it ("host:port", the
  // port picked for a port 0); empty when none is served.
  std::string MetricsAddress() const;

  // /readyz: 200 and "ready", or 503 and the reason on one line. With several servers the
  // daemon is ready while one of them is (the others' points wait in their own queues), and the
  // line names each server that is not ("ready; <name>: <reason>").
  std::pair<int, std::string> Readiness() const;
  // /metrics: the whole page.
  std::string Page() const { return registry_.Expose(); }
  // Pings each InfluxDB server and lists its databases; logs what it found and returns the
  // lines.
  std::vector<std::string> CheckInfluxDB();

 private:
  struct destination {
    explicit destination(Destination d) : d(std::move(d)) {}
    const Destination d;
    std::atomic<int64_t> lastPingAt{0};  // steady nanoseconds of the last successful ping
  };

  void registerMetrics();
  void monitor();
  std::string checkInfluxDB(destination& dest);
  // The destination label of each server: none when there is one.
  prometheus::Labels labels(const destination& dest) const;
  // The reason dest is not ready, or empty.
  std::string notReady(const destination& dest) const;
  static int64_t queuedPoints(const delivery::Stats& s);
  summaryTotals totals() const;
  void handle(http::ResponseWriter& w, const http::Request& r);

  const Options opts_;
  const std::vector<std::unique_ptr<destination>> destinations_;
  const std::shared_ptr<log::Interface> lg_;
  const Duration window_;
  health::Service health_;
  prometheus::Registry registry_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<metricsdb::Server> server_;
  std::shared_ptr<netutil::limitListener> capped_;
  // The metrics address's own cap; null until it listens. Guarded by mu_.
  std::shared_ptr<netutil::limitListener> metricsCapped_;
  std::shared_ptr<influxlisten::Server> writeAPI_;
  std::shared_ptr<netutil::limitListener> writeCapped_;  // the write API's cap, when it has one
  std::unique_ptr<http::Server> http_;
  std::string metricsAddress_;
  CallbackRegistration onStop_;
  bool closed_ = false;

  Context exit_;  // cancelled by Close: the monitor ends
  CancelFunc cancelExit_;
  Thread monitor_;
  Thread serving_;
};

}  // namespace quelt::daemon
