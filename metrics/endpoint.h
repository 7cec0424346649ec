#pragma once

// Metrics endpoints: the one required operation Submit, the optional bulk capabilities probed
// with dynamic_cast, point iterators and the submission functions that pick the best operation an
// endpoint offers.

#include <memory>
#include <vector>

#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::metrics {

// A metrics endpoint. Endpoints are passed as std::shared_ptr<Interface>; a null one is treated
// as the discard endpoint by everything that takes one. Every endpoint treats a null Point as
// nothing to do and succeeds. Endpoints may keep the points (and lists) they are given.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Error Submit(const Context& ctx, const Point& point) = 0;
};

// Optional capability: a list at once. The endpoint owns the list it is given.
class submitSlicer {
 public:
  virtual ~submitSlicer() = default;
  virtual Error SubmitSlice(const Context& ctx, std::vector<Point> points) = 0;
};

class PointIterator;

// Optional capability: everything an iterator yields. It never closes the iterator.
class submitPointer {
 public:
  virtual ~submitPointer() = default;
  virtual Error SubmitPoints(const Context& ctx, PointIterator& it) = 0;
};

// Optional capability: release what the endpoint holds.
class closer {
 public:
  virtual ~closer() = default;
  virtual Error Close() = 0;
};

// Optional capability of a PointIterator: true when Next returns at once, without waiting for
// the iterator's source (the next point, or the end, is already here). An endpoint may gather
// the points while it holds and pass them on together before Next would wait.
class readyTeller {
 public:
  virtual ~readyTeller() = default;
  virtual bool Ready() const = 0;
};

// A stream of points, owned by one thread at a time. Value may be called only after Next
// returned true (a misuse panics); Err is meaningful once Next returned false; whoever made the
// iterator closes it.
class PointIterator {
 public:
  virtual ~PointIterator() = default;
  virtual bool Next() = 0;
  virtual Point Value() = 0;
  virtual Error Err() = 0;
  virtual Error Close() = 0;
};

// The iterator over a list: starts before the first entry, skips null entries.
class sliceIterator final : public PointIterator {
 public:
  explicit sliceIterator(std::vector<Point> points) : points_(std::move(points)) {}
  bool Next() override;
  Point Value() override;  // panics: "Value requested from a closed iterator", "Value called
                           // before call to Next", "Value called after Next returned false"
  Error Err() override { return {}; }
  Error Close() override;

 private:
  std::vector<Point> points_;
  long index_ = -1;
  bool closed_ = false;
};

std::unique_ptr<PointIterator> IteratorFromSlice(std::vector<Point> points);

// Submits the list through the best operation the endpoint offers: one entry goes to Submit,
// else SubmitSlice, else SubmitPoints, else Submit of each non-null entry.
Error SubmitSlice(const Context& ctx, const std::shared_ptr<Interface>& endpoint,
                  std::vector<Point> points);

// Submits everything the iterator yields: SubmitPoints, else SubmitSlice in batches of 512, else
// Submit of each point; then the iterator's Err.
Error SubmitPoints(const Context& ctx, const std::shared_ptr<Interface>& endpoint,
                   PointIterator& it);

inline constexpr size_t kSubmitBatchSize = 512;

// The shared discard endpoint: Submit and SubmitSlice succeed and do nothing.
const std::shared_ptr<Interface>& Discard();

}  // namespace quelt::metrics
