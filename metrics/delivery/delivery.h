#pragma once

// Delivery toward InfluxDB: submitters encode their points to line protocol at once and append
// the bytes to a store (the memory queue or the spool, see store.h); one sender thread writes
// the store's batches in order, retrying what can pass.
//
//   door -> Sink (encode, append, settle) -> Store -> sender -> influxdb::Client::WriteBody

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "metrics/delivery/queue.h"
#include "metrics/delivery/sink.h"
#include "metrics/delivery/spool.h"
#include "metrics/delivery/store.h"
#include "metrics/endpoint.h"
#include "metrics/influxdb/influxdb.h"
#include "metrics/metrics.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/process.h"
#include "platform/base/thread_annotations.h"

namespace quelt::delivery {

struct Config {
  // A list is handed over when it holds this many points, when it holds this many bytes (the
  // line that would go over starts the next list), and at every flush interval.
  int64_t maxBatchPoints = 2048;
  int64_t maxBatchBytes = int64_t{8} << 20;
  // The bound of the queue in bytes, the batch being written or retried included; at least
  // maxBatchBytes. What a full queue does: refuse the run that would pass it, or take it and
  // drop a list at its hand-over (see MemoryStore).
  int64_t bufferMemory = int64_t{64} << 20;
  QueueFull queueFull = QueueFull::kRefuse;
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

// The endpoint in front of one InfluxDB database: a Sink, and the metrics::Interface of the
// shared submission loops (sink.h). Submit, SubmitSlice and SubmitPoints are safe from any
// number of threads and never wait for InfluxDB: each point is checked and encoded on the
// calling thread (a point that cannot be written ends the call with "error converting point
// format: %w", the points before it accepted), then a run's lines go to the store: into the
// current list under one lock, or to the spool as records. A call that returns null has its
// points accepted: from then on each is written, refused by InfluxDB, or discarded, and counted
// in stats() as one of these. A call the store refuses ends with the refusal (queue full, spool
// full, a failed spool write: a metrics::RefusalError), its earlier runs accepted, and the
// points not taken are counted as refused under that reason (refusedQueue, refusedSpool).
//
// The sender writes batches one at a time, in the order they were handed over. A batch failing
// for a reason that can pass (a WriteError that is Temporary: connection refused, reset or timed
// out, 5xx, 429) is tried again after the back-off until it is written or its deadline
// (flushTimeout) passes; later batches wait behind it. A 413 splits the batch into halves, down
// to a single point, which is then refused. A batch InfluxDB refuses for its content costs only
// the points it refused: a partial write that names its dropped points counts them as failed
// and the rest as written (InfluxDB stored them); a whole-request refusal for a field type
// conflict or an unparsable line splits the batch into halves, as for 413, down to the single
// points it refuses. Anything else is a permanent refusal, not retried (401, 403, 404 database
// not found). Log lines, once per batch: "Error submitting buffer (size %d), retrying: %v" at
// the first failure that is retried, "Buffer (size %d) written after %d retries" when it then
// succeeds, "Error submitting buffer: %v" when it is given up (or a part is refused), and
// "Discarding buffer (size %d)" for a batch dropped because the queue was full (at its
// hand-over, -queue-full discard) or because the stop's deadline came (at Close). InfluxDB's
// answers are logged without the white space they end with.
//
// A spell of failing writes starts at a request that fails for another reason than the content
// or size of its lines (no answer, 5xx, 429, 401, 403, 404 ...) while none is failing, and ends
// at the next request InfluxDB takes (stored, or refused for its content only): the OnFailing hook
// runs once per spell, on the sender's thread, just after the failure's line. A refusal that
// retrying cannot fix (401, 403, 404) stays in Refused() until InfluxDB takes a request.
//
// With a spool a call returns null only once all its records are synced to disk; what the
// sender has not settled when the stop's deadline comes stays in the spool for the next start,
// and nothing is discarded.
class Endpoint final : public SinkEndpoint, public log::SetLoggerer {
 public:
  // An endpoint writing through client (which it closes at its own Close), its batches waiting
  // in a MemoryStore of config.bufferMemory bytes or in the spool (with Spool::Open's errors).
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

