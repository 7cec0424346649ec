#include "metrics/bufmetrics/bufmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"

namespace quelt::bufmetrics {
namespace {

using metrics::Point;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Ids = std::vector<std::vector<int64_t>>;

constexpr Duration kInterval = 5 * kSecond;
constexpr Duration kTimeout = 10 * kMinute;
// A safety net against a hang, never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(30);

// Point number i: one field v = i, so a batch reads back as its numbers.
Point point(int64_t i) {
  auto [p, err] =
      metrics::RawPoint("cpu", metrics::Fields{{"v", Any(i)}}, {}, Time::Unix(1600000000, 0));
  if (err) Panic(err.Message());
  return p;
}

std::vector<Point> points(int64_t first, int64_t last) {
  std::vector<Point> ps;
  for (int64_t i = first; i <= last; ++i) ps.push_back(point(i));
  return ps;
}

int64_t idOf(const Point& p) { return p.FieldsView().Find("v")->Int64(); }

class recordingLogger final : public log::Interface {
 public:
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.push_back(SprintfV(format, args));
    cv_.notify_all();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// An endpoint that records the numbers of the points in each batch (not the points: it keeps
// nothing alive), can be made to block every batch until released, and can fail or throw.
class fakeEndpoint final : public metrics::Interface,
                           public metrics::submitSlicer,
                           public metrics::closer {
 public:
  // Called with the 1-based number of each batch; its error (or exception) is the batch's.
  std::function<Error(int call)> behaviour;
  Error closeErr;

  Error Submit(const Context& ctx, const Point& p) override { return take(ctx, {p}); }
  Error SubmitSlice(const Context& ctx, std::vector<Point> ps) override {
    return take(ctx, std::move(ps));
  }
  Error Close() override {
    std::lock_guard<std::mutex> guard(mu_);
    ++closes_;
    return closeErr;
  }

  void Block() {
    std::lock_guard<std::mutex> guard(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Waits until n batches have reached the endpoint.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return batches_.size() >= n; });
  }
  Ids Batches() {
    std::lock_guard<std::mutex> guard(mu_);
    return batches_;
  }
  std::vector<std::optional<SteadyTime>> Deadlines() {
    std::lock_guard<std::mutex> guard(mu_);
    return deadlines_;
  }
  int Closes() {
    std::lock_guard<std::mutex> guard(mu_);
    return closes_;
  }

 private:
  Error take(const Context& ctx, const std::vector<Point>& ps) {
    int call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closes_ > 0) ADD_FAILURE() << "a batch after Close";
      std::vector<int64_t> ids;
      for (const Point& p : ps) ids.push_back(idOf(p));
      batches_.push_back(std::move(ids));
      deadlines_.push_back(ctx.Deadline());
      call = static_cast<int>(batches_.size());
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_; });
    }
    return behaviour ? behaviour(call) : Error();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  Ids batches_;
  std::vector<std::optional<SteadyTime>> deadlines_;
  int closes_ = 0;
};

// An iterator over a list that ends with err, counts its Next calls, and can hold the n-th
// Next until released (as a client stream waiting for its next message would).
class scriptIterator final : public metrics::PointIterator {
 public:
  explicit scriptIterator(std::vector<Point> ps, Error err = {}, int holdAt = 0)
      : ps_(std::move(ps)), err_(std::move(err)), holdAt_(holdAt) {}

  bool Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (++nexts_ == holdAt_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
    }
    return ++index_ < ps_.size();
  }
  Point Value() override { return ps_[index_]; }
  Error Err() override { return err_; }
  Error Close() override { return {}; }

  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  int Nexts() {
    std::lock_guard<std::mutex> guard(mu_);
    return nexts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::vector<Point> ps_;
  const Error err_;
  const int holdAt_;
  size_t index_ = static_cast<size_t>(-1);
  int nexts_ = 0;
  bool holding_ = false;
};

