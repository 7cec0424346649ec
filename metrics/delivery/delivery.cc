#include "metrics/delivery/delivery.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::delivery {

using metrics::Point;

namespace {

// An error's text for a log line: InfluxDB's answers often end with a line feed.
std::string logText(const Error& err) { return std::string(strconv::TrimSpace(err.Message())); }

// Whether InfluxDB refused a write for its database or user, or the TLS connection to it failed
// its checks: no retry can fix either.
bool refusedForGood(const influxdb::WriteError* w) {
  return w && (w->Status() == 401 || w->Status() == 403 || w->Status() == 404 ||
               w->kind() == influxdb::WriteError::Kind::kTLS);
}

// The offset just past the n-th line of lines.
size_t afterLine(std::string_view lines, int64_t n) {
  size_t at = 0;
  for (int64_t i = 0; i < n && at < lines.size(); ++i) at = lineprotocol::RecordEnd(lines, at);
  return at;
}

}  // namespace

// The sender's side: settles the queue's batches one at a time.
class Endpoint::sender {
 public:
  explicit sender(Endpoint& e) : e_(e), rng_(std::random_device()()) {}

  void run() {
    Queue& batches = e_.store_->Batches();
    while (const Batch* b = batches.Front(e_.stop_)) {
      if (e_.stop_.Done()) {
        if (durable()) return;  // what is left stays in the store
        discard(b->points);
      } else if (!deliver(*b)) {
        return;
      }
      batches.Pop();
    }
  }

 private:
  enum class outcome { kWritten, kFailed, kStopped };

  // Settles b; false when the stop came first and b stays in the spool.
  bool deliver(const Batch& b) {
    auto [ctx, cancel] =
        WithDeadline(e_.stop_, clock(), AddDuration(clock().SteadyNow(), e_.config_.flushTimeout));
    const outcome o = send(ctx, b.lines, b.points);
    cancel();
    switch (o) {
      case outcome::kWritten:
        Stats::add(stats().writtenBatches, 1);
        break;
      case outcome::kFailed:
        Stats::add(stats().failedBatches, 1);
        break;
      case outcome::kStopped:
        if (durable()) return false;
        Stats::add(stats().discardedBatches, 1);
        e_.logDiscarded(b.points);
        break;
    }
    return true;
  }

  void discard(int64_t points) {
    Stats::add(stats().discardedPoints, points);
    Stats::add(stats().discardedBatches, 1);
    e_.logDiscarded(points);
  }

  // Sends the two halves of lines in turn (the second not at all when the stop came during the
  // first); the result is the worst of the parts'.
  outcome split(const Context& ctx, std::string_view lines, int64_t points) {
    const size_t half = afterLine(lines, points / 2);
    const outcome first = send(ctx, lines.substr(0, half), points / 2);
    if (first == outcome::kStopped) {
      if (!durable()) Stats::add(stats().discardedPoints, points - points / 2);
      return first;
    }
    const outcome second = send(ctx, lines.substr(half), points - points / 2);
    return first == outcome::kFailed ? first : second;
  }

