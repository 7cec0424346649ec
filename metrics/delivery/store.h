#pragma once

// Where a call's encoded lines wait until the sender settles them: the list being filled with
// the memory queue behind it, or the spool. An endpoint chooses one when it is made; nothing
// above this interface knows which.
//
// The counting identity, kept by the store and the sender together, for every endpoint:
//
//   offered = accepted + refused
//   accepted = written + failed + discarded + held
//
// offered: the points of the runs handed to Append; accepted: the points the store took
// (memory: in the list at once; spool: once synced to disk); refused: the points of runs Append
// refused (queue or spool full; counted by the endpoint under the refusal's reason) and of
// spool groups whose write or sync failed (counted by the spool, whether or not their call
// still waited); held: waiting in the store or being written.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "metrics/delivery/queue.h"
#include "metrics/delivery/spool.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"

namespace quelt::delivery {

// What a memory store does with a list the queue has no room for.
enum class QueueFull {
  kRefuse,   // refuse the run that would take the bytes held past the bound (the default)
  kDiscard,  // take every run, and drop a whole list at its hand-over when the queue is full
};

class Store {
 public:
  virtual ~Store() = default;

  // One call's appends, from its first Append to its Settle.
  struct Ticket {
    Spool::Ticket spool;   // with a spool: the groups its records went into
    int64_t offered = 0;   // points of the runs handed to Append
    int64_t appended = 0;  // of them, the points Append took in (the rest it refused)
  };

  // Takes the lines of a run (whole lines; ends[i] is where line i ends) or refuses it whole
  // with a metrics::RefusalError: kQueueFull, kSpoolFull, kSpoolIO, kClosed (after
  // CloseAppends). The points of the run count in t.offered either way.
  virtual Error Append(const Context& ctx, std::string_view lines,
                       const std::vector<uint32_t>& ends, Ticket& t) = 0;
  // The acknowledgement of the call's appends: null once all are held (memory: at once; spool:
  // synced), else the first failure, or ctx's error while a spool's records are still being
  // synced (they may be taken later).
  virtual Error Settle(const Context& ctx, Ticket& t) = 0;

  // Hands the list being filled to the sender (the flush interval; nothing with a spool).
  virtual void Flush() = 0;
  // Refuses later appends and hands over the list being filled.
  virtual void CloseAppends() = 0;
  // After CloseAppends and the sender's end: joins the store's own threads that have ended
  // (the spool's syncing thread), so that none outlives a store that is never destroyed; one
  // still busy is joined by the destructor.
  virtual void JoinEnded() {}
  // Whether what the sender has not settled at the stop's deadline stays for the next start
  // (spool) instead of being discarded (memory).
  virtual bool Durable() const = 0;
  // The sender's side.
  virtual Queue& Batches() = 0;
};

// The memory store: lines go into the current list under one lock; a full list (maxBatchPoints
// points, or maxBatchBytes bytes: the line that would go over starts the next list) or the
// ticker hands it to a MemoryQueue. With QueueFull::kRefuse a run that would take the bytes
// held (the list being filled, the queue, the batch in flight) past bufferMemory is refused
// with kQueueFull "queue full", unless nothing is held; with kDiscard lists are handed over
// whatever the queue holds, and the queue drops a list it has no room for, counted as
// discarded and logged as "Discarding buffer (size N)".
class MemoryStore final : public Store {
 public:
  struct Options {
    int64_t maxBatchPoints = 2048;
    int64_t maxBatchBytes = int64_t{8} << 20;
    int64_t bufferMemory = int64_t{64} << 20;
    QueueFull full = QueueFull::kRefuse;
  };
  // stats and logable must outlive the store.
  MemoryStore(const Options& options, Stats& stats, log::BasicLogable& logable);
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Store
  Error Append(const Context& ctx, std::string_view lines, const std::vector<uint32_t>& ends,
               Ticket& t) override;
  Error Settle(const Context&, Ticket&) override { return {}; }
  void Flush() override;
  void CloseAppends() override;
  bool Durable() const override { return false; }
  Queue& Batches() override { return queue_; }

 private:
  // Hands the current list to the queue; the points dropped when the queue refused it, else 0.
  int64_t handOverLocked() QUELT_REQUIRES(m_);
  // The room a list reserves after one of size bytes was handed over.
  size_t reserveAfter(size_t size) const;
  // Publishes what the list being filled holds and what the next one reserves
  // (Stats::listBytes, listReserve).
  void publishLocked() QUELT_REQUIRES(m_);
  void logDiscarded(const std::vector<int64_t>& sizes);

  // Constant after construction.
  const Options options_;
  Stats& stats_;
  log::BasicLogable& logable_;
  MemoryQueue queue_;

  Mutex m_;
  Batch current_ QUELT_GUARDED_BY(m_);
  // The capacity a new list starts with: about the last one's size.
  size_t nextReserve_ QUELT_GUARDED_BY(m_) = 0;
  bool closed_ QUELT_GUARDED_BY(m_) = false;
};

// The spool as a store: a run's lines become records of at most maxBatchPoints points and
// maxBatchBytes bytes (the sender's batches are made of whole records); a call is acknowledged
// once all its records are synced.
class SpoolStore final : public Store {
 public:
  SpoolStore(std::unique_ptr<Spool> spool, int64_t maxBatchPoints, int64_t maxBatchBytes)
      : spool_(std::move(spool)), maxBatchPoints_(maxBatchPoints), maxBatchBytes_(maxBatchBytes) {}

  // Store
  Error Append(const Context& ctx, std::string_view lines, const std::vector<uint32_t>& ends,
               Ticket& t) override;
  Error Settle(const Context& ctx, Ticket& t) override;
  void Flush() override {}
  void CloseAppends() override { spool_->Close(); }
  void JoinEnded() override { spool_->JoinEnded(); }
  bool Durable() const override { return true; }
  Queue& Batches() override { return *spool_; }

 private:
  const std::unique_ptr<Spool> spool_;
  const int64_t maxBatchPoints_;
  const int64_t maxBatchBytes_;
};

// "attempting to submit to a closed buffer" (kClosed): an append after the store was closed.
const Error& ErrClosed();

}  // namespace quelt::delivery
