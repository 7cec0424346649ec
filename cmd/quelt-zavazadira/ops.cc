/*
 * Watches the delivery of points to one or more InfluxDB servers and reports on it through
 * Prometheus metrics, health and readiness pages, the gRPC health state and the log. The
 * constructor registers metric callbacks that read live counters when a page is rendered; the
 * setters hand in the servers those callbacks look up, which may come later. Start opens the HTTP
 * address, checks each InfluxDB once and starts the monitor thread, which refreshes
 * per-destination state about once a second; Readiness judges that state together with the
 * delivery counters. The pointers handed in are guarded by mu_, and the findings of a check by the
 * mutex of their destination. Close stops and joins both threads, and the destructor calls it.
 */
#include "cmd/quelt-zavazadira/ops.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "flag/flag.h"
#include "listenutil/listenutil.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/grpc/status.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "version/version.h"

namespace quelt::daemon {
namespace {

using prometheus::Labels;
using prometheus::Type;
using samples = std::vector<std::pair<Labels, double>>;

// The pause between two rounds of the monitor, and so the precision of the times it notes.
constexpr Duration kTick = kSecond;
constexpr Duration kSummaryEvery = kMinute;
// The bound of a check or ping (and of the start-up: the first check runs before serving); a
// healthy InfluxDB answers in milliseconds.
constexpr Duration kCheckTimeout = 2 * kSecond;

// Nanoseconds of the steady clock, which wall clock changes do not move. They are compared with
// the times in delivery::Stats, and 0 stands for "not yet" in the fields that hold them.
int64_t steadyNanos() { return RealClock().SteadyNow().time_since_epoch().count(); }

// A null logger is allowed and means that the lines are dropped, so callers need no check.
log::Interface& logTo(const std::shared_ptr<log::Interface>& lg) {
  return lg ? *lg : *log::Discard();
}

// Prometheus samples are doubles; a count is exact up to 2^53.
double value(const std::atomic<int64_t>& v) {
  return static_cast<double>(delivery::Stats::load(v));
}

}  // namespace

// Twice the flush interval, so that one late flush does not make the daemon unready, and at least
// 10 s: an interval of 100 ms gives 10 s, one of 30 s gives a minute.
Duration readinessWindow(Duration flushInterval) {
  return std::max(flushInterval * 2, 10 * kSecond);
}

// Reports the growth between two sets of totals: 1200 received now and 1000 before prints 200. The
// queue figures are the current ones, not differences.
std::string summaryLine(const summaryTotals& now, const summaryTotals& before, int64_t queuedPoints,
                        int64_t queuedBytes) {
  // With no counter moved there is no line, even if points are still queued, so an idle daemon
  // stays quiet.
  if (now == before) return "";
  return Sprintf(
      "Last minute: received %d points, written %d, refused %d, discarded %d; %d batches "
      "failed; queue %d points (%s)",
      now.received - before.received, now.written - before.written, now.refused - before.refused,
      now.discarded - before.discarded, now.failedBatches - before.failedBatches, queuedPoints,
      flag::FormatByteSize(queuedBytes));
}

// What was accepted and has not yet met one of its three ends: 100 accepted, 70 written, 10 failed
// and 5 discarded leave 15 waiting. The counters are loaded one after another while the delivery
// goes on, so the result is a figure for reports, not an exact snapshot.
waitingFigures waiting(const delivery::Stats& s, bool spool) {
  using delivery::Stats;
  const int64_t points = Stats::load(s.acceptedPoints) - Stats::load(s.writtenPoints) -
                         Stats::load(s.failedPoints) - Stats::load(s.discardedPoints);
  // With a spool the points wait in it, not in the memory queue.
  return {points, spool ? Stats::load(s.spoolBytes)
                        : Stats::load(s.queuedBytes) + Stats::load(s.listBytes)};
}

Ops::Ops(const Options& opts, std::vector<Destination> destinations,
         std::shared_ptr<log::Interface> lg)
    : opts_(opts),
      destinations_([&] {
        // Each destination gets its own allocation, so its address stays the same for the life of
        // Ops; the callback that Start gives to the endpoint keeps that address.
        std::vector<std::unique_ptr<destination>> out;
        for (auto& d : destinations) out.push_back(std::make_unique<destination>(std::move(d)));
        return out;
      }()),
      lg_(std::move(lg)),
      window_(readinessWindow(opts.FlushInterval)),
      health_(opts.OTLP ? std::set<std::string>{"metricsdb.Metricsdb", otlp::kServiceName}
                        : std::set<std::string>{"metricsdb.Metricsdb"}) {
  // Parent of the contexts for pings and checks, and what the monitor's sleep waits on: cancelling
  // it in Close ends them early.
  std::tie(exit_, cancelExit_) = WithCancel(Background());
  // Reads the first destination, so the list must not be empty.
  registerMetrics();
}

// The threads use the members, so they have to be joined before those are destroyed. After an
// explicit Close this call does nothing.
Ops::~Ops() { Close(); }

// May come after the metrics were registered: until then the server's counters are reported as 0.
// The lock is needed because a page may be rendered at the same time.
void Ops::SetServer(std::shared_ptr<metricsdb::Server> server) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
}

