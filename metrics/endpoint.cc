/*
 * Moves points from a list or an iterator to an endpoint by the best operation it offers. Both
 * submission functions probe with dynamic_cast, treat a null endpoint as Discard, and return the
 * first endpoint error at once. They differ in preference: a list favours SubmitSlice, an iterator
 * favours SubmitPoints. sliceIterator connects the two by presenting a list as an iterator.
 */
#include "metrics/endpoint.h"

#include <utility>

namespace quelt::metrics {

// sliceIterator

bool sliceIterator::Next() {
  const auto n = static_cast<long>(points_.size());
  // Stops the index at the size, so further calls stay false. For {null, p, null} it goes from -1
  // to 1 and then to 3.
  if (index_ == n) return false;
  ++index_;
  while (index_ < n && !points_[index_]) ++index_;
  return index_ < n;
}

Point sliceIterator::Value() {
  // Tested first, so a closed iterator gives this message wherever it stands. The index checks
  // below keep the access in range.
  if (closed_) Panic("Value requested from a closed iterator");
  if (index_ == -1) Panic("Value called before call to Next");
  if (index_ == static_cast<long>(points_.size())) Panic("Value called after Next returned false");
  return points_[index_];
}

Error sliceIterator::Close() {
  closed_ = true;
  return {};
}

std::unique_ptr<PointIterator> IteratorFromSlice(std::vector<Point> points) {
  return std::make_unique<sliceIterator>(std::move(points));
}

// The submission functions

Error SubmitSlice(const Context& ctx, const std::shared_ptr<Interface>& endpoint,
                  std::vector<Point> points) {
  if (points.empty()) return {};
  Interface& ep = endpoint ? *endpoint : *Discard();
  // Comes before the null check further down, so a single null entry reaches Submit too.
  if (points.size() == 1) return ep.Submit(ctx, points.front());
  if (auto* slicer = dynamic_cast<submitSlicer*>(&ep)) {
    return slicer->SubmitSlice(ctx, std::move(points));
  }
  if (auto* pointer = dynamic_cast<submitPointer*>(&ep)) {
    // Lives on this stack frame, so the endpoint may use it only during the call.
    sliceIterator it(std::move(points));
    return pointer->SubmitPoints(ctx, it);
  }
  for (const Point& p : points) {
    if (!p) continue;
    if (Error err = ep.Submit(ctx, p)) return err;
  }
  return {};
}

Error SubmitPoints(const Context& ctx, const std::shared_ptr<Interface>& endpoint,
                   PointIterator& it) {
  Interface& ep = endpoint ? *endpoint : *Discard();
  if (auto* pointer = dynamic_cast<submitPointer*>(&ep)) return pointer->SubmitPoints(ctx, it);
  if (auto* slicer = dynamic_cast<submitSlicer*>(&ep)) {
    std::vector<Point> batch;
    batch.reserve(kSubmitBatchSize);
    while (it.Next()) {
      Point p = it.Value();
      if (!p) continue;
      batch.push_back(std::move(p));
      if (batch.size() == kSubmitBatchSize) {
        // The endpoint may keep the list, so every batch is a new one.
        if (Error err = slicer->SubmitSlice(ctx, std::exchange(batch, {}))) return err;
        // The exchange left batch without storage, so the space is reserved again.
        batch.reserve(kSubmitBatchSize);
      }
    }
    // After exactly 512 or 1024 points nothing is left, and no empty list is sent.
    if (!batch.empty()) {
      if (Error err = slicer->SubmitSlice(ctx, std::move(batch))) return err;
    }
    return it.Err();
  }
  while (it.Next()) {
    Point p = it.Value();
    if (!p) continue;
    if (Error err = ep.Submit(ctx, p)) return err;
  }
  return it.Err();
}

// discard

namespace {

// Has no SubmitPoints, so SubmitPoints above still drains the iterator in batches and returns its
// Err.
class discard final : public Interface, public submitSlicer {
 public:
  Error Submit(const Context&, const Point&) override { return {}; }
  Error SubmitSlice(const Context&, std::vector<Point>) override { return {}; }
};

}  // namespace

const std::shared_ptr<Interface>& Discard() {
  // The pointer is not deleted, so the endpoint stays usable while other static objects are
  // destroyed.
  static const auto* const endpoint = new std::shared_ptr<Interface>(std::make_shared<discard>());
  return *endpoint;
}

}  // namespace quelt::metrics
