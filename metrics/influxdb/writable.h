#pragma once

// The writability check as an endpoint: it sits in front of whatever collects points for the
// writer (the metric buffer) and refuses a point that the writer could not write at the moment
// it arrives, so that the sender's call fails at once and no batch is ever lost for one bad
// point.

#include <memory>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/influxdb/options.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::influxdb {

// m behind the check of IsWritable, for a Client made with these options (only the unsigned
// form matters) and given addedTags (tags added to every point after the check, as the global
// tags are: they count towards the key length). A null m is the discard endpoint.
//
// Submit, SubmitSlice and SubmitPoints pass on the points before the first one that fails the
// check, then end with "error converting point format: %w" and pass on nothing after it; an
// error of m comes first. Null points are passed on as they are. Close is m's, when it has one.
// Immutable: safe from any number of threads.
std::shared_ptr<metrics::Interface> CheckWritable(std::shared_ptr<metrics::Interface> m,
                                                  const Options& options = {},
                                                  metrics::Tags addedTags = {});

class writableCheck final : public metrics::Interface,
                            public metrics::submitSlicer,
                            public metrics::submitPointer,
                            public metrics::closer {
 public:
  writableCheck(std::shared_ptr<metrics::Interface> m, bool unsignedSuffix, metrics::Tags added)
      : m_(std::move(m)), unsignedSuffix_(unsignedSuffix), added_(std::move(added)) {}

  Error Submit(const Context& ctx, const metrics::Point& point) override;
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) override;
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) override;
  Error Close() override;

  // Null, or "error converting point format: %w" for a point that cannot be written.
  Error check(const metrics::Point& point) const;

 private:
  const std::shared_ptr<metrics::Interface> m_;
  const bool unsignedSuffix_;
  const metrics::Tags added_;
};

// The points of another iterator up to the first one that fails a writableCheck; there Next
// returns false and Err gives the check's error. Next, Value and Close follow the wrapped
// iterator otherwise, which must outlive this one. Belongs to one thread at a time.
class writableIterator final : public metrics::PointIterator {
 public:
  writableIterator(const writableCheck& check, metrics::PointIterator& it)
      : check_(check), it_(it) {}

  bool Next() override;
  metrics::Point Value() override;
  Error Err() override { return err_ ? err_ : it_.Err(); }
  Error Close() override {
    onPoint_ = false;
    return it_.Close();
  }

 private:
  const writableCheck& check_;
  metrics::PointIterator& it_;
  metrics::Point current_;
  bool onPoint_ = false;
  Error err_;
};

}  // namespace quelt::influxdb
