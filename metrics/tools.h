#pragma once

// Endpoints that wrap other endpoints: the tag combinator made by TagWith, the swappable
// SwapMetrics and the fan-out ToMany. Each of them recognises a chain that ends only in the
// discard endpoint (isSubmittingToDiscard) and then does no work for the points it is given:
// no tags are merged and no lists copied.
//
// All three may be used from any number of threads at once. Errors of wrapped endpoints are
// returned unchanged.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::metrics {

// m with tags added to every point, a point's own tag winning on a shared key. In order:
// Discard() when m is null or Discard(), whatever the tags; m itself when tags is empty; a panic
// "Invalid tags: %s" with the validation error when the tags are invalid (callers validate
// first); when m is a tag combinator, a new combinator around m's inner endpoint with m's tags
// overwritten by these (wrappers never stack; m is left as it was); otherwise a new combinator
// around m holding a copy of the tags.
std::shared_ptr<Interface> TagWith(std::shared_ptr<Interface> m, const Tags& tags);

// The tag combinator. Immutable after construction.
class tagWith final : public Interface, public submitSlicer, public submitPointer, public closer {
 public:
  // tags must be valid and must not be null.
  tagWith(std::shared_ptr<const Tags> tags, std::shared_ptr<Interface> m)
      : tags_(std::move(tags)), m_(std::move(m)) {}

  // To unwrap(m) the merged point, unless that only discards.
  Error Submit(const Context& ctx, const Point& point) override;
  // To unwrap(m) the merged form of every non-null point, in order, unless that only discards.
  Error SubmitSlice(const Context& ctx, std::vector<Point> points) override;
  // To unwrap(m) through a tagWithIterator. The iterator is consumed even when the target
  // discards.
  Error SubmitPoints(const Context& ctx, PointIterator& it) override;
  // Close of the wrapped endpoint itself when it offers one; else success.
  Error Close() override;

  const Tags& tags() const { return *tags_; }
  // The wrapped endpoint.
  const std::shared_ptr<Interface>& m() const { return m_; }

 private:
  const std::shared_ptr<const Tags> tags_;
  const std::shared_ptr<Interface> m_;
};

// An iterator that yields the points of another, with tags merged in (a null point stays null).
// Next, Err and Close are the wrapped iterator's, which must outlive this one. Belongs to one
// thread at a time, like the iterator it wraps.
class tagWithIterator final : public PointIterator {
 public:
  tagWithIterator(std::shared_ptr<const Tags> tags, PointIterator& it)
      : tags_(std::move(tags)), it_(it) {}

  bool Next() override { return it_.Next(); }
  Point Value() override;
  Error Err() override { return it_.Err(); }
  Error Close() override { return it_.Close(); }

 private:
  const std::shared_ptr<const Tags> tags_;
  PointIterator& it_;
};

// A point with the same name, fields map (shared, not copied) and timestamp as point, whose tags
// are tags overwritten by the point's own. The result is not validated again. A null point gives
// the null point; point itself is not changed. A point without tags of its own shares tags.
Point mergeTagsIntoPoint(const Point& point, const std::shared_ptr<const Tags>& tags);