  // Writes lines (points of them) until written, refused, or ctx is done, and counts the points
  // under their outcome. A 413 splits them (see split); so does a refusal of their content,
  // unless InfluxDB said how many it dropped of the points it otherwise stored.
  outcome send(const Context& ctx, std::string_view lines, int64_t points) {
    Duration wait = e_.config_.retryFirst;
    int64_t retries = 0;
    Error last;
    auto settle = [&](outcome o) {
      if (o == outcome::kStopped && durable()) return o;  // stays in the store
      std::atomic<int64_t>& counter = o == outcome::kWritten  ? stats().writtenPoints
                                      : o == outcome::kFailed ? stats().failedPoints
                                                              : stats().discardedPoints;
      Stats::add(counter, points);
      return o;
    };
    for (;;) {
      const SteadyTime start = clock().SteadyNow();
      stats().writingSince.store(start.time_since_epoch().count(), std::memory_order_relaxed);
      Error err = e_.client_->WriteBody(ctx, lines);
      const SteadyTime end = clock().SteadyNow();
      stats().writingSince.store(0, std::memory_order_relaxed);
      stats().writeSeconds.Observe(SubSteady(end, start).Seconds());
      if (!err) {
        stats().lastWrittenAt.store(end.time_since_epoch().count(), std::memory_order_relaxed);
        taken();
        if (retries > 0) {
          e_.Log()->Printf("Buffer (size %d) written after %d retries", points, retries);
        }
        return settle(outcome::kWritten);
      }
      if (e_.stop_.Done()) return settle(outcome::kStopped);
      const auto* w = errors::As<influxdb::WriteError>(err);
      if (w && w->Status() == 413 && points > 1) return split(ctx, lines, points);
      if (w && w->RefusedContent()) {
        taken();
        if (const int64_t dropped = w->PartialDropped(); dropped >= 0 && dropped <= points) {
          // InfluxDB stored the other points of the request.
          e_.Log()->Printf("Error submitting buffer: %s", logText(err));
          if (dropped < points) {
            stats().lastWrittenAt.store(end.time_since_epoch().count(), std::memory_order_relaxed);
          }
          Stats::add(stats().writtenPoints, points - dropped);
          Stats::add(stats().failedPoints, dropped);
          return dropped == 0 ? outcome::kWritten : outcome::kFailed;
        }
        // Nothing stored: the lines it refuses are found by halves, the others written.
        if (points > 1) return split(ctx, lines, points);
      }
      if (ctx.Done() && last) {
        // The deadline cut an attempt: report the cause (w pointed into the error replaced).
        err = last;
        w = errors::As<influxdb::WriteError>(err);
      }
      if (!w || !w->Temporary() || ctx.Done()) {
        e_.Log()->Printf("Error submitting buffer: %s", logText(err));
        if (refusedForGood(w)) {
          e_.setRefused({w->Status(), w->kind() == influxdb::WriteError::Kind::kTLS,
                         oneLine(influxdb::ErrorText(err.Message())),
                         end.time_since_epoch().count()});
        }
        // A single point refused for its content or size says nothing of InfluxDB.
        if (!w || !(w->RefusedContent() || w->Status() == 413)) failing();
        return settle(outcome::kFailed);
      }
      if (retries == 0) {
        e_.Log()->Printf("Error submitting buffer (size %d), retrying: %s", points, logText(err));
      }
      failing();
      last = err;
      Duration pause = w->RetryAfter();
      if (pause <= Duration()) {
        std::uniform_int_distribution<int64_t> jitter(0, wait.Nanoseconds() / 2);
        pause = wait - Duration(jitter(rng_));
        wait = std::min(wait * 2, e_.config_.retryMax);
      }
      if (clock().Sleep(ctx, pause)) {
        if (e_.stop_.Done()) return settle(outcome::kStopped);
        e_.Log()->Printf("Error submitting buffer: %s", logText(last));
        return settle(outcome::kFailed);
      }
      ++retries;
      Stats::add(stats().retries, 1);
    }
  }

  // InfluxDB took a request (stored it, or refused only its content): a spell of failing
  // writes ends, and so does a refusal of the database or user.
  void taken() {
    failing_ = false;
    if (e_.anyRefused_.load(std::memory_order_relaxed)) e_.setRefused({});
  }
  // A request failed for another reason than its content: a spell starts unless one runs.
  void failing() {
    if (failing_) return;
    failing_ = true;
    e_.failing();
  }

  static std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
  }

  Clock& clock() { return *e_.config_.clock; }
  Stats& stats() { return *e_.stats_; }
  bool durable() const { return e_.store_->Durable(); }

  Endpoint& e_;
  std::minstd_rand rng_;
  bool failing_ = false;  // a spell of failing writes runs
};

