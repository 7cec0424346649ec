#pragma once

// Delivery toward InfluxDB: submitters encode their points to line protocol at once and append
// the bytes to a list; full lists (batches) wait in a queue bounded by bytes; one sender thread
// writes them in order, retrying what can pass.
//
//   Submit -> check and encode -> list -> queue -> sender -> influxdb::Client::WriteBody

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "metrics/delivery/queue.h"
#include "metrics/delivery/spool.h"
#include "metrics/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/metrics.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"

namespace quelt::delivery {

struct Config {
  // A list is handed over when it holds this many points, when it holds this many bytes (the
  // line that would go over starts the next list), and at every flush interval.
  int64_t maxBatchPoints = 2048;
  int64_t maxBatchBytes = int64_t{8} << 20;
  // The bound of the queue in bytes, the batch being written or retried included; at least
  // maxBatchBytes.
  int64_t bufferMemory = int64_t{64} << 20;
  Duration flushInterval = 5 * kSecond;
  // How long a batch may be retried, from its first attempt.
  Duration flushTimeout = 10 * kMinute;
  // Tags written on every point (its own tag winning on a shared key).
  metrics::Tags tags;
  // The back-off between attempts: the first wait, doubling up to the longest, each with a
  // jitter that takes up to half of it off. A Retry-After from the server replaces it.
  Duration retryFirst = 250 * kMillisecond;
  Duration retryMax = 5 * kSecond;
  // The clock of the flush ticker, the deadlines and the back-off; it must outlive the endpoint.
  Clock* clock = &RealClock();

