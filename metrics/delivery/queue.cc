/*
 * Holds batches in memory between the threads that push them and the one sender that settles them,
 * and formats the delivery counters as text. The sender reads the front batch in place, then pops
 * it. Both sides change the byte count under m_ and publish it through an atomic, so it can be
 * read without the lock.
 */
#include "metrics/delivery/queue.h"

#include <utility>

#include "platform/base/fmt.h"

namespace quelt::delivery {

std::string Stats::String() const {
  // Each counter is loaded on its own, so totals printed while delivery runs may not add up.
  return Sprintf(
             "accepted %d points; written %d points in %d batches; failed %d points in %d batches; "
             "discarded %d points in %d batches; %d retries; at most %d bytes queued",
             load(acceptedPoints), load(writtenPoints), load(writtenBatches), load(failedPoints),
             load(failedBatches), load(discardedPoints), load(discardedBatches), load(retries),
             load(peakQueuedBytes)) +
         (spooled.load(std::memory_order_relaxed)
              ? Sprintf("; replayed %d points from the spool; %d points (%d bytes) left in it; %d "
                        "syncs",
                        load(replayedPoints), load(spoolPoints), load(spoolBytes), load(spoolSyncs))
              : std::string()) +
         (load(refusedQueue) + load(refusedSpool) > 0
              ? Sprintf("; refused %d points for want of room (queue %d, spool %d)",
                        load(refusedQueue) + load(refusedSpool), load(refusedQueue),
                        load(refusedSpool))
              : std::string());
}

bool MemoryQueue::Push(Batch batch) {
  // Measured before the move below, which leaves batch.lines unspecified.
  const auto size = static_cast<int64_t>(batch.lines.capacity());
  bool wake = false;
  {
    // With a bound of 100 and 80 held, a batch of 30 is refused (110 > 100).
    MutexLock lock(m_);
    // An empty queue takes any batch: one list may outgrow the bound by its slack.
    if (closed_ || (maxBytes_ > 0 && !batches_.empty() && bytes_ + size > maxBytes_)) return false;
    wake = batches_.empty();
    batches_.push_back(std::move(batch));
    bytes_ += size;
    stats_.queuedBytes.store(bytes_, std::memory_order_release);
    if (bytes_ > Stats::load(stats_.peakQueuedBytes)) {
      stats_.peakQueuedBytes.store(bytes_, std::memory_order_relaxed);
    }
  }
  if (wake) cv_.notify_one();
  return true;
}

const Batch* MemoryQueue::Front(const Context& ctx) {
  MutexLock lock(m_);
  (void)WaitFor(ctx, lock.native(), cv_, [&] {
    // The result is ignored because batches_ alone decides what is returned.
    m_.AssertHeld();
    return !batches_.empty() || closed_;
  });
  // The front stays where it is: only the sender removes it, so the pointer stays valid.
  return batches_.empty() ? nullptr : &batches_.front();
}

void MemoryQueue::Pop() {
  Batch gone;
  {
    MutexLock lock(m_);
    // Popping an empty queue does nothing.
    if (batches_.empty()) return;
    gone = std::move(batches_.front());
    batches_.pop_front();
    bytes_ -= static_cast<int64_t>(gone.lines.capacity());
    stats_.queuedBytes.store(bytes_, std::memory_order_release);
  }
  // gone is freed here, outside the lock.
}

void MemoryQueue::Close() {
  {
    MutexLock lock(m_);
    // Set under m_, so a waiter cannot miss it between its check and its sleep.
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace quelt::delivery
