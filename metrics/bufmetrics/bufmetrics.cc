#include "metrics/bufmetrics/bufmetrics.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"

namespace quelt::bufmetrics {

using metrics::Point;

namespace {

const Error& errClosedBuffer() {
  static const Error* err = new Error(errors::Sentinel("attempting to submit to a closed buffer"));
  return *err;
}

// One batch to the endpoint; whatever the endpoint throws becomes an error.
Error submitSlice(const Context& ctx, const std::shared_ptr<metrics::Interface>& endpoint,
                  std::vector<Point> points) {
  try {
    return metrics::SubmitSlice(ctx, endpoint, std::move(points));
  } catch (...) {
    return Errorf("panic in metrics.Interface: %v", CurrentExceptionText());
  }
}

void tickerWorker(const std::function<void()>& flush, Clock& clock, Duration flushInterval,
                  const Context& exitC) {
  std::unique_ptr<Ticker> ticker = clock.NewTicker(flushInterval);
  while (!ticker->Wait(exitC)) flush();
  ticker->Stop();
}

void submitWorker(const std::shared_ptr<metrics::Interface>& endpoint, Clock& clock,
                  Duration flushTimeout, Chan<std::vector<Point>> submitC, Chan<bool> doneC,
                  const std::shared_ptr<log::Interface>& l) {
  for (;;) {
    RecvResult<std::vector<Point>> r = submitC.Recv(Background());
    if (!r.value) break;  // closed and drained
    if (r.value->empty()) continue;
    auto [ctx, cancel] = WithTimeout(Background(), clock, flushTimeout);
    if (Error err = submitSlice(ctx, endpoint, std::move(*r.value))) {
      l->Printf("Error submitting buffer: %v", err);
    }
    cancel();
  }
  doneC.Close();
}

std::function<Error()> createStopFunc(std::shared_ptr<metrics::Interface> endpoint,
                                      CancelFunc exitC, Chan<std::vector<Point>> submitC,
                                      Chan<bool> doneC) {
  return [endpoint = std::move(endpoint), exitC = std::move(exitC), submitC,
          doneC]() mutable -> Error {
    exitC();
    submitC.Close();
    (void)doneC.Recv(Background());
    if (auto* c = dynamic_cast<metrics::closer*>(endpoint.get())) return c->Close();
    return {};
  };
}

}  // namespace

class bufMetrics final : public Buffer,
                         public metrics::submitSlicer,
                         public metrics::submitPointer {
 public:
  bufMetrics(size_t size, Chan<std::vector<Point>> c, std::function<Error()> stop)
      : size_(size), c_(std::move(c)), stop_(std::move(stop)) {
    buf_.reserve(size_);
  }
  bufMetrics(const bufMetrics&) = delete;
  bufMetrics& operator=(const bufMetrics&) = delete;

  ~bufMetrics() override {
    (void)Close();
    joinWorkers();
  }

  // Buffer
  Error Submit(const Context&, const Point& p) override {
    if (!p) return {};
    size_t discarded = 0;
    {
      std::lock_guard<std::mutex> guard(m_);
      if (isClosed_) return errClosedBuffer();
      if (buf_.size() >= size_) discarded = flushNoLock();
      buf_.push_back(p);
    }
    logDiscarded(discarded);
    return {};
  }

  Error Close() override {
    bool first = false;
    Error err;
    {
      std::lock_guard<std::mutex> guard(m_);
      if (!isClosed_) {
        first = true;
        // Close holds m through the drain anyway; its line goes out at once, ahead of the
        // worker's lines for the batches still queued.
        logDiscarded(flushNoLock());
        isClosed_ = true;
        closeErr_ = stop_();
      }
      err = closeErr_;
    }
    if (first) joinWorkers();
    return err;
  }

  std::shared_ptr<log::Interface> Log() const override { return logable_.Log(); }
  void SetLogger(std::shared_ptr<log::Interface> l) override { logable_.SetLogger(std::move(l)); }

  // metrics::submitSlicer
  Error SubmitSlice(const Context&, std::vector<Point> ps) override {
    if (ps.empty()) return {};
    std::vector<size_t> discarded;
    {
      std::lock_guard<std::mutex> guard(m_);
      if (isClosed_) return errClosedBuffer();
      for (Point& p : ps) {
        if (!p) continue;
        if (buf_.size() >= size_) {
          if (size_t n = flushNoLock()) discarded.push_back(n);
        }
        buf_.push_back(std::move(p));
      }
    }
    for (size_t n : discarded) logDiscarded(n);
    return {};
  }

  // metrics::submitPointer
  Error SubmitPoints(const Context&, metrics::PointIterator& itr) override {
    {
      std::lock_guard<std::mutex> guard(m_);
      if (isClosed_) return errClosedBuffer();
    }
    while (itr.Next()) {
      Point p = itr.Value();
      if (!p) continue;
      size_t discarded = 0;
      {
        std::lock_guard<std::mutex> guard(m_);
        if (isClosed_) return errClosedBuffer();
        if (buf_.size() >= size_) discarded = flushNoLock();
        buf_.push_back(std::move(p));
      }
      logDiscarded(discarded);
    }
    return itr.Err();
  }

  // The ticker worker's flush action.
  void flush() {
    size_t discarded;
    {
      std::lock_guard<std::mutex> guard(m_);
      discarded = flushNoLock();
    }
    logDiscarded(discarded);
  }

  // Starts the two workers (once, from New). When the submit worker cannot be started, doneC
  // is raised for it, so that closing the buffer still ends.
  void start(std::function<void()> ticker, std::function<void()> submitter, Chan<bool> doneC) {
    tickerThread_ = Thread("buffer-ticker", std::move(ticker));
    try {
      submitThread_ = Thread("buffer-writer", std::move(submitter));
    } catch (...) {
      doneC.Close();
      throw;
    }
  }

 private:
  // Hands the current list to the queue without waiting, or drops it when two lists wait there
  // already (or the queue is closed), and starts a new list. Returns the number of points
  // dropped, which the caller logs once m is released: the logger may do I/O.
  size_t flushNoLock() {
    if (buf_.empty()) return 0;
    const size_t n = buf_.size();
    std::vector<Point> next;
    next.reserve(size_);
    const bool queued = c_.TrySend(std::move(buf_));
    buf_ = std::move(next);
    return queued ? 0 : n;
  }

  void logDiscarded(size_t n) {
    if (n == 0) return;
    logable_.Log()->Printf("Discarding buffer (size %d)", Int(static_cast<int64_t>(n)));
  }

  // Only the first Close and the destructor get here, one after the other.
  void joinWorkers() {
    if (tickerThread_.Joinable()) tickerThread_.Join();
    if (submitThread_.Joinable()) submitThread_.Join();
  }

  const size_t size_;
  Chan<std::vector<Point>> c_;   // the sending side of submitC
  std::function<Error()> stop_;  // run once, by the first Close
  log::BasicLogable logable_;

  std::mutex m_;
  // Guarded by m_; every hand-over into c_ happens under it.
  std::vector<Point> buf_;  // capacity size_
  bool isClosed_ = false;
  Error closeErr_;

  // Set by New; joined by the first Close (or the destructor).
  Thread tickerThread_;
  Thread submitThread_;
};

Option WithClock(Clock& clock) {
  return Option([c = &clock](options& o) { o.clock = c; });
}

Result<std::shared_ptr<Buffer>> New(std::shared_ptr<metrics::Interface> endpoint, int64_t size,
                                    Duration flushInterval, Duration flushTimeout,
                                    const std::vector<Option>& opts) {
  if (size < 1) {
    return {nullptr, Errorf("buffer size (%d) must be a positive integer", Int(size))};
  }
  if (flushInterval <= Duration()) {
    return {nullptr, Errorf("flush interval (%s) must be a positive duration", flushInterval)};
  }
  if (flushTimeout <= Duration()) {
    return {nullptr, Errorf("flush timeout (%s) must be a positive duration", flushTimeout)};
  }
  options o;
  for (const Option& opt : opts) opt.Apply(o);

  auto [exitC, raiseExit] = WithCancel(Background());
  Chan<bool> doneC(0);
  Chan<std::vector<Point>> submitC(2);
  if (!endpoint) endpoint = metrics::Discard();
  std::shared_ptr<bufMetrics> b;
  try {
    b = std::make_shared<bufMetrics>(static_cast<size_t>(size), submitC,
                                     createStopFunc(endpoint, raiseExit, submitC, doneC));
  } catch (const std::exception&) {  // bad_alloc or length_error, from the first list
    raiseExit();
    return {nullptr, Errorf("buffer size (%d) is too large", Int(size))};
  }

  bufMetrics* self = b.get();
  Clock* clk = o.clock;
  auto ticker = [self, clk, flushInterval, exitC = exitC] {
    tickerWorker([self] { self->flush(); }, *clk, flushInterval, exitC);
  };
  auto submitter = [endpoint, clk, flushTimeout, submitC, doneC, l = b->Log()] {
    submitWorker(endpoint, *clk, flushTimeout, submitC, doneC, l);
  };
  b->start(std::move(ticker), std::move(submitter), doneC);
  return {std::move(b), {}};
}

}  // namespace quelt::bufmetrics