void Ops::SetListener(std::shared_ptr<net::Listener> lis) {
  std::lock_guard lock(mu_);
  // Keeps the connection cap found for the listener, not the listener itself; the readers test it
  // for null.
  capped_ = listenutil::CapOf(lis);
}

void Ops::SetWriteAPI(std::shared_ptr<influxlisten::Server> api) {
  std::lock_guard lock(mu_);
  // Must come before the move below, which leaves api empty. A null api clears both fields.
  writeCapped_ = api ? listenutil::CapOf(api->Listener()) : nullptr;
  writeAPI_ = std::move(api);
}

void Ops::SetOTLP(std::shared_ptr<otlp::Receiver> receiver) {
  std::lock_guard lock(mu_);
  otlp_ = std::move(receiver);
}

// With a single server the series carry no label; with two or more each gets destination="<name>",
// without which their samples would collide.
prometheus::Labels Ops::labels(const destination& dest) const {
  if (destinations_.size() == 1) return {};
  return {{"destination", dest.d.name}};
}

// The flag selects the source of the bytes alone, so the points are the same with a spool and
// without.
int64_t Ops::queuedPoints(const delivery::Stats& s) { return waiting(s, false).points; }

// Adds up the counters for the summary line. Written, discarded and failed are summed over the
// servers, received is not: 100 points delivered to two servers count as 100 received and 200
// written.
summaryTotals Ops::totals() const {
  summaryTotals t;
  std::shared_ptr<metricsdb::Server> server;
  {
    // The copy of the pointer keeps the server alive while its counters are read without the lock.
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) {
    const metricsdb::ServerCounters& c = server->Counters();
    t.received = static_cast<int64_t>(c.pointsReceived.Value());
    t.refused = static_cast<int64_t>(c.refusedConversion.Value() + c.refusedValidation.Value());
  }
  // Each server checks the same points alike: the first one's refusals are the daemon's.
  const delivery::Stats& first = destinations_.front()->d.endpoint->stats();
  t.refused += delivery::Stats::load(first.refusedUnwritable) +
               delivery::Stats::load(first.refusedQueue) +
               delivery::Stats::load(first.refusedSpool);
  for (const auto& dest : destinations_) {
    const delivery::Stats& s = dest->d.endpoint->stats();
    t.written += delivery::Stats::load(s.writtenPoints);
    t.discarded += delivery::Stats::load(s.discardedPoints);
    t.failedBatches += delivery::Stats::load(s.failedBatches);
  }
  return t;
}