metrics::submitSlicer& slicer(const std::shared_ptr<Buffer>& b) {
  return dynamic_cast<metrics::submitSlicer&>(*b);
}
metrics::submitPointer& pointer(const std::shared_ptr<Buffer>& b) {
  return dynamic_cast<metrics::submitPointer&>(*b);
}

// A buffer around a fakeEndpoint, on a fake clock, logging to a recorder.
struct harness {
  explicit harness(int64_t size) {
    auto [buf, err] = New(ep, size, kInterval, kTimeout, {WithClock(clock)});
    if (err) Panic(err.Message());
    b = buf;
    b->SetLogger(rec);
  }
  ~harness() {
    ep->Release();
    if (b) (void)b->Close();
  }

  // One tick, returning once the ticker has done its flush and waits again.
  void tick() {
    clock.BlockUntilWaiters(1);
    clock.Advance(kInterval);
    clock.BlockUntilWaiters(1);
  }

  void submit(int64_t first, int64_t last) {
    for (const Point& p : points(first, last)) ASSERT_EQ(Error(), b->Submit(Context(), p));
  }

  FakeClock clock;
  std::shared_ptr<fakeEndpoint> ep = std::make_shared<fakeEndpoint>();
  std::shared_ptr<recordingLogger> rec = std::make_shared<recordingLogger>();
  std::shared_ptr<Buffer> b;
};

TEST(New, RefusesBadSettings) {
  struct testCase {
    int64_t size;
    Duration interval, timeout;
    std::string want;
  } cases[] = {
      {0, kSecond, kSecond, "buffer size (0) must be a positive integer"},
      {-5, kSecond, kSecond, "buffer size (-5) must be a positive integer"},
      {0, Duration(), -kSecond, "buffer size (0) must be a positive integer"},
      {3, Duration(), kSecond, "flush interval (0s) must be a positive duration"},
      {3, -kSecond, Duration(), "flush interval (-1s) must be a positive duration"},
      {3, kSecond, -kSecond, "flush timeout (-1s) must be a positive duration"},
      {3, kSecond, Duration(), "flush timeout (0s) must be a positive duration"},
      {std::numeric_limits<int64_t>::max(), kSecond, kSecond,
       "buffer size (9223372036854775807) is too large"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.want);
    auto [b, err] = New(nullptr, c.size, c.interval, c.timeout);
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(c.want, err.Message());
  }
}