Result<std::shared_ptr<Endpoint>> Endpoint::New(std::shared_ptr<influxdb::Client> client,
                                                Config config) {
  if (config.maxBatchPoints < 1) {
    return {nullptr, Errorf("the maximum batch size (%d) must be a positive integer",
                            config.maxBatchPoints)};
  }
  if (config.maxBatchBytes < 1 || config.maxBatchBytes > int64_t{1} << 31) {
    return {nullptr, Errorf("the maximum batch bytes (%d) must be a positive integer",
                            config.maxBatchBytes)};
  }
  if (config.bufferMemory < config.maxBatchBytes) {
    return {nullptr, Errorf("the buffer memory (%d) must be at least the maximum batch bytes (%d)",
                            config.bufferMemory, config.maxBatchBytes)};
  }
  if (config.flushInterval <= Duration()) {
    return {nullptr,
            Errorf("flush interval (%s) must be a positive duration", config.flushInterval)};
  }
  if (config.flushTimeout <= Duration()) {
    return {nullptr, Errorf("flush timeout (%s) must be a positive duration", config.flushTimeout)};
  }
  if (auto [ok, err] = config.tags.IsValid(); !ok)
    return {nullptr, Errorf("invalid tags: %v", err)};
  if (config.retryFirst <= Duration()) config.retryFirst = Duration(1);
  if (config.retryMax < config.retryFirst) config.retryMax = config.retryFirst;
  if (!config.clock) config.clock = &RealClock();

  std::shared_ptr<Endpoint> e(new Endpoint(std::move(client), std::move(config)));
  if (e->config_.log) e->SetLogger(e->config_.log);
  if (e->config_.spoolDir.empty()) {
    e->store_ = std::make_unique<MemoryStore>(
        MemoryStore::Options{e->config_.maxBatchPoints, e->config_.maxBatchBytes,
                             e->config_.bufferMemory, e->config_.queueFull},
        *e->stats_, e->logable_);
  } else {
    SpoolConfig sc;
    sc.dir = e->config_.spoolDir;
    sc.maxSize = e->config_.spoolMaxSize;
    sc.maxBatchPoints = e->config_.maxBatchPoints;
    sc.maxBatchBytes = e->config_.maxBatchBytes;
    sc.flushInterval = e->config_.flushInterval;
    sc.clock = e->config_.clock;
    auto [spool, err] = Spool::Open(std::move(sc), *e->stats_, e->Log());
    if (err) {
      MutexLock lock(e->closeM_);
      e->senderDone_ = true;
      e->closeDone_ = e->closing_ = true;  // nothing to close: the caller keeps the client
      return {nullptr, err};
    }
    e->store_ = std::make_unique<SpoolStore>(std::move(spool), e->config_.maxBatchPoints,
                                             e->config_.maxBatchBytes);
  }
  Endpoint* raw = e.get();
  try {
    e->sender_ = Thread("delivery-send", [raw] {
      sender(*raw).run();
      {
        MutexLock lock(raw->closeM_);
        raw->senderDone_ = true;
      }
      raw->closeCv_.notify_all();
    });
  } catch (...) {
    MutexLock lock(e->closeM_);
    e->senderDone_ = true;  // nothing to wait for when the endpoint is closed
    return {nullptr, Errorf("unable to start the delivery threads: %s", CurrentExceptionText())};
  }
  try {
    e->ticker_ = Thread("delivery-tick", [raw] {
      std::unique_ptr<Ticker> ticker = raw->config_.clock->NewTicker(raw->config_.flushInterval);
      while (!ticker->Wait(raw->exit_)) raw->store_->Flush();
      ticker->Stop();
    });
  } catch (...) {
    return {nullptr, Errorf("unable to start the delivery threads: %s", CurrentExceptionText())};
  }
  return {std::move(e), {}};
}

Endpoint::Endpoint(std::shared_ptr<influxdb::Client> client, Config config)
    : client_(std::move(client)), config_(std::move(config)), stats_(std::make_unique<Stats>()) {
  std::tie(stop_, cancelStop_) = WithCancel(Background());
  std::tie(exit_, cancelExit_) = WithCancel(Background());
}

Endpoint::~Endpoint() {
  (void)Close();
  if (ticker_.Joinable()) ticker_.Join();
  if (sender_.Joinable()) sender_.Join();
  cancelStop_();
}

