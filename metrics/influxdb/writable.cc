/*
 * Tests points against what the InfluxDB writer can express before the wrapped endpoint gets them.
 * The submit methods share writableCheck::check, which calls checkPoint with the unsigned form and
 * added tags fixed at construction. A slice is checked and cut before anything is passed on, while
 * the points of an iterator are checked one at a time, as the endpoint pulls them through a
 * writableIterator.
 */
#include "metrics/influxdb/writable.h"

#include <utility>

#include "metrics/influxdb/line_protocol.h"
#include "platform/base/fmt.h"

namespace quelt::influxdb {

std::shared_ptr<metrics::Interface> CheckWritable(std::shared_ptr<metrics::Interface> m,
                                                  const Options& options, metrics::Tags addedTags) {
  if (!m) m = metrics::Discard();
  return std::make_shared<writableCheck>(std::move(m), parseOptions(options).UnsignedSuffix,
                                         std::move(addedTags));
}

Error writableCheck::check(const metrics::Point& point) const {
  if (!point) return {};
  if (Error err = checkPoint(point, unsignedSuffix_, &added_)) {
    return Errorf("error converting point format: %w", err);
  }
  return {};
}

Error writableCheck::Submit(const Context& ctx, const metrics::Point& point) {
  if (Error err = check(point)) return err;
  return m_->Submit(ctx, point);
}

Error writableCheck::SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) {
  Error bad;
  for (size_t i = 0; i < points.size(); ++i) {
    if ((bad = check(points[i]))) {
      // With the bad point at index 2 of 5, points 0 and 1 are still passed on.
      points.resize(i);
      break;
    }
  }
  if (Error err = metrics::SubmitSlice(ctx, m_, std::move(points))) return err;
  return bad;
}

Error writableCheck::SubmitPoints(const Context& ctx, metrics::PointIterator& it) {
  writableIterator checked(*this, it);
  if (Error err = metrics::SubmitPoints(ctx, m_, checked)) return err;
  return checked.Err();
}

Error writableCheck::Close() {
  if (auto* c = dynamic_cast<metrics::closer*>(m_.get())) return c->Close();
  return {};
}

bool writableIterator::Next() {
  onPoint_ = false;
  current_ = {};
  // Once a check has failed, err_ stays set and the wrapped iterator is not advanced again.
  if (err_ || !it_.Next()) return false;
  metrics::Point p = it_.Value();
  if ((err_ = check_.check(p))) return false;
  current_ = std::move(p);
  onPoint_ = true;
  return true;
}

metrics::Point writableIterator::Value() {
  if (onPoint_) return current_;
  // The wrapped iterator still stands on the refused point here, so asking it could hand that
  // point out.
  if (err_) Panic("Value called after Next returned false");
  return it_.Value();  // before the first Next, after the end or after Close: its own failure
}

}  // namespace quelt::influxdb
