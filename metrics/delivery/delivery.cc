#include "metrics/delivery/delivery.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "metrics/influxdb/http_client.h"
#include "metrics/influxdb/line_protocol.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "platform/base/fmt.h"

namespace quelt::delivery {

using metrics::Point;

namespace {

const Error& errClosed() {
  static const Error* err = new Error(errors::Sentinel("attempting to submit to a closed buffer"));
  return *err;
}

// Points are encoded in runs of this many before their lines go to the list: one lock per run.
constexpr size_t kRun = metrics::kSubmitBatchSize;

// The encoded lines of one run, reused by the thread between calls.
using run = Endpoint::Encoded;

run& scratch() {
  thread_local run r;
  r.clear();
  return r;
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
    while (const Batch* b = e_.queue_->Front(e_.stop_)) {
      if (e_.stop_.Done()) {
        if (e_.spool_) return;  // what is left stays in the spool
        discard(b->points);
      } else if (!deliver(*b)) {
        return;
      }
      e_.queue_->Pop();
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
        if (e_.spool_) return false;
        Stats::add(stats().discardedBatches, 1);
        e_.logDiscarded({b.points});
        break;
    }
    return true;
  }

  void discard(int64_t points) {
    Stats::add(stats().discardedPoints, points);
    Stats::add(stats().discardedBatches, 1);
    e_.logDiscarded({points});
  }

  // Writes lines (points of them) until written, refused, or ctx is done, and counts the points
  // under their outcome. A 413 sends the two halves in turn (the second not at all when the stop
  // came during the first); the result is the worst of the parts'.
  outcome send(const Context& ctx, std::string_view lines, int64_t points) {
    Duration wait = e_.config_.retryFirst;
    int64_t retries = 0;
    Error last;
    auto settle = [&](outcome o) {
      if (o == outcome::kStopped && e_.spool_) return o;  // stays in the spool
      std::atomic<int64_t>& counter = o == outcome::kWritten  ? stats().writtenPoints
                                      : o == outcome::kFailed ? stats().failedPoints
                                                              : stats().discardedPoints;
      Stats::add(counter, points);
      return o;
    };
    for (;;) {
      const SteadyTime start = clock().SteadyNow();
      Error err = e_.client_->WriteBody(ctx, lines);
      const SteadyTime end = clock().SteadyNow();
      stats().writeSeconds.Observe(SubSteady(end, start).Seconds());
      if (!err) {
        stats().lastWrittenAt.store(end.time_since_epoch().count(), std::memory_order_relaxed);
        if (retries > 0) {
          e_.Log()->Printf("Buffer (size %d) written after %d retries", points, retries);
        }
        return settle(outcome::kWritten);
      }
      if (e_.stop_.Done()) return settle(outcome::kStopped);
      const auto* w = errors::As<influxdb::WriteError>(err);
      if (w && w->Status() == 413 && points > 1) {
        const size_t half = afterLine(lines, points / 2);
        const outcome first = send(ctx, lines.substr(0, half), points / 2);
        if (first == outcome::kStopped) {
          if (!e_.spool_) Stats::add(stats().discardedPoints, points - points / 2);
          return first;
        }
        const outcome second = send(ctx, lines.substr(half), points - points / 2);
        return first == outcome::kFailed ? first : second;
      }
      if (ctx.Done() && last) {
        // The deadline cut an attempt: report the cause (w pointed into the error replaced).
        err = last;
        w = errors::As<influxdb::WriteError>(err);
      }
      if (!w || !w->Temporary() || ctx.Done()) {
        e_.Log()->Printf("Error submitting buffer: %v", err);
        return settle(outcome::kFailed);
      }
      if (retries == 0) {
        e_.Log()->Printf("Error submitting buffer (size %d), retrying: %v", points, err);
      }
      last = err;
      Duration pause = w->RetryAfter();
      if (pause <= Duration()) {
        std::uniform_int_distribution<int64_t> jitter(0, wait.Nanoseconds() / 2);
        pause = wait - Duration(jitter(rng_));
        wait = std::min(wait * 2, e_.config_.retryMax);
      }
      if (clock().Sleep(ctx, pause)) {
        if (e_.stop_.Done()) return settle(outcome::kStopped);
        e_.Log()->Printf("Error submitting buffer: %v", last);
        return settle(outcome::kFailed);
      }
      ++retries;
      Stats::add(stats().retries, 1);
    }
  }

  Clock& clock() { return *e_.config_.clock; }
  Stats& stats() { return *e_.stats_; }

