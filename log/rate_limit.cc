/*
 * Holds another logger to a number of lines per second, allowing a burst of one second's worth.
 * Admitted lines push one atomic time mark forward, so threads agree without a lock. Refused lines
 * are counted, and the next admitted line reports them first.
 */
#include <algorithm>

#include "log/log.h"
#include "platform/base/fmt.h"

namespace quelt::log {

rateLimited::rateLimited(std::shared_ptr<Interface> l, int linesPerSecond, Clock& clock)
    : l_(std::move(l)),
      clock_(clock),
      intervalNs_(kSecond.Nanoseconds() / std::max(linesPerSecond, 1)),
      toleranceNs_(intervalNs_ * (std::max(linesPerSecond, 1) - 1)) {}

bool rateLimited::loggingToDiscard() const { return isLoggingToDiscard(l_.get()); }

// At 3 lines a second the interval is 333333333 ns and the tolerance 666666666 ns: at one instant
// three lines find the mark 0, 1 and 2 intervals ahead and pass, the fourth finds it 3 ahead and
// is refused.
bool rateLimited::admit() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch())
          .count();
  int64_t full = full_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t from = std::max(full, now);
    if (from - now > toleranceNs_) {
      suppressed_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (full_.compare_exchange_weak(full, from + intervalNs_, std::memory_order_relaxed)) {
      return true;
    }
  }
}

void rateLimited::PrintfV(std::string_view format, std::span<const Any> args) {
  // The discard check comes first, so that discarded lines use no allowance and are not counted as
  // suppressed.
  if (isLoggingToDiscard(l_.get()) || !admit()) return;
  // The exchange gives the count to one caller, so no drop is reported twice.
  if (const uint64_t n = suppressed_.exchange(0, std::memory_order_relaxed); n != 0) {
    const Any count[] = {Any(n)};
    l_->PrintfV("(%d log lines suppressed)", count);
  }
  l_->PrintfV(format, args);
}

Error rateLimited::Close() { return closeLog(l_); }

std::shared_ptr<Interface> RateLimit(std::shared_ptr<Interface> l, int linesPerSecond,
                                     Clock& clock) {
  if (!l || l == Discard()) return Discard();
  return std::make_shared<rateLimited>(std::move(l), linesPerSecond, clock);
}

}  // namespace quelt::log