// Lists are handed over whole, in order, by the point after a full list, and the last one at
// Close; whatever way the points came in.
TEST(Buffer, BatchesFollowTheListSize) {
  struct testCase {
    std::string name;
    int64_t size;
    std::function<void(const std::shared_ptr<Buffer>&)> submit;
    Ids want;
  } cases[] = {
      {"Submit, size 3, 3 points",
       3,
       [](auto& b) {
         for (const Point& p : points(1, 3)) ASSERT_EQ(Error(), b->Submit(Context(), p));
       },
       {{1, 2, 3}}},
      {"Submit, size 3, 4 points",
       3,
       [](auto& b) {
         for (const Point& p : points(1, 4)) ASSERT_EQ(Error(), b->Submit(Context(), p));
       },
       {{1, 2, 3}, {4}}},
      {"Submit, size 1",
       1,
       [](auto& b) {
         for (const Point& p : points(1, 3)) ASSERT_EQ(Error(), b->Submit(Context(), p));
       },
       {{1}, {2}, {3}}},
      {"SubmitSlice with null entries, size 3",
       3,
       [](auto& b) {
         std::vector<Point> ps = points(1, 7);
         ps.insert(ps.begin() + 2, Point());
         ps.push_back(Point());
         ASSERT_EQ(Error(), slicer(b).SubmitSlice(Context(), ps));
         ASSERT_EQ(Error(), b->Submit(Context(), Point()));
       },
       {{1, 2, 3}, {4, 5, 6}, {7}}},
      {"SubmitSlice calls that join one list, size 4",
       4,
       [](auto& b) {
         ASSERT_EQ(Error(), slicer(b).SubmitSlice(Context(), points(1, 3)));
         ASSERT_EQ(Error(), slicer(b).SubmitSlice(Context(), points(4, 6)));
       },
       {{1, 2, 3, 4}, {5, 6}}},
      {"SubmitPoints with a null entry, size 2",
       2,
       [](auto& b) {
         std::vector<Point> ps = points(1, 5);
         ps.insert(ps.begin() + 1, Point());
         auto it = metrics::IteratorFromSlice(ps);
         ASSERT_EQ(Error(), pointer(b).SubmitPoints(Context(), *it));
       },
       {{1, 2}, {3, 4}, {5}}},
      {"SubmitPoints through metrics::SubmitPoints, size 2",
       2,
       [](auto& b) {
         auto it = metrics::IteratorFromSlice(points(1, 3));
         ASSERT_EQ(Error(), metrics::SubmitPoints(Context(), b, *it));
       },
       {{1, 2}, {3}}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(c.size);
    c.submit(h.b);
    // The queue holds the (at most two) batches handed over so far; let the worker take them so
    // that Close has room for the last one.
    ASSERT_TRUE(h.ep->WaitCalls(c.want.size() - 1));
    EXPECT_EQ(Error(), h.b->Close());
    EXPECT_EQ(c.want, h.ep->Batches());
    EXPECT_EQ(1, h.ep->Closes());
    EXPECT_THAT(h.rec->Lines(), IsEmpty());
  }
}

// With the endpoint stuck on one batch, two more wait in the queue and every further hand-over
// is dropped with a log line, from a submitter or from a tick; submitters still succeed.
TEST(Buffer, DiscardsWhenTwoBatchesWait) {
  harness h(3);
  h.ep->Block();
  h.submit(1, 3);
  h.submit(4, 4);  // hands over 1-3, which the endpoint holds
  ASSERT_TRUE(h.ep->WaitCalls(1));
  h.submit(5, 12);  // 4-6 and 7-9 wait in the queue; 10-12 fill the list
  EXPECT_THAT(h.rec->Lines(), IsEmpty());

  h.submit(13, 13);  // hands over 10-12: dropped
  EXPECT_THAT(h.rec->Lines(), ElementsAre("Discarding buffer (size 3)"));

  h.tick();  // hands over 13: dropped
  EXPECT_THAT(h.rec->Lines(),
              ElementsAre("Discarding buffer (size 3)", "Discarding buffer (size 1)"));

  // One call may drop several lists: 14-16 are taken into the empty list, 17 and 20 each drop
  // the full list before them.
  ASSERT_EQ(Error(), slicer(h.b).SubmitSlice(Context(), points(14, 20)));
  EXPECT_THAT(h.rec->Lines(),
              ElementsAre("Discarding buffer (size 3)", "Discarding buffer (size 1)",
                          "Discarding buffer (size 3)", "Discarding buffer (size 3)"));

  h.ep->Release();
  ASSERT_TRUE(h.ep->WaitCalls(3));  // the queue is empty again
  EXPECT_EQ(Error(), h.b->Close());
  EXPECT_EQ((Ids{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {20}}), h.ep->Batches());
  EXPECT_EQ(4u, h.rec->Lines().size());
}

// Every tick hands over what the list holds, full or not, each batch with a deadline of the
// flush timeout; a tick with an empty list sends nothing.
TEST(Buffer, TicksHandOverTheList) {
  harness h(10);
  h.submit(1, 2);
  h.tick();
  ASSERT_TRUE(h.ep->WaitCalls(1));
  EXPECT_EQ((Ids{{1, 2}}), h.ep->Batches());

  h.tick();                                                               // empty list
  ASSERT_EQ(Error(), slicer(h.b).SubmitSlice(Context(), points(3, 12)));  // exactly full
  h.tick();
  ASSERT_TRUE(h.ep->WaitCalls(2));
  h.submit(13, 13);
  h.tick();
  ASSERT_TRUE(h.ep->WaitCalls(3));

  EXPECT_EQ((Ids{{1, 2}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13}}), h.ep->Batches());
  const SteadyTime now = h.clock.SteadyNow();
  EXPECT_THAT(h.ep->Deadlines(),
              ElementsAre(AddDuration(now, kTimeout - 3 * kInterval),
                          AddDuration(now, kTimeout - kInterval), AddDuration(now, kTimeout)));
  EXPECT_EQ(Error(), h.b->Close());
  EXPECT_EQ(3u, h.ep->Batches().size());
}