  Endpoint& e_;
  std::minstd_rand rng_;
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
    auto memory = std::make_unique<MemoryQueue>(e->config_.bufferMemory, *e->stats_);
    e->memory_ = memory.get();
    e->queue_ = std::move(memory);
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
      e->senderDone_ = true;
      e->closeDone_ = e->closing_ = true;  // nothing to close: the caller keeps the client
      return {nullptr, err};
    }
    e->spool_ = spool.get();
    e->queue_ = std::move(spool);
  }
  Endpoint* raw = e.get();
  try {
    e->sender_ = Thread("delivery-send", [raw] {
      sender(*raw).run();
      {
        std::lock_guard lock(raw->closeM_);
        raw->senderDone_ = true;
      }
      raw->closeCv_.notify_all();
    });
  } catch (...) {
    e->senderDone_ = true;  // nothing to wait for when the endpoint is closed
    return {nullptr, Errorf("unable to start the delivery threads: %s", CurrentExceptionText())};
  }
  try {
    e->ticker_ = Thread("delivery-tick", [raw] {
      std::unique_ptr<Ticker> ticker = raw->config_.clock->NewTicker(raw->config_.flushInterval);
      while (!ticker->Wait(raw->exit_)) raw->flush();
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

Error Endpoint::Submit(const Context& ctx, const Point& point) {
  if (!point) return {};
  run& r = scratch();
  if (Error err = Encode(point, r)) return err;
  Spool::Ticket t;
  return settle(t, ctx, append(r.lines, r.ends, t, ctx));
}

Error Endpoint::Encode(const Point& point, Encoded& e) {
  if (Error err = influxdb::appendPoint(e.lines, point, client_->unsignedSuffix(), &config_.tags)) {
    Stats::add(stats_->refusedUnwritable, 1);
    e.lines.resize(e.ends.empty() ? 0 : e.ends.back());
    return Errorf("error converting point format: %w", err);
  }
  e.ends.push_back(static_cast<uint32_t>(e.lines.size()));
  return {};
}

Error Endpoint::SubmitEncoded(const Context& ctx, const Encoded& e, int64_t* synced) {
  Spool::Ticket t;
  return settle(t, ctx, append(e.lines, e.ends, t, ctx), synced);
}

Error Endpoint::SubmitSlice(const Context& ctx, std::vector<Point> points) {
  Spool::Ticket t;
  size_t i = 0;
  while (i < points.size()) {
    run& r = scratch();
    Error bad;
    for (const size_t end = std::min(points.size(), i + kRun); i < end && !bad; ++i) {
      if (points[i]) bad = Encode(points[i], r);
    }
    if (Error err = append(r.lines, r.ends, t, ctx)) return settle(t, ctx, err);
    r.trim();
    if (bad) return settle(t, ctx, bad);
  }
  return settle(t, ctx, {});
}

void Endpoint::Discard(int64_t points) {
  if (points <= 0) return;
  // Accepted (the caller's call ends OK) and dropped at once: the accounting stays whole.
  Stats::add(stats_->acceptedPoints, points);
  Stats::add(stats_->discardedPoints, points);
  Stats::add(stats_->discardedBatches, 1);
  logDiscarded({points});
}

Error Endpoint::SubmitPoints(const Context& ctx, metrics::PointIterator& it) {
  Spool::Ticket t;
  // The points go into the list before Next may wait for the client (an open stream): points
  // held here meanwhile would miss the flush interval. Those already received go in together,
  // up to a run at a time, under one lock.
  const auto* ready = dynamic_cast<const metrics::readyTeller*>(&it);
  run& r = scratch();
  Error bad;
  while (it.Next()) {
    const Point p = it.Value();
    if (p && (bad = Encode(p, r))) break;
    if (r.ends.empty() || (r.ends.size() < kRun && ready != nullptr && ready->Ready())) continue;
    if (Error err = append(r.lines, r.ends, t, ctx)) return settle(t, ctx, err);
    r.clear();
    r.trim();
  }
  if (!r.ends.empty()) {
    if (Error err = append(r.lines, r.ends, t, ctx)) return settle(t, ctx, err);
    r.trim();
  }
  if (bad) return settle(t, ctx, bad);
  return settle(t, ctx, it.Err());
}

Error Endpoint::settle(Spool::Ticket& t, const Context& ctx, Error err, int64_t* synced) {
  if (!spool_) return err;
  // The points before a failure are in the spool too; the call's own error comes first.
  Error waited = spool_->Wait(t, ctx);
  if (synced) *synced = t.Synced();
  return err ? err : waited;
}

Error Endpoint::append(const std::string& lines, const std::vector<uint32_t>& ends,
                       Spool::Ticket& t, const Context& ctx) {
  if (spool_) {
    // Records of whole lines, as the lists would be cut: the sender's batches are made of
    // them.
    const auto maxBytes = static_cast<size_t>(config_.maxBatchBytes);
    const auto maxPoints = static_cast<size_t>(config_.maxBatchPoints);
    size_t from = 0, i = 0;
    while (i < ends.size()) {
      size_t j = i + 1;
      while (j < ends.size() && j - i < maxPoints && ends[j] - from <= maxBytes) ++j;
      const std::string_view rec(lines.data() + from, ends[j - 1] - from);
      if (Error err = spool_->Append(rec, static_cast<int64_t>(j - i), t, ctx)) {
        return err == ErrSpoolClosed() ? errClosed() : err;
      }
      from = ends[j - 1];
      i = j;
    }
    return {};
  }
  std::vector<int64_t> discarded;
  {
    std::lock_guard lock(m_);
    if (closed_) return errClosed();
    if (ends.empty()) return {};
    const auto maxBytes = static_cast<size_t>(config_.maxBatchBytes);
    size_t from = 0;  // start of the lines not yet in a list
    size_t i = 0;
    while (i < ends.size()) {
      // The lines that fit in the current list: up to its point count, and up to its byte size
      // (a line longer than a whole list gets a list of its own).
      const size_t room = static_cast<size_t>(config_.maxBatchPoints - current_.points);
      size_t j = i;
      while (j < ends.size() && j - i < room &&
             (current_.lines.size() + (ends[j] - from) <= maxBytes ||
              (j == i && current_.points == 0))) {
        ++j;
      }
      if (j > i) {
        if (current_.lines.empty()) current_.lines.reserve(nextReserve_);
        current_.lines.append(lines, from, ends[j - 1] - from);
        current_.points += static_cast<int64_t>(j - i);
        Stats::add(stats_->acceptedPoints, static_cast<int64_t>(j - i));
        from = ends[j - 1];
        i = j;
      }
      // Full by points, or the next line would not fit.
      if (current_.points >= config_.maxBatchPoints || current_.lines.size() >= maxBytes ||
          i < ends.size()) {
        if (int64_t n = handOverLocked()) discarded.push_back(n);
      }
    }
  }
  logDiscarded(discarded);
  return {};
}

int64_t Endpoint::handOverLocked() {
  if (current_.points == 0) return 0;
  Batch b = std::move(current_);
  current_ = Batch();
  const size_t size = b.lines.size();
  nextReserve_ = std::min(size + size / 16, static_cast<size_t>(config_.maxBatchBytes));
  // A list handed over by the ticker may be far smaller than what was reserved for it.
  if (b.lines.capacity() > 2 * size + 64) b.lines.shrink_to_fit();
  const int64_t points = b.points;
  if (memory_->Push(std::move(b))) return 0;
  Stats::add(stats_->discardedPoints, points);
  Stats::add(stats_->discardedBatches, 1);
  return points;
}

void Endpoint::flush() {
  int64_t n;
  {
    std::lock_guard lock(m_);
    n = handOverLocked();
  }
  if (n) logDiscarded({n});
}

void Endpoint::logDiscarded(const std::vector<int64_t>& sizes) {
  for (int64_t n : sizes) Log()->Printf("Discarding buffer (size %d)", n);
}

Error Endpoint::Close(const Context& ctx) {
  {
    std::unique_lock lock(closeM_);
    if (closing_) {
      closeCv_.wait(lock, [&] { return closeDone_; });
      return closeErr_;
    }
    closing_ = true;
  }
  int64_t dropped;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    dropped = handOverLocked();
  }
  if (dropped) logDiscarded({dropped});
  cancelExit_();
  queue_->Close();
  {
    std::unique_lock lock(closeM_);
    if (WaitFor(ctx, lock, closeCv_, [&] { return senderDone_; })) {
      // The stop's deadline: the sender abandons its write and discards what is left.
      cancelStop_();
      closeCv_.wait(lock, [&] { return senderDone_; });
    }
  }
  Error err = client_->Close();
  {
    std::lock_guard lock(closeM_);
    closeDone_ = true;
    closeErr_ = err;
  }
  closeCv_.notify_all();
  return err;
}

}  // namespace quelt::delivery
