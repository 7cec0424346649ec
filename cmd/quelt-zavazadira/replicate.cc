#include "cmd/quelt-zavazadira/replicate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cmd/quelt-zavazadira/quelt_zavazadira.h"
#include "metrics/delivery/spool.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"

namespace quelt::daemon {

Replicas::Replicas(std::vector<Destination> destinations) : destinations_(std::move(destinations)) {
  if (destinations_.empty()) Panic("daemon: replicas without a destination");
}

namespace {

// The thread's encoded run, reused from call to call.
delivery::Endpoint::Encoded& scratch() {
  thread_local delivery::Endpoint::Encoded e;
  e.trim();
  e.clear();
  return e;
}

}  // namespace

Error Replicas::Submit(const Context& ctx, const metrics::Point& point) {
  if (destinations_.size() == 1) return destinations_[0].endpoint->Submit(ctx, point);
  if (!point) return {};
  delivery::Endpoint::Encoded& e = scratch();
  if (Error err = destinations_[0].endpoint->Encode(point, e)) return err;
  return fanOut(ctx, e);
}

Error Replicas::SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) {
  if (destinations_.size() == 1)
    return destinations_[0].endpoint->SubmitSlice(ctx, std::move(points));
  delivery::Endpoint::Encoded& e = scratch();
  for (size_t i = 0; i < points.size(); i += metrics::kSubmitBatchSize) {
    Error bad;
    for (size_t j = i; j < std::min(points.size(), i + metrics::kSubmitBatchSize); ++j) {
      if (!points[j]) continue;
      if ((bad = destinations_[0].endpoint->Encode(points[j], e))) break;
    }
    // The points before a bad one are accepted, as by a single endpoint.
    if (Error err = fanOut(ctx, e)) return err;
    if (bad) return bad;
    e.clear();
  }
  return {};
}

Error Replicas::SubmitPoints(const Context& ctx, metrics::PointIterator& it) {
  if (destinations_.size() == 1) return destinations_[0].endpoint->SubmitPoints(ctx, it);
  // Each point is encoded once, and freed, as it is read. The points already received go to
  // every destination together, up to a run at a time, before Next may wait for the client (so
  // that none misses the flush interval, and a spool syncs once for the run).
  const auto* ready = dynamic_cast<const metrics::readyTeller*>(&it);
  delivery::Endpoint::Encoded& e = scratch();
  Error bad;
  while (it.Next()) {
    if (const metrics::Point p = it.Value()) {
      if ((bad = destinations_[0].endpoint->Encode(p, e))) break;
    }
    if (e.ends.empty() ||
        (e.ends.size() < metrics::kSubmitBatchSize && ready != nullptr && ready->Ready())) {
      continue;
    }
    if (Error err = fanOut(ctx, e)) return err;
    e.clear();
  }
  if (Error err = fanOut(ctx, e)) return err;
  if (bad) return bad;
  return it.Err();
}

Error Replicas::fanOut(const Context& ctx, const delivery::Endpoint::Encoded& e) {
  if (e.ends.empty()) return {};
  std::vector<Error> errs(destinations_.size());
  std::vector<int64_t> synced(destinations_.size(), 0);
  for (size_t i = 0; i < destinations_.size(); ++i) {
    errs[i] = destinations_[i].endpoint->SubmitEncoded(ctx, e, &synced[i]);
  }
  // A server whose spool refused the points (full, or failing to write) drops them for itself,
  // counted, while another server took them all; when none did, the call fails.
  if (std::any_of(errs.begin(), errs.end(), [](const Error& err) { return !err; })) {
    for (size_t i = 0; i < destinations_.size(); ++i) {
      if (!delivery::IsSpoolRefusal(errs[i])) continue;
      destinations_[i].endpoint->Discard(static_cast<int64_t>(e.ends.size()) - synced[i]);
      errs[i] = {};
    }
  }
  for (const Error& err : errs) {
    if (err) return err;
  }
  return {};
}

Error Replicas::Close(const Context& ctx) {
  // Each destination gets the whole of the stop's time for its own queue.
  std::vector<Error> errs(destinations_.size());
  std::vector<Thread> closing;
  for (size_t i = 1; i < destinations_.size(); ++i) {
    closing.emplace_back("replica-close",
                         [&, i] { errs[i] = destinations_[i].endpoint->Close(ctx); });
  }
  errs[0] = destinations_[0].endpoint->Close(ctx);
  for (Thread& t : closing) t.Join();
  for (const Error& err : errs) {
    if (err) return err;
  }
  return {};
}

std::vector<std::string> Replicas::DeliveryLines() const {
  if (destinations_.size() == 1) {
    return {"Delivery: " + destinations_[0].endpoint->stats().String()};
  }
  std::vector<std::string> lines;
  for (const auto& d : destinations_) {
    lines.push_back(Sprintf("Delivery to %s: %s", d.name, d.endpoint->stats().String()));
  }
  return lines;
}

std::string spoolFolder(const std::string& dir, const address::Address& server) {
  return dir + "/" + server.Hostname() + "_" +
         std::to_string(server.HasPort() ? server.Port() : 8086);
}

Result<std::shared_ptr<Replicas>> connectToReplicas(const Options& opts,
                                                    std::shared_ptr<log::Interface> lg) {
  std::vector<Replicas::Destination> destinations;
  if (!opts.SpoolDir.empty() && opts.InfluxDBAddresses.size() > 1 &&
      ::mkdir(opts.SpoolDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {nullptr, Errorf("spool: mkdir %s: %s", opts.SpoolDir, std::strerror(errno))};
  }
  for (const address::Address& server : opts.InfluxDBAddresses) {
    Options one = opts;
    one.InfluxDBAddresses = {server};
    if (!opts.SpoolDir.empty() && opts.InfluxDBAddresses.size() > 1) {
      one.SpoolDir = spoolFolder(opts.SpoolDir, server);
    }
    auto [endpoint, err] = connectToEndpoint(one, lg);
    if (err) {
      for (const auto& d : destinations) (void)d.endpoint->Close();
      return {nullptr, err};
    }
    if (opts.InfluxDBAddresses.size() > 1) {
      endpoint->SetLogger(log::PrefixWith(lg, "[buffer %s]", server.String()));
    }
    destinations.push_back({server.String(), server, endpoint});
  }
  return {std::make_shared<Replicas>(std::move(destinations)), {}};
}

}  // namespace quelt::daemon