// The callbacks capture this and run for each page, long after this function has returned. They
// are registered before the setters are called, so those that need a server, a listener or the
// write API look it up under mu_ each time and cope with null.
void Ops::registerMetrics() {
  prometheus::Registry& r = registry_;
  const delivery::Stats& s = destinations_.front()->d.endpoint->stats();
  // A family of the delivery toward each server.
  auto perServer = [this](std::string name, std::string help, Type type,
                          std::function<double(const delivery::Stats&)> read) {
    // read is captured by value, since the parameters of perServer are gone by the time a page
    // asks for the samples.
    registry_.Add(std::move(name), std::move(help), type, [this, read] {
      samples out;
      for (const auto& dest : destinations_) {
        out.push_back({labels(*dest), read(dest->d.endpoint->stats())});
      }
      return out;
    });
  };
  auto serverStats = [this]() -> std::optional<grpc::ServerStats> {
    std::lock_guard lock(mu_);
    // No server yet is told apart from a server with zero counts; the callers turn it into zeros.
    if (!server_) return std::nullopt;
    return server_->Stats();
  };
  auto counters = [this]() -> std::shared_ptr<metricsdb::Server> {
    std::lock_guard lock(mu_);
    return server_;
  };

  r.AddValue("quelt_points_received_total", "Points decoded from clients.", Type::kCounter,
             [counters] {
               auto sv = counters();
               return sv ? static_cast<double>(sv->Counters().pointsReceived.Value()) : 0.0;
             });
  // Joins two sources: conversion and validation come from the gRPC server, the others from the
  // first destination. Capturing s by reference binds to the stats of the endpoint, not to the
  // local name, so it holds after this function returns.
  r.Add("quelt_points_refused_total", "Points refused, by reason; their calls failed.",
        Type::kCounter, [counters, &s] {
          auto sv = counters();
          const double conversion =
              sv ? static_cast<double>(sv->Counters().refusedConversion.Value()) : 0;
          const double validation =
              sv ? static_cast<double>(sv->Counters().refusedValidation.Value()) : 0;
          return samples{{{{"reason", "conversion"}}, conversion},
                         {{{"reason", "validation"}}, validation},
                         {{{"reason", "unwritable"}}, value(s.refusedUnwritable)},
                         {{{"reason", "queue"}}, value(s.refusedQueue)},
                         {{{"reason", "spool"}}, value(s.refusedSpool)}};
        });
  perServer("quelt_points_written_total", "Points InfluxDB accepted.", Type::kCounter,
            [](const delivery::Stats& st) { return value(st.writtenPoints); });
  perServer("quelt_points_failed_total",
            "Points of batches InfluxDB refused for good or that failed until their deadline.",
            Type::kCounter, [](const delivery::Stats& st) { return value(st.failedPoints); });
  perServer("quelt_points_discarded_total",
            "Accepted points dropped: the queue was full, or the stop's deadline came.",
            Type::kCounter, [](const delivery::Stats& st) { return value(st.discardedPoints); });
  perServer("quelt_batches_written_total", "Batches InfluxDB accepted.", Type::kCounter,
            [](const delivery::Stats& st) { return value(st.writtenBatches); });
  perServer("quelt_batches_failed_total", "Batches given up.", Type::kCounter,
            [](const delivery::Stats& st) { return value(st.failedBatches); });
  perServer("quelt_batches_retried_total", "Write attempts after a batch's first.", Type::kCounter,
            [](const delivery::Stats& st) { return value(st.retries); });
  perServer("quelt_batches_discarded_total", "Batches dropped without being written.",
            Type::kCounter, [](const delivery::Stats& st) { return value(st.discardedBatches); });
  // Unlike the other families, this one hands over pointers to the histograms and fixes the labels
  // now, so the endpoints must live as long as the registry is read.
  std::vector<std::pair<Labels, const prometheus::Histogram*>> writeSeconds;
  for (const auto& dest : destinations_) {
    writeSeconds.push_back({labels(*dest), &dest->d.endpoint->stats().writeSeconds});
  }
  r.AddHistograms("quelt_write_duration_seconds", "The time of each write request to InfluxDB.",
                  std::move(writeSeconds));
  perServer("quelt_queue_points", "Accepted points not yet written, failed or discarded.",
            Type::kGauge,
            [](const delivery::Stats& st) { return static_cast<double>(queuedPoints(st)); });
  perServer("quelt_queue_bytes", "Bytes of line protocol held for InfluxDB.", Type::kGauge,
            [](const delivery::Stats& st) { return value(st.queuedBytes); });
  perServer("quelt_queue_limit_bytes", "The bound of the queue (-buffer-memory).", Type::kGauge,
            [this](const delivery::Stats&) { return static_cast<double>(opts_.BufferMemory); });
  // Without a spool directory these families are left out altogether instead of showing zeros.
  if (!opts_.SpoolDir.empty()) {
    perServer("quelt_spool_bytes", "Bytes of the spool's segment files on disk.", Type::kGauge,
              [](const delivery::Stats& st) { return value(st.spoolBytes); });
    perServer("quelt_spool_points", "Points held in the spool, not yet settled.", Type::kGauge,
              [](const delivery::Stats& st) { return value(st.spoolPoints); });
    perServer("quelt_spool_limit_bytes", "The bound of the spool (-spool-max-size).", Type::kGauge,
              [this](const delivery::Stats&) { return static_cast<double>(opts_.SpoolMaxSize); });
  }

  r.AddValue("quelt_connections_open", "Client connections open.", Type::kGauge, [serverStats] {
    auto st = serverStats();
    return st ? static_cast<double>(st->connectionsOpen) : 0.0;
  });
  // Brings together refusals at the listener and closures by the gRPC server. "idle" adds both: 3
  // connections the server closed and 2 the cap evicted give 5. "proxy" covers three listeners,
  // while "cap", "evicted" and "per_ip" are those of the gRPC listener.
  r.Add("quelt_connections_refused_total",
        "Client connections refused or closed for a bound, by reason.", Type::kCounter,
        [this, serverStats] {
          std::shared_ptr<netutil::limitListener> capped, metricsCapped, writeCapped;
          {
            // The three pointers are copied in one go; their Stats are then read without holding
            // mu_.
            std::lock_guard lock(mu_);
            capped = capped_;
            metricsCapped = metricsCapped_;
            writeCapped = writeCapped_;
          }
          // Connections without a valid PROXY header, on every door.
          const uint64_t proxy = (capped ? capped->Stats().proxy : 0) +
                                 (metricsCapped ? metricsCapped->Stats().proxy : 0) +
                                 (writeCapped ? writeCapped->Stats().proxy : 0);
          // A listener without a cap gives zeros, so the same set of reasons is reported either
          // way.
          const netutil::LimitStats cap = capped ? capped->Stats() : netutil::LimitStats{};
          const grpc::ServerStats st = serverStats().value_or(grpc::ServerStats{});
          auto d = [](uint64_t v) { return static_cast<double>(v); };
          return samples{
              {{{"reason", "cap"}}, d(cap.dropped)},
              {{{"reason", "evicted"}}, d(cap.evictedOpening)},
              {{{"reason", "handshake"}}, d(st.connectionsClosedHandshakeTimeout)},
              {{{"reason", "idle"}}, d(st.connectionsClosedIdle + cap.evicted)},
              {{{"reason", "keepalive"}}, d(st.connectionsClosedKeepalive)},
              {{{"reason", "per_ip"}}, d(cap.perIP)},
              {{{"reason", "proxy"}}, d(proxy)},
              {{{"reason", "resets"}}, d(st.connectionsClosedResets)},
          };
        });
  r.Add("quelt_calls_total", "Calls that ended, by status code.", Type::kCounter, [serverStats] {
    samples out;
    const grpc::ServerStats st = serverStats().value_or(grpc::ServerStats{});
    // The index in callsByCode is the number of the status code. Codes with no calls are listed
    // with 0, which lets a rate be taken from their first call on.
    for (size_t i = 0; i < st.callsByCode.size(); ++i) {
      out.push_back({{{"code", grpc::CodeName(static_cast<grpc::Code>(i))}},
                     static_cast<double>(st.callsByCode[i])});
    }
    return out;
  });
  // InfluxDB's write API: its points join the queue beside those of gRPC clients.
  auto writeAPI = [this]() -> const influxlisten::Stats* {
    // The result points into the write API and is used after the lock is released, so the API must
    // stay in place while pages are rendered.
    std::lock_guard lock(mu_);
    return writeAPI_ ? &writeAPI_->handler().stats() : nullptr;
  };
  using influxlisten::API;
  // Each family's samples by door, from a door's counter (null: no samples for the door).
  auto byDoor = [writeAPI](std::initializer_list<API> apis, auto read) {
    // The list is copied into a vector, because the array behind an initializer_list ends with the
    // call that made it and the inner lambda runs much later.
    return [writeAPI, apis = std::vector<API>(apis), read] {
      const influxlisten::Stats* st = writeAPI();
      samples out;
      if (!st) return out;
      for (const API api : apis) {
        out.push_back({{{"api", std::string(influxlisten::APIName(api))}}, read(st->door(api))});
      }
      return out;
    };
  };
  // OpenTelemetry's points and rejections are its receiver's (quelt_otlp_*), over both of its
  // transports.
  r.Add("quelt_write_api_points_total",
        "Points accepted through InfluxDB's write API and Prometheus remote write, by door.",
        Type::kCounter,
        byDoor({API::kV1, API::kV2, API::kProm},
               [](const influxlisten::DoorStats& d) { return value(d.points); }));
  // The Prometheus door is left out, as its requests carry series and samples, not lines; those
  // have families of their own below.
  r.Add("quelt_write_api_lines_refused_total",
        "Lines of InfluxDB write requests refused: unparsable or not writable, by door.",
        Type::kCounter, byDoor({API::kV1, API::kV2}, [](const influxlisten::DoorStats& d) {
          return value(d.refusedLines);
        }));
  r.AddValue("quelt_write_api_abandoned_total",
             "InfluxDB write requests left unfinished because the client went away.",
             Type::kCounter, [writeAPI] {
               const influxlisten::Stats* st = writeAPI();
               return st ? value(st->abandoned) : 0.0;
             });
  // Static, so the lambdas below use it without a capture. A door added to kAPIs has to be added
  // here too: the array would still compile and fill its end with the zero value of the enum.
  static constexpr std::array<API, influxlisten::kAPIs> kAll = {API::kV1, API::kV2, API::kProm,
                                                                API::kOTLP, API::kOther};
  r.Add("quelt_write_api_requests_total",
        "Requests to InfluxDB's write API address, by door and answer.", Type::kCounter,
        [writeAPI] {
          const influxlisten::Stats* st = writeAPI();
          samples out;
          if (!st) return out;
          for (const API api : kAll) {
            const influxlisten::DoorStats& d = st->door(api);
            // answers and kCodes run in parallel: answers[i] counts the replies with status
            // kCodes[i].
            for (size_t i = 0; i < influxlisten::kCodes.size(); ++i) {
              out.push_back({{{"api", std::string(influxlisten::APIName(api))},
                              {"code", std::to_string(influxlisten::kCodes[i])}},
                             value(d.answers[i])});
            }
          }
          return out;
        });
  // Lists each reason for each door, zeros included, as the family of answers does.
  r.Add("quelt_write_api_refused_total",
        "Requests to InfluxDB's write API address refused for a bound or their framing, by door "
        "and reason.",
        Type::kCounter, [writeAPI] {
          const influxlisten::Stats* st = writeAPI();
          samples out;
          if (!st) return out;
          for (const API api : kAll) {
            for (int i = 0; i < http::kRefusedReasons; ++i) {
              const auto reason = static_cast<http::Refused>(i);
              out.push_back({{{"api", std::string(influxlisten::APIName(api))},
                              {"reason", std::string(http::RefusedName(reason))}},
                             value(st->door(api).refused[static_cast<size_t>(i)])});
            }
          }
          return out;
        });
  r.AddValue("quelt_remote_write_requests_total",
             "Prometheus remote write requests decoded (also counted by answer above).",
             Type::kCounter, [writeAPI] {
               const influxlisten::Stats* st = writeAPI();
               return st ? value(st->prom.requests) : 0.0;
             });
  r.AddValue("quelt_remote_write_series_refused_total",
             "Series of Prometheus remote writes refused whole: no name, or labels that cannot "
             "be tags.",
             Type::kCounter, [writeAPI] {
               const influxlisten::Stats* st = writeAPI();
               return st ? value(st->prom.refusedSeries) : 0.0;
             });
  // The samples are split by outcome, so their sum over the label is the number of samples that
  // were judged.
  r.Add("quelt_remote_write_samples_total",
        "Samples of Prometheus remote writes, by outcome: accepted, stale (markers dropped), "
        "nan (NaN or Inf dropped), refused (of a refused series, or a time InfluxDB cannot "
        "store).",
        Type::kCounter, [writeAPI] {
          const influxlisten::Stats* st = writeAPI();
          if (!st) return samples{};
          return samples{{{{"outcome", "accepted"}}, value(st->prom.samples)},
                         {{{"outcome", "stale"}}, value(st->prom.stale)},
                         {{{"outcome", "nan"}}, value(st->prom.nonFinite)},
                         {{{"outcome", "refused"}}, value(st->prom.refusedSamples)}};
        });
  // Gives a function instead of the receiver, because SetOTLP may be called later; null until
  // then.
  otlp::AddMetrics(r, [this] {
    std::lock_guard lock(mu_);
    return otlp_;
  });
  // The usual Prometheus form for facts that are text: the value is fixed at 1 and the labels
  // carry the content.
  r.Add("quelt_build_info", "The build's version and commit.", Type::kGauge, [] {
    const version::Info& v = version::GetInfo();
    return samples{{{{"version", v.Version()}, {"commit", v.GitCommit}}, 1}};
  });
  prometheus::AddProcessMetrics(r);
}