// An endpoint whose target can be replaced while points flow; std::make_shared<SwapMetrics>() is
// ready and holds nothing, which acts as the discard endpoint. Every operation reads the target
// once, with one lock-free atomic load: a call that started before a Swap finishes with the
// target it read.
//
// Each Swap stores a small immutable record holding the endpoint, and every record stays
// allocated, with the endpoint it holds, until the SwapMetrics is destroyed, so that readers need
// no reference counting. A Swap therefore costs one record (and keeps the replaced endpoint
// alive) for the SwapMetrics' lifetime: swap at set-up and in tests, not per point.
//
// An absent SwapMetrics is a null pointer: as an endpoint it discards, and the static Unwrap
// gives Discard() for it.
class SwapMetrics final : public Interface,
                          public submitSlicer,
                          public submitPointer,
                          public closer {
 public:
  SwapMetrics() = default;
  SwapMetrics(const SwapMetrics&) = delete;
  SwapMetrics& operator=(const SwapMetrics&) = delete;
  ~SwapMetrics() override;

  // Makes m the target; null is stored as null and discards.
  void Swap(std::shared_ptr<Interface> m);
  // The endpoint last stored by Swap (null when null was stored); Discard() when nothing was
  // ever stored.
  std::shared_ptr<Interface> Unwrap() const;
  static std::shared_ptr<Interface> Unwrap(const std::shared_ptr<SwapMetrics>& s) {
    return s != nullptr ? s->Unwrap() : Discard();
  }

  // The target is unwrap(Unwrap()). Submit and SubmitSlice do nothing when it only discards;
  // SubmitPoints always consumes the iterator.
  Error Submit(const Context& ctx, const Point& point) override;
  Error SubmitSlice(const Context& ctx, std::vector<Point> points) override;
  Error SubmitPoints(const Context& ctx, PointIterator& it) override;
  // Close of the target when it offers one; else success. The target stays in place.
  Error Close() override;

  // Internal: Unwrap without taking a reference. The result stays valid while this SwapMetrics
  // lives.
  const std::shared_ptr<Interface>& unwrapBorrowed() const;

 private:
  struct swapMetricsStruct {
    std::shared_ptr<Interface> m;
    // The record this one replaced: the chain owns every record ever stored.
    const swapMetricsStruct* previous;
  };
  std::atomic<const swapMetricsStruct*> current_{nullptr};
};

// A fan-out to an ordered list of endpoints; std::make_shared<ToMany>() is ready and empty.
// Submit, SubmitSlice, Close, Len, Metrics and the discard test hold a shared lock while they
// run, members' calls included, so Append and Reset (exclusive) wait for running submissions.
// Every member is tried even after a failure; the first error met is the result.
//
// An absent ToMany is a null std::shared_ptr<ToMany>. As an endpoint (a null Interface) it
// discards; the static Len, Metrics and Reset give 0 and empty lists for it.
class ToMany final : public Interface, public submitSlicer, public closer {
 public:
  ToMany() = default;
  ToMany(const ToMany&) = delete;
  ToMany& operator=(const ToMany&) = delete;

  // Adds the endpoints at the end, in order; an empty list takes no lock.
  void Append(std::span<const std::shared_ptr<Interface>> ms);
  void Append(std::initializer_list<std::shared_ptr<Interface>> ms) {
    Append(std::span<const std::shared_ptr<Interface>>(ms.begin(), ms.size()));
  }
  size_t Len() const;
  // A copy of the member list.
  std::vector<std::shared_ptr<Interface>> Metrics() const;
  // Detaches the member list and returns it, leaving this ToMany empty.
  std::vector<std::shared_ptr<Interface>> Reset();

  static size_t Len(const std::shared_ptr<ToMany>& t) { return t != nullptr ? t->Len() : 0; }
  static std::vector<std::shared_ptr<Interface>> Metrics(const std::shared_ptr<ToMany>& t) {
    return t != nullptr ? t->Metrics() : std::vector<std::shared_ptr<Interface>>();
  }
  static std::vector<std::shared_ptr<Interface>> Reset(const std::shared_ptr<ToMany>& t) {
    return t != nullptr ? t->Reset() : std::vector<std::shared_ptr<Interface>>();
  }

  // Submit of every member that does not only discard, in order, with the same point.
  Error Submit(const Context& ctx, const Point& point) override;
  // SubmitSlice of every member that does not only discard, in order: each gets its own copy of
  // the list except the last member of the list, which gets points itself.
  Error SubmitSlice(const Context& ctx, std::vector<Point> points) override;
  // Close of every member that offers it, in order. The members stay.
  Error Close() override;

  // True when there are no members or every member only discards.
  bool isDiscard() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Interface>> ms_;  // guarded by mu_
};

// Internal steps shared by the combinators.

// Discard() for null or Discard(); for a SwapMetrics, unwrap of what it holds (through any
// depth, a held null becoming Discard()); any other endpoint itself.
std::shared_ptr<Interface> unwrap(const std::shared_ptr<Interface>& m);

// True when every point given to m would be dropped: m is null or Discard(), a tag combinator
// around such an endpoint, a SwapMetrics whose target is one, or a ToMany whose isDiscard holds.
bool isSubmittingToDiscard(const Interface* m);

}  // namespace quelt::metrics