  // The write-ahead spool (see spool.h): its folder (empty: batches wait in memory only) and
  // the bound of its files' bytes. With a spool, bufferMemory does not apply.
  std::string spoolDir;
  int64_t spoolMaxSize = int64_t{1} << 30;
  // The logger from the start (the spool's start-up lines); null: the default. SetLogger
  // replaces it.
  std::shared_ptr<log::Interface> log;
};

// The endpoint in front of one InfluxDB database. Submit, SubmitSlice and SubmitPoints are safe
// from any number of threads and never wait for InfluxDB: each point is checked and encoded on
// the calling thread (a point that cannot be written ends the call with "error converting point
// format: %w", the points before it accepted), then a call's lines go into the current list under
// one lock: for SubmitSlice one lock per run of 512 points, for SubmitPoints one per point (its
// iterator may wait for the client between points, so none is held back meanwhile). A call that
// returns null has its points accepted: from then on each is written, refused by InfluxDB, or
// discarded, and counted in stats() as one of these.
//
// The sender writes batches one at a time, in the order they were handed over. A batch failing
// for a reason that can pass (a WriteError that is Temporary: connection refused, reset or timed
// out, 5xx, 429) is tried again after the back-off until it is written or its deadline
// (flushTimeout) passes; later batches wait behind it. A 413 splits the batch into halves, down
// to a single point, which is then refused. Anything else is a permanent refusal, not retried
// (400 partial write, where InfluxDB stored the good lines; 401, 403, 404 database not found).
// Log lines, once per batch: "Error submitting buffer (size %d), retrying: %v" at the first
// failure that is retried, "Buffer (size %d) written after %d retries" when it then succeeds,
// "Error submitting buffer: %v" when it is given up, and "Discarding buffer (size %d)" for a
// batch dropped because the queue was full (at its hand-over) or because the stop's deadline
// came (at Close).
//
// With a spool, a call's lines go to the spool as records (of at most maxBatchPoints points and
// maxBatchBytes bytes) rather than into a list, and a call returns null only once all of them
// are synced to disk; a call that cannot reach the disk ends with the spool's error (a gRPC
// status: RESOURCE_EXHAUSTED "spool full", UNAVAILABLE for a failed write or sync), and its
// points may be sent or not. The sender takes batches of records from the spool in order, with
// the same retries, splits, counts and log lines; what it has not settled when the stop's
// deadline comes stays in the spool for the next start, and nothing is discarded.
class Endpoint final : public metrics::Interface,
                       public metrics::submitSlicer,
                       public metrics::submitPointer,
                       public metrics::closer,
                       public log::SetLoggerer {
 public:
  // An endpoint writing through client (which it closes at its own Close), its batches waiting
  // in a MemoryQueue of config.bufferMemory bytes or in the spool (with Spool::Open's errors).
  // The checks, in order: "the maximum batch size
  // (%d) must be a positive integer", "the maximum batch bytes (%d) must be a positive integer",
  // "the buffer memory (%d) must be at least the maximum batch bytes (%d)", "flush interval (%s)
  // must be a positive duration", "flush timeout (%s) must be a positive duration"; "invalid
  // tags: %v" for tags that are not valid. Starts the ticker and the sender ("unable to start
  // the delivery threads: %s" when a thread cannot start).
  static Result<std::shared_ptr<Endpoint>> New(std::shared_ptr<influxdb::Client> client,
                                               Config config);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() override;

  // metrics::Interface and its capabilities. After Close: "attempting to submit to a closed
  // buffer".
  Error Submit(const Context& ctx, const metrics::Point& point) override;
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) override;
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) override;
  // Points encoded once for several endpoints of the same settings (the unsigned suffix and the
  // tags): whole lines, ends[i] where line i ends.
  struct Encoded {
    std::string lines;
    std::vector<uint32_t> ends;

    void clear() {
      lines.clear();
      ends.clear();
    }
    // Lets go of an unusually large buffer, so that one kept for a thread's whole life (to be
    // reused from call to call) stays small.
    void trim() {
      if (lines.capacity() > (size_t{1} << 20)) std::string().swap(lines);
    }
  };
  // Appends point's line to e as this endpoint writes it. A point InfluxDB cannot store is
  // refused ("error converting point format: %w", counted in refusedUnwritable) and e is left
  // as it was.
  Error Encode(const metrics::Point& point, Encoded& e);
  // Takes the lines of e as SubmitSlice takes its points, and sets *synced (when not null), with
  // a spool, to how many of them the spool took: for a caller that goes on when the spool
  // refused the rest (IsSpoolRefusal) and counts them with Discard.
  Error SubmitEncoded(const Context& ctx, const Encoded& e, int64_t* synced);
  // Counts points of a call that ended OK which this endpoint will never have: accepted and
  // discarded as one batch, logged as "Discarding buffer (size N)" (nothing for 0).
  void Discard(int64_t points);

  // Stops accepting, hands over the current list, and lets the sender write what is queued
  // until ctx is done; then the write in progress is abandoned and every batch still queued is
  // discarded and counted (with a spool: left in it, and counted in spoolPoints). Closes the client
  // and returns its result. Later calls return the first call's result at once. Close() is
  // Close(Background()): each batch ends only when written, refused or at its own deadline.
  // Destroying an unclosed endpoint calls Close().
  Error Close(const Context& ctx);
  Error Close() override { return Close(Background()); }

  const Stats& stats() const { return *stats_; }
  std::shared_ptr<log::Interface> Log() const { return logable_.Log(); }
  void SetLogger(std::shared_ptr<log::Interface> l) override { logable_.SetLogger(std::move(l)); }

 private:
  class sender;
  Endpoint(std::shared_ptr<influxdb::Client> client, Config config);

  // Appends lines (whole lines; ends[i] is where line i ends) to the current list under m_,
  // handing the list over whenever it is full, and logs the batches the queue refused. With a
  // spool, appends them to it as records under t instead.
  Error append(const std::string& lines, const std::vector<uint32_t>& ends, Spool::Ticket& t,
               const Context& ctx);
  // With a spool, waits for the records of t to be synced; err, when set, is the call's own.
  // Sets *synced (when not null) to the points of t the spool took.
  Error settle(Spool::Ticket& t, const Context& ctx, Error err, int64_t* synced = nullptr);
  // Hands the current list to the queue; the points dropped when the queue refused it, else 0.
  int64_t handOverLocked();
  void flush();
  void logDiscarded(const std::vector<int64_t>& sizes);

  // Constant after construction.
  const std::shared_ptr<influxdb::Client> client_;
  const Config config_;
  const std::unique_ptr<Stats> stats_;
  // Set by New, before the threads start.
  std::unique_ptr<Queue> queue_;
  MemoryQueue* memory_ = nullptr;  // queue_, in memory mode
  Spool* spool_ = nullptr;         // queue_, with a spool
  log::BasicLogable logable_;
  Context stop_;  // cancelled when Close's context is done: the sender gives up
  CancelFunc cancelStop_;
  Context exit_;  // cancelled by Close: the ticker ends
  CancelFunc cancelExit_;

  std::mutex m_;
  // Guarded by m_.
  Batch current_;
  size_t nextReserve_ = 0;  // the capacity a new list starts with: about the last one's size
  bool closed_ = false;

  std::mutex closeM_;
  std::condition_variable closeCv_;
  // Guarded by closeM_.
  bool senderDone_ = false;
  bool closing_ = false;
  bool closeDone_ = false;
  Error closeErr_;

  Thread ticker_;
  Thread sender_;
};

}  // namespace quelt::delivery