std::string Ops::influxAt(const destination& dest) {
  return "InfluxDB at " + dest.d.influx->serverURL();
}

// Why this server refuses what is sent, or empty. There are two sources: the last check and the
// endpoint's own writes. A check's refusal counts only if it is newer than the last write that
// succeeded: noted at 50 with a write at 60, it is out of date.
std::string Ops::refusalOf(const destination& dest) const {
  const int64_t written = delivery::Stats::load(dest.d.endpoint->stats().lastWrittenAt);
  int64_t writableAt = 0;
  {
    // Held just for the fields of the check and released before the endpoint is asked.
    MutexLock lock(dest.mu);
    if (!dest.refusal.empty() && dest.refusalAt > written) return dest.refusal;
    writableAt = dest.writableAt;
  }
  const delivery::Endpoint::Refusal r = dest.d.endpoint->Refused();
  // An empty test write that succeeded after the endpoint's refusal overrules it: refused at 60
  // and writable at 70 means no refusal.
  if (!r.any() || writableAt > r.at) return "";
  // A failed handshake has no HTTP status, so the text is given without one.
  if (r.tls) return Sprintf("the TLS connection to InfluxDB fails: %s", r.text);
  return Sprintf("InfluxDB refuses writes (%d): %s", r.status, r.text);
}

