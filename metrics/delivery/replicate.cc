/*
 * Fans encoded runs out to one or several endpoints. With a single destination, Append and Settle
 * pass straight through to it; with several, Append puts the run into each store in turn and
 * reconciles their errors, so Settle has only the call's own error left to hand back.
 */
#include "metrics/delivery/replicate.h"

#include <algorithm>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/base/process.h"

namespace quelt::delivery {

Replicas::Replicas(std::vector<Destination> destinations) : destinations_(std::move(destinations)) {
  if (destinations_.empty()) Panic("daemon: replicas without a destination");
}

Error Replicas::Encode(const metrics::Point& point, Encoded& e) {
  return destinations_[0].endpoint->Encode(point, e);
}

Error Replicas::Append(const Context& ctx, const Encoded& run, Call& call) {
  if (destinations_.size() == 1) return destinations_[0].endpoint->Append(ctx, run, call);
  if (run.ends.empty()) return {};
  const auto points = static_cast<int64_t>(run.ends.size());
  std::vector<Error> errs(destinations_.size());
  std::vector<int64_t> appended(destinations_.size(), 0);
  for (size_t i = 0; i < destinations_.size(); ++i) {
    // appended[i] is used even when Put fails: if 200 points of a run of 512 went in, the other
    // 312 are what is discarded or counted as refused below.
    errs[i] = destinations_[i].endpoint->Put(ctx, run, &appended[i]);
  }
  const bool someTook =
      std::any_of(errs.begin(), errs.end(), [](const Error& err) { return !err; });
  for (size_t i = 0; i < destinations_.size(); ++i) {
    // Errors of other kinds stay in errs and fail the call even when another destination took the
    // run.
    if (!IsRoomRefusal(errs[i])) continue;
    if (someTook) {
      destinations_[i].endpoint->Discard(points - appended[i]);
      errs[i] = {};
    } else {
      destinations_[i].endpoint->CountRefused(errs[i], points - appended[i]);
    }
  }
  for (const Error& err : errs) {
    if (err) return err;
  }
  return {};
}

Error Replicas::Settle(const Context& ctx, Call& call, Error err) {
  // With several destinations every run was settled as it was appended.
  if (destinations_.size() == 1) return destinations_[0].endpoint->Settle(ctx, call, err);
  return err;
}

Error Replicas::Close(const Context& ctx) {
  // Each destination gets the whole of the stop's time for its own queue.
  std::vector<Error> errs(destinations_.size());
  std::vector<Thread> closing;
  for (size_t i = 1; i < destinations_.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of errs, and all are joined before errs is read.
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

}  // namespace quelt::delivery