// Many submitters against a stuck endpoint: all return, memory stays within four lists, and
// every point is either submitted or counted in a discard line.
TEST(Buffer, StuckEndpointNeverHoldsUpSubmitters) {
  constexpr int64_t kSize = 16;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  constexpr int kChunk = 50;
  harness h(kSize);
  h.ep->Block();

  std::vector<std::vector<std::weak_ptr<const metrics::Fields>>> alive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kPerThread / kChunk; ++c) {
        const int64_t first = int64_t{t} * kPerThread + c * kChunk + 1;
        std::vector<Point> ps = points(first, first + kChunk - 1);
        for (const Point& p : ps) alive[t].push_back(p.SharedFields());
        Error err;
        switch ((t + c) % 3) {
          case 0:
            for (const Point& p : ps) {
              if ((err = h.b->Submit(Context(), p))) break;
            }
            break;
          case 1:
            err = slicer(h.b).SubmitSlice(Context(), std::move(ps));
            break;
          default:
            err = pointer(h.b).SubmitPoints(Context(), *metrics::IteratorFromSlice(std::move(ps)));
        }
        EXPECT_EQ(Error(), err);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  auto countAlive = [&] {
    int64_t n = 0;
    for (const auto& ws : alive) {
      for (const auto& w : ws) n += w.expired() ? 0 : 1;
    }
    return n;
  };
  EXPECT_LE(countAlive(), 4 * kSize);

  h.ep->Release();
  EXPECT_EQ(Error(), h.b->Close());
  int64_t submitted = 0;
  std::vector<bool> seen(kThreads * kPerThread + 1);
  for (const auto& batch : h.ep->Batches()) {
    for (int64_t id : batch) {
      EXPECT_FALSE(seen[id]) << id;
      seen[id] = true;
      ++submitted;
    }
  }
  int64_t discarded = 0;
  for (const std::string& line : h.rec->Lines()) {
    ASSERT_EQ(line, "Discarding buffer (size 16)");
    discarded += kSize;
  }
  EXPECT_EQ(kThreads * kPerThread, submitted + discarded);
  h.b = nullptr;
  EXPECT_EQ(0, countAlive());
}