// The first reason found against readiness, or empty when there is none. Refusals come first, as
// the most exact; then how full the store is; then, without a spool, how long ago InfluxDB was
// last reached and whether waiting points get written.
std::string Ops::notReady(const destination& dest) const {
  if (std::string refusal = refusalOf(dest); !refusal.empty()) return refusal;
  const delivery::Stats& s = dest.d.endpoint->stats();
  if (!opts_.SpoolDir.empty()) {
    const int64_t spooled = delivery::Stats::load(s.spoolBytes);
    // Nine tenths in whole numbers: with a limit of 1000 bytes, 899 passes and 900 does not. Not
    // ready is thus reported before the spool is full.
    if (spooled * 10 >= opts_.SpoolMaxSize * 9) {
      return Sprintf("the spool holds %s of %s", flag::FormatByteSize(spooled),
                     flag::FormatByteSize(opts_.SpoolMaxSize));
    }
    return "";  // an outage fills the spool, which is what it is for
  }
  // What admission counts: the queue, the list being filled, and the room of the next list
  // (whether the run starts it or the list is handed over first); an empty store takes any run.
  int64_t held = delivery::Stats::load(s.queuedBytes) + delivery::Stats::load(s.listBytes);
  if (held > 0) held += delivery::Stats::load(s.listReserve);
  // The same nine tenths as for the spool, against the bound of the memory queue.
  if (held * 10 >= opts_.BufferMemory * 9) {
    return Sprintf("the queue holds %s of %s", flag::FormatByteSize(held),
                   flag::FormatByteSize(opts_.BufferMemory));
  }
  const int64_t now = steadyNanos();
  const int64_t written = delivery::Stats::load(s.lastWrittenAt);
  // A write is as good as a ping as proof of contact, so the later of the two counts; 0 means that
  // neither has succeeded so far.
  const int64_t last = std::max(written, dest.lastPingAt.load());
  if (last == 0 || now - last > window_.Nanoseconds()) {
    return Sprintf("no write or ping to InfluxDB succeeded in the last %s", window_.String());
  }
  const int64_t waiting = dest.waitingSince.load();
  // Counts from the later of the start of the wait and the last write. With a window of 10 s,
  // points waiting since second 0 and a write at second 8, the server becomes unready after second
  // 18. Points that arrive after a long idle time get a full window as well.
  if (waiting != 0 && now - std::max(waiting, written) > window_.Nanoseconds()) {
    return Sprintf("nothing written to InfluxDB in the last %s while %d points wait",
                   window_.String(), queuedPoints(s));
  }
  return "";
}