  // metrics::Interface and its capabilities come from SinkEndpoint. After Close: "attempting
  // to submit to a closed buffer".

  // Sink. Encode appends point's line as this endpoint writes it (the unsigned suffix and the
  // tags); a point InfluxDB cannot store is counted in refusedUnwritable.
  Error Encode(const metrics::Point& point, Encoded& e) override;
  Error Append(const Context& ctx, const Encoded& run, Call& call) override;
  Error Settle(const Context& ctx, Call& call, Error err) override;

  // For a caller that settles each run and counts refusals at Append itself (Replicas): appends
  // run and waits for its acknowledgement; *appended is how many of its points the store took
  // in (those of a failed spool write the spool counts as refused).
  Error Put(const Context& ctx, const Encoded& run, int64_t* appended);
  // Counts points that err (a refusal for room, see IsRoomRefusal) refused at Append.
  void CountRefused(const Error& err, int64_t points);
  // Counts points of a call that ended OK which this endpoint will never have: accepted and
  // discarded as one batch, logged as "Discarding buffer (size N)" (nothing for 0).
  void Discard(int64_t points);

  // Stops accepting, hands over the current list, and lets the sender write what is queued
  // until ctx is done; then the write in progress is abandoned and every batch still queued is
  // discarded and counted (with a spool: left in it, and counted in spoolPoints). Closes the client
  // and returns its result. Later calls return the first call's result at once. Close() is
  // Close(Background()): each batch ends only when written, refused or at its own deadline.
  // Destroying an unclosed endpoint calls Close(). The endpoint's threads end within Close.
  Error Close(const Context& ctx) override;
  using SinkEndpoint::Close;

  // The last refusal of a write that retrying cannot fix (401, 403, 404, or TLS) since InfluxDB
  // last took a request; none (any() false) when there is none. text is InfluxDB's own error text
  // (the "error" of its JSON answer, else the answer) on one line; at is the steady time of the
  // refusal. A server whose certificate does not verify (or that refuses the daemon's) is such a
  // refusal too, with status 0 and tls set.
  struct Refusal {
    long status = 0;
    bool tls = false;
    std::string text;
    int64_t at = 0;
    bool any() const { return status != 0 || tls; }
  };
  Refusal Refused() const;
  // Sets the hook called at the start of each spell of failing writes (null: none). The hook
  // runs on the sender's thread and must not call OnFailing; once OnFailing returns, the hook
  // it replaced is not running and is not called again.
  void OnFailing(std::function<void()> hook);

  const Stats& stats() const { return *stats_; }
  std::shared_ptr<log::Interface> Log() const { return logable_.Log(); }
  void SetLogger(std::shared_ptr<log::Interface> l) override { logable_.SetLogger(std::move(l)); }

 private:
  class sender;
  Endpoint(std::shared_ptr<influxdb::Client> client, Config config);

  void logDiscarded(int64_t points);
  // The sender's side of Refused and OnFailing.
  void setRefused(Refusal r);
  void failing();

  // Constant after construction.
  const std::shared_ptr<influxdb::Client> client_;
  const Config config_;
  const std::unique_ptr<Stats> stats_;
  log::BasicLogable logable_;
  // Set by New, before the threads start.
  std::unique_ptr<Store> store_;
  Context stop_;  // cancelled when Close's context is done: the sender gives up
  CancelFunc cancelStop_;
  Context exit_;  // cancelled by Close: the ticker ends
  CancelFunc cancelExit_;

  Mutex closeM_;
  std::condition_variable closeCv_;
  bool senderDone_ QUELT_GUARDED_BY(closeM_) = false;
  bool closing_ QUELT_GUARDED_BY(closeM_) = false;
  bool closeDone_ QUELT_GUARDED_BY(closeM_) = false;
  Error closeErr_ QUELT_GUARDED_BY(closeM_);

  mutable Mutex refusedM_;
  Refusal refused_ QUELT_GUARDED_BY(refusedM_);
  std::atomic<bool> anyRefused_{false};  // refused_.any(), read without the lock
  Mutex hookM_;                          // held while the hook runs
  std::function<void()> onFailing_ QUELT_GUARDED_BY(hookM_);

  Thread ticker_;
  Thread sender_;
};

}  // namespace quelt::delivery