// A batch that the endpoint refuses or throws on is logged and dropped; the next one goes out.
TEST(Buffer, EndpointFailuresAreLoggedAndTheWorkerGoesOn) {
  struct testCase {
    std::string name;
    std::function<Error()> fail;
    std::string want;
  } cases[] = {
      {"error", [] { return errors::New("write failed"); },
       "Error submitting buffer: write failed"},
      {"panic", []() -> Error { Panic("boom"); },
       "Error submitting buffer: panic in metrics.Interface: boom"},
      {"std::exception", []() -> Error { throw std::runtime_error("disk on fire"); },
       "Error submitting buffer: panic in metrics.Interface: disk on fire"},
      {"anything else", []() -> Error { throw 7; },
       "Error submitting buffer: panic in metrics.Interface: unknown exception"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto ep = std::make_shared<fakeEndpoint>();
    ep->behaviour = [&](int call) { return call == 1 ? c.fail() : Error(); };
    auto [b, err] = New(ep, 1, kInterval, kTimeout, {WithClock(clock)});
    ASSERT_EQ(Error(), err);
    auto rec = std::make_shared<recordingLogger>();
    b->SetLogger(log::PrefixWith(rec, "[buffer]"));
    for (const Point& p : points(1, 2)) ASSERT_EQ(Error(), b->Submit(Context(), p));
    EXPECT_EQ(Error(), b->Close());
    EXPECT_EQ((Ids{{1}, {2}}), ep->Batches());
    EXPECT_THAT(rec->Lines(), ElementsAre("[buffer] " + c.want));
  }
}

TEST(Buffer, CloseIsFinalAndIdempotent) {
  harness h(10);
  h.ep->closeErr = errors::New("close failed");
  h.submit(1, 2);

  Error first = h.b->Close();
  EXPECT_EQ(h.ep->closeErr, first);
  EXPECT_EQ((Ids{{1, 2}}), h.ep->Batches());  // submitted before Close returned
  EXPECT_EQ(1, h.ep->Closes());
  EXPECT_EQ(first, h.b->Close());
  EXPECT_EQ(1, h.ep->Closes());

  const std::string closed = "attempting to submit to a closed buffer";
  EXPECT_EQ(closed, h.b->Submit(Context(), point(3)).Message());
  EXPECT_EQ(closed, slicer(h.b).SubmitSlice(Context(), points(3, 4)).Message());
  scriptIterator it(points(3, 4));
  EXPECT_EQ(closed, pointer(h.b).SubmitPoints(Context(), it).Message());
  EXPECT_EQ(0, it.Nexts());
  // Nothing to add is no error, closed or not.
  EXPECT_EQ(Error(), h.b->Submit(Context(), Point()));
  EXPECT_EQ(Error(), slicer(h.b).SubmitSlice(Context(), {}));
}

// SubmitPoints does not hold the buffer while it waits for the iterator: other submitters and
// Close get through, and the points that arrive after Close are refused.
TEST(Buffer, SubmitPointsWaitsForTheIteratorUnlocked) {
  harness h(10);
  scriptIterator it(points(1, 2), Error(), 2);
  Error result;
  std::thread t([&] { result = pointer(h.b).SubmitPoints(Context(), it); });
  ASSERT_TRUE(it.WaitHolding());
  h.submit(3, 3);
  EXPECT_EQ(Error(), h.b->Close());
  it.Release();
  t.join();
  EXPECT_EQ("attempting to submit to a closed buffer", result.Message());
  EXPECT_EQ((Ids{{1, 3}}), h.ep->Batches());
}

TEST(Buffer, SubmitPointsReturnsTheIteratorsError) {
  harness h(10);
  const Error broken = errors::New("stream broke");
  scriptIterator it(points(1, 2), broken);
  EXPECT_EQ(broken, pointer(h.b).SubmitPoints(Context(), it));
  EXPECT_EQ(Error(), h.b->Close());
  EXPECT_EQ((Ids{{1, 2}}), h.ep->Batches());  // the points before the error stay accepted
}

// Without an endpoint, points go to the discard endpoint; an endpoint without Close needs none.
TEST(Buffer, EndpointsWithoutClose) {
  class submitOnly final : public metrics::Interface {
   public:
    Error Submit(const Context&, const Point&) override {
      ++n;
      return {};
    }
    std::atomic<int> n{0};
  };
  auto only = std::make_shared<submitOnly>();
  for (const std::shared_ptr<metrics::Interface>& ep :
       {std::shared_ptr<metrics::Interface>(), std::shared_ptr<metrics::Interface>(only)}) {
    FakeClock clock;
    auto [b, err] = New(ep, 2, kInterval, kTimeout, {WithClock(clock)});
    ASSERT_EQ(Error(), err);
    for (const Point& p : points(1, 3)) ASSERT_EQ(Error(), b->Submit(Context(), p));
    EXPECT_EQ(Error(), b->Close());
  }
  EXPECT_EQ(3, only->n);
}

TEST(Buffer, DestroyingAnUnclosedBufferClosesIt) {
  FakeClock clock;
  auto ep = std::make_shared<fakeEndpoint>();
  {
    auto [b, err] = New(ep, 10, kInterval, kTimeout, {WithClock(clock)});
    ASSERT_EQ(Error(), err);
    ASSERT_EQ(Error(), b->Submit(Context(), point(1)));
  }
  EXPECT_EQ((Ids{{1}}), ep->Batches());
  EXPECT_EQ(1, ep->Closes());
}

}  // namespace
}  // namespace quelt::bufmetrics