// The HTTP status and text for /readyz; the monitor passes the same verdict on to the gRPC health
// state. A stop outweighs everything else.
std::pair<int, std::string> Ops::Readiness() const {
  if (stopping_.load()) return {503, "stopping"};
  if (destinations_.size() == 1) {
    std::string reason = notReady(*destinations_.front());
    if (!reason.empty()) return {503, std::move(reason)};
    return {200, "ready"};
  }
  std::string reasons;
  size_t ready = 0;
  for (const auto& dest : destinations_) {
    const std::string reason = notReady(*dest);
    if (reason.empty()) {
      ++ready;
    } else {
      reasons += (reasons.empty() ? "" : "; ") + dest->d.name + ": " + reason;
    }
  }
  // One ready server is enough for 200. The text still names the others, as in "ready; b: the
  // queue holds ...", so a partial outage can be seen.
  if (ready == 0) return {503, reasons};
  return {200, reasons.empty() ? "ready" : "ready; " + reasons};
}

// Checks the servers one after another, so silent ones add up: three of them can take three times
// the bound of one check.
std::vector<std::string> Ops::CheckInfluxDB() {
  std::vector<std::string> lines;
  for (const auto& dest : destinations_) lines.push_back(checkInfluxDB(*dest));
  return lines;
}

// Asks in steps, each only if the one before succeeded: a ping, the list of databases, and an
// empty write if an earlier write was refused. line is the result for the log. refusal is filled
// for a TLS failure, refused credentials or a missing database, not for a server that merely fails
// to answer, so an outage leaves a stored refusal as it was.
std::string Ops::checkInfluxDB(destination& dest, bool quiet) {
  const std::string where = influxAt(dest);
  influxdb::Client& influx = *dest.d.influx;
  // One deadline for all the requests of this check together, not for each.
  auto [ctx, cancel] = WithTimeout(exit_, std::min(opts_.InfluxDBTimeout, kCheckTimeout));
  std::string line, refusal;
  bool found = false, writable = false;
  auto [version, err] = influx.Ping(ctx);
  if (err) {
    // Null for an error of another kind, hence the test of w before its use.
    const auto* w = errors::As<influxdb::WriteError>(err);
    if (w && w->kind() == influxdb::WriteError::Kind::kTLS) {
      line = Sprintf("Warning: the TLS connection to %s fails: %v", where, err);
      refusal = Sprintf("the TLS connection to %s fails: %v", where, err);
    } else {
      line = Sprintf("Warning: %s does not answer: %v", where, err);
    }
  } else {
    // Noted right away: the server did answer, whatever the next steps find.
    dest.lastPingAt.store(steadyNanos());
    const std::string answers =
        where + " answers, version " + (version.empty() ? "unknown" : version);
    auto [names, derr] = influx.Databases(ctx);
    const auto* w = errors::As<influxdb::WriteError>(derr);
    if (w && (w->Status() == 401 || w->Status() == 403)) {
      line = Sprintf("Warning: %s, but refuses the credentials: %v", answers, derr);
      refusal = Sprintf("InfluxDB refuses the credentials of user %s: %v",
                        opts_.InfluxDBUsername.empty() ? "(none)" : opts_.InfluxDBUsername, derr);
    } else if (derr) {
      line = Sprintf("Warning: %s, but listing its databases failed: %v", answers, derr);
    } else if (std::find(names.begin(), names.end(), opts_.InfluxDBDatabase) == names.end()) {
      line =
          Sprintf("Warning: %s, but database %s does not exist", answers, opts_.InfluxDBDatabase);
      refusal = Sprintf("database %s does not exist", opts_.InfluxDBDatabase);
    } else {
      line = Sprintf("%s, database %s exists", answers, opts_.InfluxDBDatabase);
      found = true;
      // The database exists, but that says nothing about the right to write to it.
      if (dest.d.endpoint->Refused().any()) {
        // A write was refused: only a write tells whether the user may write now, and an empty
        // one stores nothing.
        Error werr = influx.WriteBody(ctx, "");
        const auto* refused = errors::As<influxdb::WriteError>(werr);
        // Success is what lifts the endpoint's refusal. A 4xx answer turns the line into a
        // warning, and any other error decides nothing.
        if (!werr) {
          writable = true;
        } else if (refused && refused->Status() >= 400 && refused->Status() < 500) {
          line = Sprintf("Warning: %s, but refuses writes: %s", line,
                         influxdb::ErrorText(werr.Message()));
        }
      }
    }
  }
  cancel();
  bool log = !quiet;
  {
    // Taken after the requests are done, so that a slow server does not block Readiness, which
    // needs this mutex.
    MutexLock lock(dest.mu);
    const int64_t now = steadyNanos();
    if (writable) dest.writableAt = now;
    // Finding the database clears the refusal of earlier checks. One reported by the endpoint is
    // kept there and still counts until a write succeeds.
    if (found) {
      dest.refusal.clear();
    } else if (!refusal.empty()) {
      dest.refusal = refusal;
      dest.refusalAt = now;
    }
    // A quiet check is logged only when its result differs from the last one, so repeated checks
    // of a refusing server do not fill the log.
    log = log || line != dest.lastLine;
    dest.lastLine = line;
  }
  if (log) logTo(lg_).Printf("%s", line);
  return line;
}

