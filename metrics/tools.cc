/*
 * Implements endpoints that pass points on to other endpoints: one merges tags in, one has a
 * replaceable target, one fans out. A submission first finds its real target through unwrapRef,
 * then asks isSubmittingToDiscard whether any work is worthwhile, and only then merges or copies.
 * Iterators skip that question because they must be consumed in any case. Swapped targets are read
 * without locks and live as long as their SwapMetrics, while the fan-out calls its members under a
 * shared lock.
 */
#include "metrics/tools.h"

#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/base/fmt.h"

namespace quelt::metrics {
namespace {

// The combinators are final, so an exact type test answers what dynamic_cast would, for the price
// of a type_info compare: these tests run on every submission.
template <class T>
const T* exactly(const Interface* m) {
  static_assert(std::is_final_v<T>);
  // m must not be null: typeid of a dereferenced null pointer throws. The callers here test for
  // null first.
  return typeid(*m) == typeid(T) ? static_cast<const T*>(m) : nullptr;
}

// unwrap without reference counting: the result is m itself, Discard(), or the endpoint held by a
// SwapMetrics reached from m, which keeps it for as long as the SwapMetrics lives.
const std::shared_ptr<Interface>& unwrapRef(const std::shared_ptr<Interface>& m) {
  // Follows nested SwapMetrics by pointer, with one atomic load per level. The result may refer to
  // m itself, so the caller's shared_ptr must outlive its use.
  const std::shared_ptr<Interface>* cur = &m;
  for (;;) {
    if (*cur == nullptr) return Discard();
    const auto* s = exactly<SwapMetrics>(cur->get());
    if (s == nullptr) return *cur;
    cur = &s->unwrapBorrowed();
  }
}

}  // namespace

std::shared_ptr<Interface> unwrap(const std::shared_ptr<Interface>& m) { return unwrapRef(m); }

bool isSubmittingToDiscard(const Interface* m) {
  if (m == nullptr || m == Discard().get()) return true;
  if (const auto* t = exactly<tagWith>(m)) return isSubmittingToDiscard(t->m().get());
  if (const auto* s = exactly<SwapMetrics>(m)) {
    // Nested SwapMetrics are skipped first, so the recursion meets a tag combinator, a ToMany or a
    // plain endpoint.
    return isSubmittingToDiscard(unwrapRef(s->unwrapBorrowed()).get());
  }
  if (const auto* t = exactly<ToMany>(m)) return t->isDiscard();
  return false;
}

// TagWith

std::shared_ptr<Interface> TagWith(std::shared_ptr<Interface> m, const Tags& tags) {
  if (m == nullptr || m == Discard()) return Discard();
  if (tags.empty()) return m;
  if (auto [ok, err] = tags.IsValid(); !ok) Panic(Sprintf("Invalid tags: %s", err));
  // Merges into a copy, since the existing combinator may be in use elsewhere: {a=1, b=2} wrapped
  // with {b=3} gives {a=1, b=3} around the same inner endpoint.
  if (const auto* t = exactly<tagWith>(m.get())) {
    Tags merged = t->tags();
    merged.reserve(merged.size() + tags.size());
    for (const auto& [k, v] : tags) merged.Set(k, v);
    return std::make_shared<tagWith>(std::make_shared<const Tags>(std::move(merged)), t->m());
  }
  return std::make_shared<tagWith>(std::make_shared<const Tags>(tags), std::move(m));
}

Point mergeTagsIntoPoint(const Point& point, const std::shared_ptr<const Tags>& tags) {
  if (!point) return point;
  const Tags& own = point.TagsView();
  std::shared_ptr<const Tags> merged;
  if (own.empty()) {
    merged = tags;
  } else {
    // Starts from the added tags and lets the point's own overwrite them: {env=x, host=a} and a
    // point with {host=b} give {env=x, host=b}.
    Tags t = *tags;
    t.reserve(t.size() + own.size());
    for (const auto& [k, v] : own) t.Set(k, v);
    merged = std::make_shared<const Tags>(std::move(t));
  }
  return Point::fromValidData(PointData{std::string(point.NameView()), point.SharedFields(),
                                        std::move(merged), point.Timestamp()});
}

Error tagWith::Submit(const Context& ctx, const Point& point) {
  if (!point) return {};
  const std::shared_ptr<Interface>& target = unwrapRef(m_);
  if (isSubmittingToDiscard(target.get())) return {};
  return target->Submit(ctx, mergeTagsIntoPoint(point, tags_));
}

Error tagWith::SubmitSlice(const Context& ctx, std::vector<Point> points) {
  if (points.empty()) return {};
  const std::shared_ptr<Interface>& target = unwrapRef(m_);
  if (isSubmittingToDiscard(target.get())) return {};
  std::vector<Point> merged;
  merged.reserve(points.size());
  for (const Point& p : points) {
    // Null points are left out, so the merged list may be shorter than the one given.
    if (p) merged.push_back(mergeTagsIntoPoint(p, tags_));
  }
  // Qualified because inside the class the bare name would find the member function instead.
  return metrics::SubmitSlice(ctx, target, std::move(merged));
}

Error tagWith::SubmitPoints(const Context& ctx, PointIterator& it) {
  // Lives on this stack frame, so the target must be done with the iterator when the call returns.
  tagWithIterator tagged(tags_, it);
  return metrics::SubmitPoints(ctx, unwrapRef(m_), tagged);
}

Error tagWith::Close() {
  // Any endpoint type may offer closer, so this needs a dynamic_cast and not the exact type test.
  // A null m_ gives null here and counts as success.
  if (auto* c = dynamic_cast<closer*>(m_.get())) return c->Close();
  return {};
}

// Merges anew on every call, so asking twice for the same position builds two points.
Point tagWithIterator::Value() { return mergeTagsIntoPoint(it_.Value(), tags_); }

// SwapMetrics

SwapMetrics::~SwapMetrics() {
  // Walks from the newest record to the oldest, reading each link before its record is deleted. No
  // other call may still be running.
  const swapMetricsStruct* r = current_.load(std::memory_order_acquire);
  while (r != nullptr) {
    const swapMetricsStruct* previous = r->previous;
    delete r;
    r = previous;
  }
}

void SwapMetrics::Swap(std::shared_ptr<Interface> m) {
  auto* r = new swapMetricsStruct{std::move(m), current_.load(std::memory_order_relaxed)};
  // On failure the exchange stores the current head in r->previous, so the retry links to the
  // record that got in first. Release order makes the new record's contents visible to the acquire
  // load in unwrapBorrowed.
  while (!current_.compare_exchange_weak(r->previous, r, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
}

const std::shared_ptr<Interface>& SwapMetrics::unwrapBorrowed() const {
  const swapMetricsStruct* r = current_.load(std::memory_order_acquire);
  return r != nullptr ? r->m : Discard();
}

std::shared_ptr<Interface> SwapMetrics::Unwrap() const { return unwrapBorrowed(); }

Error SwapMetrics::Submit(const Context& ctx, const Point& point) {
  // Read once, so the discard test and the submission see the same target even when a Swap comes
  // between them.
  const std::shared_ptr<Interface>& target = unwrapRef(unwrapBorrowed());
  if (isSubmittingToDiscard(target.get())) return {};
  return target->Submit(ctx, point);
}

Error SwapMetrics::SubmitSlice(const Context& ctx, std::vector<Point> points) {
  const std::shared_ptr<Interface>& target = unwrapRef(unwrapBorrowed());
  if (isSubmittingToDiscard(target.get())) return {};
  return metrics::SubmitSlice(ctx, target, std::move(points));
}

Error SwapMetrics::SubmitPoints(const Context& ctx, PointIterator& it) {
  return metrics::SubmitPoints(ctx, unwrapRef(unwrapBorrowed()), it);
}

Error SwapMetrics::Close() {
  const std::shared_ptr<Interface>& target = unwrapRef(unwrapBorrowed());
  if (auto* c = dynamic_cast<closer*>(target.get())) return c->Close();
  return {};
}

// ToMany

void ToMany::Append(std::span<const std::shared_ptr<Interface>> ms) {
  if (ms.empty()) return;
  std::unique_lock lock(mu_);
  ms_.insert(ms_.end(), ms.begin(), ms.end());
}

size_t ToMany::Len() const {
  std::shared_lock lock(mu_);
  return ms_.size();
}

std::vector<std::shared_ptr<Interface>> ToMany::Metrics() const {
  std::shared_lock lock(mu_);
  return ms_;
}

std::vector<std::shared_ptr<Interface>> ToMany::Reset() {
  std::unique_lock lock(mu_);
  return std::exchange(ms_, {});
}

Error ToMany::Submit(const Context& ctx, const Point& point) {
  // Held during the members' calls, so a member must not call Append or Reset on this ToMany: they
  // would wait for the lock of their own caller.
  std::shared_lock lock(mu_);
  Error first;
  for (const auto& m : ms_) {
    if (isSubmittingToDiscard(m.get())) continue;
    Error err = m->Submit(ctx, point);
    if (err && !first) first = std::move(err);
  }
  return first;
}

Error ToMany::SubmitSlice(const Context& ctx, std::vector<Point> points) {
  std::shared_lock lock(mu_);
  Error first;
  for (size_t i = 0; i < ms_.size(); ++i) {
    const std::shared_ptr<Interface>& m = ms_[i];
    // When the last member is skipped here, the caller's list goes unused and the earlier members
    // still got copies.
    if (isSubmittingToDiscard(m.get())) continue;
    // A member may keep or reorder the list it gets, so only the last one may have the caller's.
    // NOLINTNEXTLINE(bugprone-use-after-move): moved on the last turn only
    Error err = i + 1 < ms_.size() ? metrics::SubmitSlice(ctx, m, points)
                                   : metrics::SubmitSlice(ctx, m, std::move(points));
    if (err && !first) first = std::move(err);
  }
  return first;
}

Error ToMany::Close() {
  std::shared_lock lock(mu_);
  Error first;
  for (const auto& m : ms_) {
    auto* c = dynamic_cast<closer*>(m.get());
    if (c == nullptr) continue;
    Error err = c->Close();
    if (err && !first) first = std::move(err);
  }
  return first;
}

bool ToMany::isDiscard() const {
  std::shared_lock lock(mu_);
  for (const auto& m : ms_) {
    // One member that takes points settles it; an empty list falls through to true.
    if (!isSubmittingToDiscard(m.get())) return false;
  }
  return true;
}

}  // namespace quelt::metrics
