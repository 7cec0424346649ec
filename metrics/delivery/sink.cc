/*
 * Moves points into a Sink: lines are encoded into a buffer kept per thread, appended in runs,
 * then settled with the call's first error. Lines encoded before a bad point are still appended
 * before its refusal is returned.
 */
#include "metrics/delivery/sink.h"

#include <algorithm>

#include "metrics/refusal.h"

namespace quelt::delivery {

namespace {

// Points are encoded in runs of this many before their lines go to the sink.
constexpr size_t kRun = metrics::kSubmitBatchSize;

// The thread's encoded run, reused from call to call.
Encoded& scratch() {
  thread_local Encoded r;
  r.trim();
  r.clear();
  return r;
}

}  // namespace

bool IsRoomRefusal(const Error& err) {
  const metrics::RefusalError* r = metrics::RefusalOf(err);
  if (!r) return false;
  const metrics::Refused k = r->Kind();
  return k == metrics::Refused::kQueueFull || k == metrics::Refused::kSpoolFull ||
         k == metrics::Refused::kSpoolIO;
}

Error SubmitTo(Sink& sink, const Context& ctx, const metrics::Point& point) {
  if (!point) return {};
  Encoded& r = scratch();
  // Nothing has been appended yet, so there is no call to settle.
  if (Error err = sink.Encode(point, r)) return err;
  Sink::Call call;
  return sink.Settle(ctx, call, sink.Append(ctx, r, call));
}

Error SubmitSliceTo(Sink& sink, const Context& ctx, std::vector<metrics::Point> points) {
  Sink::Call call;
  size_t i = 0;
  while (i < points.size()) {
    Encoded& r = scratch();
    Error bad;
    // Null points are skipped but count towards the run: with runs of 512, 1000 points are taken
    // as 512 and then 488.
    for (const size_t end = std::min(points.size(), i + kRun); i < end && !bad; ++i) {
      if (points[i]) bad = sink.Encode(points[i], r);
    }
    if (!r.ends.empty()) {
      if (Error err = sink.Append(ctx, r, call)) return sink.Settle(ctx, call, err);
    }
    if (bad) return sink.Settle(ctx, call, bad);
  }
  return sink.Settle(ctx, call, {});
}

Error SubmitPointsTo(Sink& sink, const Context& ctx, metrics::PointIterator& it) {
  Sink::Call call;
  const auto* ready = dynamic_cast<const metrics::readyTeller*>(&it);
  Encoded& r = scratch();
  Error bad;
  while (it.Next()) {
    const metrics::Point p = it.Value();
    if (p && (bad = sink.Encode(p, r))) break;
    // Without a readyTeller each point is appended by itself, since the next Next() might wait;
    // with one, lines gather while Ready() holds, up to kRun.
    if (r.ends.empty() || (r.ends.size() < kRun && ready != nullptr && ready->Ready())) continue;
    if (Error err = sink.Append(ctx, r, call)) return sink.Settle(ctx, call, err);
    r.clear();
    r.trim();
  }
  // Lines remain here when a bad point broke the loop, or when Next() ended after Ready() had
  // held.
  if (!r.ends.empty()) {
    if (Error err = sink.Append(ctx, r, call)) return sink.Settle(ctx, call, err);
  }
  if (bad) return sink.Settle(ctx, call, bad);
  return sink.Settle(ctx, call, it.Err());
}

}  // namespace quelt::delivery