// The body of the monitor thread: each round goes through the destinations, then updates the gRPC
// health state, and once a minute writes the summary.
void Ops::monitor() {
  summaryTotals minuteStart = totals();
  SteadyTime nextSummary = AddDuration(RealClock().SteadyNow(), kSummaryEvery);
  // A quarter of the write timeout: with 1 minute, a write is reported after 15 s.
  const Duration slow(opts_.InfluxDBTimeout.Nanoseconds() / 4);
  // The sleep ends early when Close cancels exit_, and that ends the loop.
  while (!RealClock().Sleep(exit_, kTick)) {
    for (const auto& d : destinations_) {
      destination& dest = *d;
      const delivery::Stats& s = dest.d.endpoint->stats();
      const int64_t now = steadyNanos();
      const int64_t written = delivery::Stats::load(s.lastWrittenAt);
      // A write that waits: logged once, and again only after a write succeeded.
      if (written != dest.slowSeenWritten) {
        dest.slowSeenWritten = written;
        dest.slowLogged = false;
      }
      const int64_t since = delivery::Stats::load(s.writingSince);
      // since is 0 when no write is under way. The test of slow keeps a timeout of 0 from making
      // every write look slow.
      if (!dest.slowLogged && since != 0 && slow > Duration() &&
          now - since >= slow.Nanoseconds()) {
        dest.slowLogged = true;
        logTo(lg_).Printf("Write to %s has taken %s so far", influxAt(dest), slow.String());
      }
      // Notes when a backlog was first seen and keeps that time until the queue is empty; notReady
      // measures from it.
      if (queuedPoints(s) == 0) {
        dest.waitingSince.store(0);
      } else if (dest.waitingSince.load() == 0) {
        dest.waitingSince.store(now);
      }
      // Reads and clears the request in one step: a failure reported while the check runs sets it
      // again and is handled in the next round.
      if (dest.checkWanted.exchange(false)) {
        dest.checkedAt = now;
        (void)checkInfluxDB(dest);
      } else if (!refusalOf(dest).empty()) {
        // While a refusal stands, the server is asked again every half window (5 s for a window of
        // 10 s), so that a repair is noticed even when no points come in.
        if (now - dest.checkedAt >= window_.Nanoseconds() / 2) {
          dest.checkedAt = now;
          (void)checkInfluxDB(dest, true);
        }
      } else if (now - std::max(written, dest.lastPingAt.load()) > window_.Nanoseconds() / 2) {
        auto [ctx, cancel] = WithTimeout(exit_, std::min(opts_.InfluxDBTimeout, kCheckTimeout));
        if (!dest.d.influx->Ping(ctx).err) dest.lastPingAt.store(steadyNanos());
        cancel();
      }
    }
    health_.SetServing(Readiness().first == 200);
    if (RealClock().SteadyNow() >= nextSummary) {
      // Moves on from the planned time, not from now, so that slow rounds do not shift the rhythm
      // of the summaries.
      nextSummary = AddDuration(nextSummary, kSummaryEvery);
      const summaryTotals now = totals();
      int64_t points = 0, bytes = 0;
      for (const auto& dest : destinations_) {
        const waitingFigures w = waiting(dest->d.endpoint->stats(), !opts_.SpoolDir.empty());
        points += w.points;
        bytes += w.bytes;
      }
      const std::string line = summaryLine(now, minuteStart, points, bytes);
      if (!line.empty()) logTo(lg_).Printf("%s", line);
      // Moved forward even if no line was logged, so that the next line covers its own minute.
      minuteStart = now;
    }
  }
}

// Answers the requests of the metrics address. It runs on the threads of the HTTP server, beside
// the monitor.
void Ops::handle(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    // HTTP requires a 405 answer to name the allowed methods.
    w.Headers().Set("Allow", "GET, HEAD");
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  if (r.path == "/metrics") {
    w.Headers().Set("Content-Type", prometheus::kContentType);
    (void)w.Write(Page());
  } else if (r.path == "/healthz") {
    // Does not look at InfluxDB or the queue: an answer at all shows that the process is alive.
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(std::string_view("ok\n"));
  } else if (r.path == "/readyz") {
    auto [code, reason] = Readiness();
    // Also used for status 200, as a way to send a short text with a given code.
    http::WriteError(w, reason, code);
  } else {
    http::WriteError(w, "404 page not found", 404);
  }
}

