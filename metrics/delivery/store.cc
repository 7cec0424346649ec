#include "metrics/delivery/store.h"

#include <algorithm>
#include <utility>

#include "metrics/refusal.h"

namespace quelt::delivery {

const Error& ErrClosed() {
  static const Error* err = new Error(
      metrics::Refuse(metrics::Refused::kClosed, "attempting to submit to a closed buffer"));
  return *err;
}

namespace {

const Error& errQueueFull() {
  static const Error* err = new Error(metrics::Refuse(metrics::Refused::kQueueFull, "queue full"));
  return *err;
}

}  // namespace

MemoryStore::MemoryStore(const Options& options, Stats& stats, log::BasicLogable& logable)
    : options_(options),
      stats_(stats),
      logable_(logable),
      // Refusing runs bounds the bytes before they reach the queue, which then takes every list.
      queue_(options.full == QueueFull::kDiscard ? options.bufferMemory : 0, stats) {}

Error MemoryStore::Append(const Context&, std::string_view lines, const std::vector<uint32_t>& ends,
                          Ticket& t) {
  const auto points = static_cast<int64_t>(ends.size());
  t.offered += points;
  std::vector<int64_t> discarded;
  {
    MutexLock lock(m_);
    if (closed_) return ErrClosed();
    if (ends.empty()) return {};
    const auto maxBytes = static_cast<size_t>(options_.maxBatchBytes);
    if (options_.full == QueueFull::kRefuse) {
      // What is held, as memory: the list being filled (what it has reserved), the queue and
      // the batch being written. An empty store takes any run, so a run larger than the bound
      // is not refused for ever.
      const int64_t held = static_cast<int64_t>(current_.lines.capacity()) + queue_.Bytes();
      const int64_t cost = current_.lines.empty()
                               ? std::max<int64_t>(static_cast<int64_t>(nextReserve_), ends.back())
                               : ends.back();
      if (held > 0 && held + cost > options_.bufferMemory) return errQueueFull();
    }
    Stats::add(stats_.acceptedPoints, points);
    t.appended += points;
    size_t from = 0;  // start of the lines not yet in a list
    size_t i = 0;
    while (i < ends.size()) {
      // The lines that fit in the current list: up to its point count, and up to its byte size
      // (a line longer than a whole list gets a list of its own).
      const size_t room = static_cast<size_t>(options_.maxBatchPoints - current_.points);
      size_t j = i;
      while (j < ends.size() && j - i < room &&
             (current_.lines.size() + (ends[j] - from) <= maxBytes ||
              (j == i && current_.points == 0))) {
        ++j;
      }
      if (j > i) {
        if (current_.lines.empty()) current_.lines.reserve(nextReserve_);
        current_.lines.append(lines.data() + from, ends[j - 1] - from);
        current_.points += static_cast<int64_t>(j - i);
        from = ends[j - 1];
        i = j;
      }
      // Full by points, or the next line would not fit.
      if (current_.points >= options_.maxBatchPoints || current_.lines.size() >= maxBytes ||
          i < ends.size()) {
        if (int64_t n = handOverLocked()) discarded.push_back(n);
      }
    }
    publishLocked();
  }
  logDiscarded(discarded);
  return {};
}

int64_t MemoryStore::handOverLocked() {
  if (current_.points == 0) return 0;
  Batch b = std::move(current_);
  current_ = Batch();
  const size_t size = b.lines.size();
  nextReserve_ = reserveAfter(size);
  // A list handed over by the ticker may be far smaller than what was reserved for it.
  if (b.lines.capacity() > 2 * size + 64) b.lines.shrink_to_fit();
  const int64_t points = b.points;
  const bool queued = queue_.Push(std::move(b));
  publishLocked();
  if (queued) return 0;
  Stats::add(stats_.discardedPoints, points);
  Stats::add(stats_.discardedBatches, 1);
  return points;
}

size_t MemoryStore::reserveAfter(size_t size) const {
  return std::min(size + size / 16, static_cast<size_t>(options_.maxBatchBytes));
}

void MemoryStore::publishLocked() {
  // The list being filled reserves its successor's room at its hand-over.
  const size_t next = current_.points == 0 ? nextReserve_ : reserveAfter(current_.lines.size());
  stats_.listBytes.store(static_cast<int64_t>(current_.lines.capacity()),
                         std::memory_order_relaxed);
  stats_.listReserve.store(static_cast<int64_t>(next), std::memory_order_relaxed);
}

void MemoryStore::Flush() {
  int64_t n;
  {
    MutexLock lock(m_);
    n = handOverLocked();
  }
  if (n) logDiscarded({n});
}

void MemoryStore::CloseAppends() {
  int64_t dropped;
  {
    MutexLock lock(m_);
    closed_ = true;
    dropped = handOverLocked();
  }
  if (dropped) logDiscarded({dropped});
  queue_.Close();
}

void MemoryStore::logDiscarded(const std::vector<int64_t>& sizes) {
  for (int64_t n : sizes) logable_.Log()->Printf("Discarding buffer (size %d)", n);
}

Error SpoolStore::Append(const Context& ctx, std::string_view lines,
                         const std::vector<uint32_t>& ends, Ticket& t) {
  t.offered += static_cast<int64_t>(ends.size());
  // Records of whole lines, as the lists would be cut: the sender's batches are made of them.
  const auto maxBytes = static_cast<size_t>(maxBatchBytes_);
  const auto maxPoints = static_cast<size_t>(maxBatchPoints_);
  size_t from = 0, i = 0;
  while (i < ends.size()) {
    size_t j = i + 1;
    while (j < ends.size() && j - i < maxPoints && ends[j] - from <= maxBytes) ++j;
    const std::string_view rec(lines.data() + from, ends[j - 1] - from);
    if (Error err = spool_->Append(rec, static_cast<int64_t>(j - i), t.spool, ctx)) {
      return err == ErrSpoolClosed() ? ErrClosed() : err;
    }
    t.appended += static_cast<int64_t>(j - i);
    from = ends[j - 1];
    i = j;
  }
  return {};
}

Error SpoolStore::Settle(const Context& ctx, Ticket& t) { return spool_->Wait(t.spool, ctx); }

}  // namespace quelt::delivery