Error Endpoint::Encode(const Point& point, Encoded& e) {
  if (Error err = influxdb::appendPoint(e.lines, point, client_->unsignedSuffix(), &config_.tags)) {
    Stats::add(stats_->refusedUnwritable, 1);
    e.lines.resize(e.ends.empty() ? 0 : e.ends.back());
    return metrics::Refuse(metrics::Refused::kUnwritable,
                           Sprintf("error converting point format: %v", err), err);
  }
  e.ends.push_back(static_cast<uint32_t>(e.lines.size()));
  return {};
}

Error Endpoint::Append(const Context& ctx, const Encoded& run, Call& call) {
  return store_->Append(ctx, run.lines, run.ends, call.ticket);
}

Error Endpoint::Settle(const Context& ctx, Call& call, Error err) {
  // The runs before a failure are in the store too; the call's own error comes first.
  Error waited = store_->Settle(ctx, call.ticket);
  // The points the store took in and lost later (a failed spool write) it counts itself.
  if (IsRoomRefusal(err)) CountRefused(err, call.ticket.offered - call.ticket.appended);
  return err ? err : waited;
}

Error Endpoint::Put(const Context& ctx, const Encoded& run, int64_t* appended) {
  Store::Ticket t;
  Error err = store_->Append(ctx, run.lines, run.ends, t);
  Error waited = store_->Settle(ctx, t);
  *appended = t.appended;
  return err ? err : waited;
}

void Endpoint::CountRefused(const Error& err, int64_t points) {
  if (points <= 0) return;
  const metrics::RefusalError* r = metrics::RefusalOf(err);
  if (!r) return;
  Stats::add(
      r->Kind() == metrics::Refused::kQueueFull ? stats_->refusedQueue : stats_->refusedSpool,
      points);
}

void Endpoint::Discard(int64_t points) {
  if (points <= 0) return;
  // Accepted (the caller's call ends OK) and dropped at once: the accounting stays whole.
  Stats::add(stats_->acceptedPoints, points);
  Stats::add(stats_->discardedPoints, points);
  Stats::add(stats_->discardedBatches, 1);
  logDiscarded(points);
}

Endpoint::Refusal Endpoint::Refused() const {
  if (!anyRefused_.load(std::memory_order_relaxed)) return {};
  MutexLock lock(refusedM_);
  return refused_;
}

void Endpoint::setRefused(Refusal r) {
  MutexLock lock(refusedM_);
  anyRefused_.store(r.any(), std::memory_order_relaxed);
  refused_ = std::move(r);
}

void Endpoint::OnFailing(std::function<void()> hook) {
  MutexLock lock(hookM_);
  onFailing_ = std::move(hook);
}

void Endpoint::failing() {
  MutexLock lock(hookM_);
  if (onFailing_) onFailing_();
}

void Endpoint::logDiscarded(int64_t points) {
  Log()->Printf("Discarding buffer (size %d)", points);
}

Error Endpoint::Close(const Context& ctx) {
  {
    MutexLock lock(closeM_);
    if (closing_) {
      closeCv_.wait(lock.native(), [&] {
        closeM_.AssertHeld();
        return closeDone_;
      });
      return closeErr_;
    }
    closing_ = true;
  }
  store_->CloseAppends();
  cancelExit_();
  {
    MutexLock lock(closeM_);
    auto senderDone = [&] {
      closeM_.AssertHeld();
      return senderDone_;
    };
    if (WaitFor(ctx, lock.native(), closeCv_, senderDone)) {
      // The stop's deadline: the sender abandons its write and discards what is left.
      cancelStop_();
      closeCv_.wait(lock.native(), senderDone);
    }
  }
  // Both threads have ended or are ending (exit_ is cancelled): joined here, nothing of the
  // endpoint runs after Close, even when it is never destroyed (the daemon ends with _exit).
  if (ticker_.Joinable()) ticker_.Join();
  if (sender_.Joinable()) sender_.Join();
  store_->JoinEnded();
  Error err = client_->Close();
  {
    MutexLock lock(closeM_);
    closeDone_ = true;
    closeErr_ = err;
  }
  closeCv_.notify_all();
  return err;
}

}  // namespace quelt::delivery