// Returns an error only when the metrics address cannot be opened; an InfluxDB that does not
// answer is logged and does not stop the start. The destinations are checked before the monitor
// starts, so the first health state rests on a real answer.
Error Ops::Start(const Context& stop, event::Group* loops) {
  {
    std::lock_guard lock(mu_);
    // Turns readiness off as soon as the stop begins, before Close is called. The callback uses
    // stopping_ and health_ but not mu_, which is held here.
    onStop_ = stop.AfterDone([this] {
      stopping_.store(true);
      health_.Shutdown();
    });
  }
  // Without an address there are no pages, but the checks, the health state and the summaries
  // below still run.
  if (!opts_.MetricsAddress.empty()) {
    auto [lis, err] = net::ListenTCP(opts_.MetricsAddress);
    if (err) return Errorf("metrics address: %v", err);
    // The header time below is the time a connection has to open: past it, one that has sent
    // its head is served and is not closed for a newcomer.
    auto capped =
        netutil::LimitListener(lis, netutil::LimitOptions{.max = opts_.MetricsMaxConnections,
                                                          .maxPerIP = opts_.MaxConnectionsPerIP,
                                                          .handshake = 5 * kSecond,
                                                          .proxyProtocol = opts_.ProxyProtocol});
    http::ServerOptions o;
    o.headerTimeout = 5 * kSecond;
    o.readTimeout = 10 * kSecond;
    o.idleTimeout = kMinute;
    o.writeTimeout = 10 * kSecond;
    o.maxHeaderBytes = 16 << 10;
    o.maxBodyBytes = 0;
    o.maxHandlerThreads = static_cast<size_t>(opts_.HTTPHandlerThreads);
    // Judges a request by its head, before it reaches handle; an empty Refusal lets it pass.
    o.screen = [](const http::Request& head) -> http::Refusal {
      if (head.hasBody) return {400, "a request to this address has no body"};
      return {};
    };
    auto server = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, const http::Request& r) { handle(w, r); }, o);
    // The thread gets a plain pointer because Close moves the owner out of http_. The object
    // itself lives until Close has joined the thread.
    http::Server* raw = server.get();
    {
      std::lock_guard lock(mu_);
      http_ = std::move(server);
      metricsCapped_ = capped;
      // Taken from the open listener, so that port 0 in the setting becomes the port the system
      // picked.
      metricsAddress_ = lis->Addr()->String();
    }
    logTo(lg_).Printf("Serving metrics and health checks on http://%s/", lis->Addr()->String());
    serving_ = Thread("ops-http", [raw, capped, loops] {
      (void)(loops != nullptr ? raw->ServeOnLoops(capped, *loops) : raw->Serve(capped));
    });
  }
  for (const auto& d : destinations_) {
    destination* dest = d.get();
    // The callback just logs and sets a flag. The check waits for requests to InfluxDB, so it is
    // left to the monitor and does not hold up the delivery.
    dest->d.endpoint->OnFailing([this, dest] {
      if (destinations_.size() == 1) {
        logTo(lg_).Printf("Writes to InfluxDB are failing; checking it");
      } else {
        logTo(lg_).Printf("Writes to InfluxDB at %s are failing; checking it", dest->d.name);
      }
      dest->checkWanted.store(true);
    });
  }
  (void)CheckInfluxDB();
  health_.SetServing(Readiness().first == 200);
  monitor_ = Thread("ops-monitor", [this] { monitor(); });
  return {};
}

// Empty until Start has opened the address, and for good if none is set.
std::string Ops::MetricsAddress() const {
  std::lock_guard lock(mu_);
  return metricsAddress_;
}

// A second call returns at once. What has to be stopped is moved out under the lock and stopped
// without it, because the metric callbacks and the monitor take mu_ too and would otherwise block
// the joins below.
void Ops::Close() {
  std::unique_ptr<http::Server> server;
  CallbackRegistration onStop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    server = std::move(http_);
    onStop = std::move(onStop_);
  }
  // Taken back first, so that the endpoints no longer call into this object.
  for (const auto& dest : destinations_) dest->d.endpoint->OnFailing(nullptr);
  (void)onStop.Stop();
  // Wakes the monitor from its sleep and cuts short a ping or check under way.
  cancelExit_();
  if (server) {
    auto [ctx, cancel] = WithTimeout(Background(), kSecond);
    // Running requests get one second to finish; if that fails, the server is closed without
    // waiting for them.
    if (server->Shutdown(ctx)) (void)server->Close();
    cancel();
  }
  // Must come after the server was told to stop, since its serve call is what this thread is
  // running.
  if (serving_.Joinable()) serving_.Join();
  if (monitor_.Joinable()) monitor_.Join();
}

}  // namespace quelt::daemon
