#pragma once

// A bounded, periodically flushed buffer in front of a slow metrics endpoint. Submitters append
// points to an in-memory list and return at once; whole lists (batches) go to one worker thread,
// which submits each to the wrapped endpoint with a deadline. A batch is handed over when a point
// arrives at a full list, at every tick of the flush interval, and on Close. When the worker falls
// behind, whole batches are discarded and logged: no submitter ever waits for the endpoint.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "log/log.h"
#include "metrics/endpoint.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt::bufmetrics {

// The buffer that New returns. The object behind it also offers metrics::submitSlicer and
// metrics::submitPointer (found with dynamic_cast, as metrics::SubmitSlice and
// metrics::SubmitPoints do). Every method is safe from any number of threads.
//
// Points are kept by reference until their batch has been submitted. At most four lists of `size`
// points exist at once: the one being submitted, two waiting and the current one. The logger
// receives "Discarding buffer (size %d)" for a batch dropped because two were already waiting,
// and "Error submitting buffer: %v" for a batch the endpoint refused (or threw on, as "panic in
// metrics.Interface: %v"); such batches are lost and submitters are never told.
class Buffer : public metrics::Interface, public metrics::closer, public log::SetLoggerer {
 public:
  // Adds p; a null point succeeds and does nothing. Waits for nothing but the buffer's own
  // mutex; ctx is not used. After Close: "attempting to submit to a closed buffer".
  Error Submit(const Context& ctx, const metrics::Point& p) override = 0;

  // The first call hands over the current list, ends both workers once every queued batch has
  // been submitted, then closes the wrapped endpoint (when it offers Close) and returns its
  // result; submitters arriving meanwhile wait, then fail. Every later call returns the first
  // call's result and does nothing else. Destroying an unclosed buffer closes it.
  Error Close() override = 0;

  // The buffer's swappable logger itself (discarding until SetLogger): later replacements reach
  // whoever holds it, the submit worker included.
  virtual std::shared_ptr<log::Interface> Log() const = 0;
  // Replaces what the logger forwards to; allowed at any time.
  void SetLogger(std::shared_ptr<log::Interface> l) override = 0;
};

// The settings of New beyond its arguments, each set by one Option.
struct options {
  Clock* clock = &RealClock();
};

// Sets one field of the options over the defaults; a later option overrides an earlier one.
class Option {
 public:
  explicit Option(std::function<void(options&)> apply) : apply_(std::move(apply)) {}
  void Apply(options& o) const { apply_(o); }

 private:
  std::function<void(options&)> apply_;
};

// The clock that drives the flush ticker and measures each batch's deadline (default
// RealClock()). It must outlive the buffer.
Option WithClock(Clock& clock);

// A buffer around endpoint (null: the discard endpoint) whose lists hold size points, handed over
// every flushInterval at the latest, each submitted with a deadline of flushTimeout. The checks,
// in this order: "buffer size (%d) must be a positive integer", "flush interval (%s) must be a
// positive duration", "flush timeout (%s) must be a positive duration", then "buffer size (%d) is
// too large" when a list of that size cannot be allocated. On failure nothing is started. The
// buffer's workers run until Close.
Result<std::shared_ptr<Buffer>> New(std::shared_ptr<metrics::Interface> endpoint, int64_t size,
                                    Duration flushInterval, Duration flushTimeout,
                                    const std::vector<Option>& opts = {});

}  // namespace quelt::bufmetrics
