#pragma once

// Batches of encoded points waiting for the sender, and the counters of what became of them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/base/context.h"
#include "platform/base/thread_annotations.h"
#include "platform/prometheus/prometheus.h"

namespace quelt::delivery {

// One handed-over list: whole lines of line protocol, each ending with a line feed, and how many
// points (lines) they hold.
struct Batch {
  std::string lines;
  int64_t points = 0;
};

// What the delivery did, as relaxed atomics that any thread may read at any time. Points and
// batches count what was handed over to the queue; a batch split after a 413 still counts once,
// under the outcome of its last part. failed: refused for good by InfluxDB, or still failing when
// its deadline passed; discarded: not queued because the queue was full, or still queued when the
// stop's deadline came. written + failed + discarded + what is queued = what was handed over.
struct Stats {
  std::atomic<int64_t> acceptedPoints{0};  // points encoded into a list by submitters
  std::atomic<int64_t> writtenPoints{0};
  std::atomic<int64_t> writtenBatches{0};
  std::atomic<int64_t> failedPoints{0};
  std::atomic<int64_t> failedBatches{0};
  std::atomic<int64_t> discardedPoints{0};
  std::atomic<int64_t> discardedBatches{0};
  std::atomic<int64_t> retries{0};          // write attempts after a batch's first
  std::atomic<int64_t> queuedBytes{0};      // bytes held by the queue now
  std::atomic<int64_t> peakQueuedBytes{0};  // the most it held at once
  // For the metrics endpoint: points a submitter refused because InfluxDB could not store them
  // (not accepted), the time of every write request, and the steady time (nanoseconds of the
  // clock's epoch) the last one succeeded, 0 before any.
  std::atomic<int64_t> refusedUnwritable{0};
  // Points of calls refused for want of room or a working disk, not accepted: the memory
  // queue full (-queue-full refuse), the spool full or failing to write.
  std::atomic<int64_t> refusedQueue{0};
  std::atomic<int64_t> refusedSpool{0};
  prometheus::Histogram writeSeconds{prometheus::RequestSecondsBuckets()};
  std::atomic<int64_t> lastWrittenAt{0};
  // The steady time the write request in progress was sent, 0 while none is.
  std::atomic<int64_t> writingSince{0};
  // The memory store's lists, as its admission counts them: the bytes the list being filled has
  // reserved (0 while it is empty), and the room the next list reserves (what a run that starts
  // a list is charged). Their sum with queuedBytes bounds what the next run is charged for.
  std::atomic<int64_t> listBytes{0};
  std::atomic<int64_t> listReserve{0};

  // With a spool: points found in it at start (also counted in acceptedPoints), and what it
  // holds now, synced and not yet settled.
  std::atomic<bool> spooled{false};
  std::atomic<int64_t> replayedPoints{0};
  std::atomic<int64_t> spoolPoints{0};
  std::atomic<int64_t> spoolBytes{0};  // bytes of its segment files on disk
  std::atomic<int64_t> spoolSyncs{0};  // group commits: one fdatasync each

  // "accepted %d points; written %d points in %d batches; failed %d points in %d batches;
  // discarded %d points in %d batches; %d retries; at most %d bytes queued", and with a spool
  // "; replayed %d points from the spool; %d points (%d bytes) left in it; %d syncs", and when
  // calls were refused for room "; refused %d points for want of room (queue %d, spool %d)".
  std::string String() const;

  static int64_t load(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }
  static void add(std::atomic<int64_t>& v, int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
};

// Where batches wait, in order, for the one sender that settles them: the sender's side of a
// MemoryQueue or a Spool. Close may be called from any thread; Front and Pop only by the
// sender. A batch stays in the queue until the sender pops it.
class Queue {
 public:
  virtual ~Queue() = default;

  // The batch at the front, waiting for one while the queue is open and ctx is live. Null once
  // the queue is closed and empty, or when ctx is done and the queue empty (a batch that is there
  // is returned even when ctx is done).
  virtual const Batch* Front(const Context& ctx) = 0;
  // Removes the front batch, settled one way or another.
  virtual void Pop() = 0;
  // Refuses later pushes; Front gives what is left, then null.
  virtual void Close() = 0;
};

// The queue in memory, bounded by the bytes its batches hold (their strings' capacity), the
// front one counted until it is popped. The sender is woken only when the queue goes from empty
// to not empty. Push may be called from any thread.
class MemoryQueue final : public Queue {
 public:
  // maxBytes > 0, or 0 for a queue that its caller bounds (see MemoryStore); stats (which must
  // outlive the queue) gets queuedBytes and peakQueuedBytes.
  MemoryQueue(int64_t maxBytes, Stats& stats) : maxBytes_(maxBytes), stats_(stats) {}
  MemoryQueue(const MemoryQueue&) = delete;
  MemoryQueue& operator=(const MemoryQueue&) = delete;

  // Takes the batch at the back, or refuses it (false, the batch dropped) when the queue is
  // closed or full: not empty, and the batch would take it over its bound.
  bool Push(Batch batch);
  // The bytes the queue holds (its batches' capacity), the front batch's included until it is
  // popped.
  int64_t Bytes() const { return stats_.queuedBytes.load(std::memory_order_acquire); }

  // Queue
  const Batch* Front(const Context& ctx) override;
  void Pop() override;
  void Close() override;

 private:
  const int64_t maxBytes_;
  Stats& stats_;

  Mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> batches_ QUELT_GUARDED_BY(m_);
  int64_t bytes_ QUELT_GUARDED_BY(m_) = 0;
  bool closed_ QUELT_GUARDED_BY(m_) = false;
};

}  // namespace quelt::delivery
