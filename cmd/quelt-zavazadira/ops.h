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
#include "metrics/otlp/otlp.h"
#include "netutil/netutil.h"
#include "platform/base/context.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/http.h"
#include "platform/prometheus/prometheus.h"

namespace quelt::event {
class Group;
}

namespace quelt::daemon {

// How recently a write or a ping must have succeeded for the daemon to be ready (without a
// spool): twice the flush interval, and at least 10 s.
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

// What waits for one server, as the summary line counts it: points, and bytes of the memory
// queue with the list being filled, or of the spool when there is one.
struct waitingFigures {
  int64_t points = 0, bytes = 0;
  friend bool operator==(const waitingFigures&, const waitingFigures&) = default;
};
waitingFigures waiting(const delivery::Stats& s, bool spool);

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
  // The OpenTelemetry receiver, when it is served.
  void SetOTLP(std::shared_ptr<otlp::Receiver> receiver);

  // Serves the metrics address (when set: "Serving metrics and health checks on http://%s/";
  // an address that cannot be listened on is the error "metrics address: %v"), runs the InfluxDB
  // check (within 2 s, or the InfluxDB timeout when shorter), and starts the monitor thread.
  // At the start of each spell of failing writes it logs "Writes to InfluxDB are failing;
  // checking it" ("... InfluxDB at <name> ..." with several servers) and the monitor checks
  // again; while InfluxDB refuses the database or user it checks every half readiness window
  // (logging only a finding that changed). A check that finds the database while a write's
  // refusal is held also posts an empty write, which stores nothing but passes only when the
  // user may write ("..., database <db> exists, but refuses writes: <text>" when it fails); it
  // pings whenever nothing succeeded for half the window; it logs "Write to InfluxDB at
  // http://<name> has taken <a quarter of the InfluxDB timeout> so far" once while a write waits
  // that long (again only after a write succeeded); it keeps the health service's status equal to
  // readiness; and it logs the summary line each minute. From the moment stop is done, /readyz
  // answers 503 and the health service NOT_SERVING. With loops, the address's connections are
  // driven by them.
  Error Start(const Context& stop, event::Group* loops = nullptr);
  void Close();
  // The address the metrics address is bound to once Start has served it ("host:port", the
  // port picked for a port 0); empty when none is served.
  std::string MetricsAddress() const;

  // /readyz: 200 and "ready", or 503 and the reason on one line. A server is not ready, first
  // reason first:
  //   - while it refuses the database or user: the last check found "database <db> does not
  //     exist" or "InfluxDB refuses the credentials of user <user>: <text>", and nothing was
  //     written since; or a write was refused for good, "InfluxDB refuses writes (<status>):
  //     <InfluxDB's text>", until a request is taken or a check's empty write passes;
  //   - at 90% of the bound of what waits: "the queue holds <size> of <size>" (the memory
  //     queue, the list being filled and the next list's room, as admission charges them) or
  //     "the spool holds ...";
  //   - without a spool, when no write or ping succeeded in the window ("no write or ping to
  //     InfluxDB succeeded in the last <window>"), or points have waited for the window with
  //     nothing written ("nothing written to InfluxDB in the last <window> while <n> points
  //     wait"). With a spool an outage leaves the daemon ready: the spool holds the points.
  // With several servers the daemon is ready while one of them is (the others' points wait in
  // their own queues), and the line names each server that is not ("ready; <name>: <reason>").
  // Safe from any thread.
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
    std::atomic<int64_t> lastPingAt{0};    // steady nanoseconds of the last successful ping
    std::atomic<bool> checkWanted{false};  // a spell of failing writes began
    // Since when points wait (steady nanoseconds, 0: none), as the monitor last saw.
    std::atomic<int64_t> waitingSince{0};

    // What the checks found.
    mutable Mutex mu;
    std::string refusal QUELT_GUARDED_BY(mu);  // the database or user refused, or empty
    int64_t refusalAt QUELT_GUARDED_BY(mu) = 0;
    int64_t writableAt QUELT_GUARDED_BY(mu) = 0;  // the last check whose empty write passed
    std::string lastLine QUELT_GUARDED_BY(mu);

    // The monitor's own.
    int64_t checkedAt = 0;
    int64_t slowSeenWritten = 0;  // lastWrittenAt at the last tick
    bool slowLogged = false;
  };

  void registerMetrics();
  void monitor();
  // Checks dest's server, records what it found for readiness and logs the line (when quiet,
  // only a line that differs from the last one); the line.
  std::string checkInfluxDB(destination& dest, bool quiet = false);
  // The refusal of dest's database or user that keeps it from being ready, or empty.
  std::string refusalOf(const destination& dest) const;
  // "InfluxDB at http://<name>".
  static std::string influxAt(const destination& dest);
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
  std::shared_ptr<otlp::Receiver> otlp_;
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
