#include "metrics/delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/recorder.h"
#include "metrics/influxdb/testing/fake_server.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"

namespace quelt::delivery {
namespace {

using influxdbtest::FakeServer;
using metrics::Point;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Point point(int64_t id, std::string name = "m") {
  auto [p, err] = metrics::RawPoint(name, {{"v", Any(id)}}, {}, Time::Unix(1, id));
  EXPECT_FALSE(err) << err;
  return p;
}

std::string line(int64_t id, std::string name = "m", std::string tags = "") {
  return name + tags + " v=" + std::to_string(id) + "i " + std::to_string(1000000000 + id) + "\n";
}

std::vector<Point> points(int64_t from, int64_t n) {
  std::vector<Point> ps;
  for (int64_t i = from; i < from + n; ++i) ps.push_back(point(i));
  return ps;
}

std::string lines(int64_t from, int64_t n) {
  std::string s;
  for (int64_t i = from; i < from + n; ++i) s += line(i);
  return s;
}

std::shared_ptr<influxdb::Client> client(int port, influxdb::Options extra = {}) {
  influxdb::Options o{influxdb::Host("127.0.0.1"), influxdb::Port(port)};
  o.insert(o.end(), extra.begin(), extra.end());
  auto [c, err] = influxdb::New("metrics", o);
  EXPECT_FALSE(err) << err;
  return c;
}

// Waits for the condition, with a generous bound; false when it never came.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct running {
  std::shared_ptr<Endpoint> e;
  std::shared_ptr<logtest::Recorder> log = std::make_shared<logtest::Recorder>();
};

running start(int port, Config config, influxdb::Options extra = {}) {
  running r;
  auto [e, err] = Endpoint::New(client(port, extra), std::move(config));
  EXPECT_FALSE(err) << err;
  r.e = e;
  r.e->SetLogger(r.log);
  return r;
}

Config quick() {
  Config c;
  c.flushInterval = kHour;  // lists go out when full, or at Close
  c.retryFirst = 5 * kMillisecond;
  c.retryMax = 20 * kMillisecond;
  return c;
}

std::vector<std::string> bodies(FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.body);
  return out;
}

TEST(Endpoint, ConfigErrors) {
  FakeServer server;
  struct Case {
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {[](Config& c) { c.maxBatchPoints = 0; },
       "the maximum batch size (0) must be a positive integer"},
      {[](Config& c) { c.maxBatchBytes = -1; },
       "the maximum batch bytes (-1) must be a positive integer"},
      {[](Config& c) { c.bufferMemory = 1000; },
       "the buffer memory (1000) must be at least the maximum batch bytes (8388608)"},
      {[](Config& c) { c.flushInterval = Duration(); },
       "flush interval (0s) must be a positive duration"},
      {[](Config& c) { c.flushTimeout = -kSecond; },
       "flush timeout (-1s) must be a positive duration"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    Config c;
    tc.change(c);
    EXPECT_EQ(tc.message, Endpoint::New(client(server.port()), c).err.Message());
  }
}

// Lists go out full by points or by bytes, in whole lines, in the order of the calls, with the
// global tags written in; the last partial list at Close. A point that cannot be written ends
// its call, the points before it accepted.
TEST(Endpoint, ListsAreHandedOverFullByPointsOrBytesInOrder) {
  FakeServer server;
  Config c = quick();
  c.maxBatchPoints = 4;
  const std::string longName = "long_measurement";
  auto longLine = [&](int64_t id) { return line(id, longName, ",dc=west"); };
  auto shortLine = [&](int64_t id) { return line(id, "m", ",dc=west"); };
  c.maxBatchBytes = 3 * static_cast<int64_t>(longLine(10).size());  // four short lines fit
  c.tags = metrics::Tags{{"dc", "west"}};
  running r = start(server.port(), c);

  std::vector<Point> longPoints;
  for (int64_t i = 10; i < 16; ++i) longPoints.push_back(point(i, longName));
  ASSERT_FALSE(r.e->SubmitSlice(Background(), longPoints));  // 3 + 3, by bytes
  ASSERT_FALSE(r.e->Submit(Background(), point(16)));
  auto it = metrics::IteratorFromSlice({point(17), Point(), point(18)});
  ASSERT_FALSE(r.e->SubmitPoints(Background(), *it));
  auto [bad, berr] = metrics::RawPoint("m", {}, {}, Time::Unix(1, 0));
  ASSERT_FALSE(berr);
  EXPECT_EQ("error converting point format: point without fields is unsupported",
            r.e->SubmitSlice(Background(), {point(19), bad, point(20)}).Message());  // 4 points
  ASSERT_FALSE(r.e->SubmitSlice(Background(), {point(21), point(22)}));
  ASSERT_FALSE(r.e->Close());

  EXPECT_THAT(bodies(server),
              ElementsAre(longLine(10) + longLine(11) + longLine(12),
                          longLine(13) + longLine(14) + longLine(15),
                          shortLine(16) + shortLine(17) + shortLine(18) + shortLine(19),
                          shortLine(21) + shortLine(22)));
  const Stats& s = r.e->stats();
  EXPECT_EQ(12, Stats::load(s.acceptedPoints));
  EXPECT_EQ(12, Stats::load(s.writtenPoints));
  EXPECT_EQ(4, Stats::load(s.writtenBatches));
  EXPECT_EQ(0, Stats::load(s.queuedBytes));
  EXPECT_EQ(1, Stats::load(s.refusedUnwritable));
  EXPECT_EQ(4u, s.writeSeconds.Read().count);  // one request per batch
  EXPECT_LE(s.lastWrittenAt.load(), SteadyTime(RealClock().SteadyNow()).time_since_epoch().count());
  EXPECT_GT(s.lastWrittenAt.load(), 0);
  EXPECT_THAT(r.log->Lines(), IsEmpty());
  EXPECT_EQ("attempting to submit to a closed buffer",
            r.e->Submit(Background(), point(1)).Message());
}

// Yields its points, then waits until released before it ends, as an open stream does; tells
// that the next point is ready until its points run out.
class waitingIterator final : public metrics::PointIterator, public metrics::readyTeller {
 public:
  explicit waitingIterator(std::vector<Point> points) : points_(std::move(points)) {}
  bool Next() override {
    if (++i_ < points_.size()) return true;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  Point Value() override { return points_[i_]; }
  Error Err() override { return {}; }
  Error Close() override { return {}; }
  bool Ready() const override { return i_ + 1 < points_.size(); }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<Point> points_;
  size_t i_ = static_cast<size_t>(-1);
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The points an iterator has ready go into the list together, and all of them before it waits
// for more: while it waits, the flush interval hands over what it gave. Lists still go out full
// by points.
TEST(Endpoint, PointsOfAWaitingIteratorGoOutAtTheFlushInterval) {
  FakeServer server;
  Config c = quick();
  c.flushInterval = 20 * kMillisecond;
  c.maxBatchPoints = 700;
  running r = start(server.port(), c);
  waitingIterator it(points(1, 1000));
  std::thread submitter([&] { EXPECT_FALSE(r.e->SubmitPoints(Background(), it)); });
  EXPECT_TRUE(server.waitFor(2));
  it.release();
  submitter.join();
  ASSERT_FALSE(r.e->Close());
  EXPECT_THAT(bodies(server), ElementsAre(lines(1, 700), lines(701, 300)));
}

// A point that cannot be written ends the call; the ready points before it are accepted.
TEST(Endpoint, ReadyPointsBeforeABadOneAreAccepted) {
  FakeServer server;
  running r = start(server.port(), quick());
  auto [bad, berr] = metrics::RawPoint("m", {}, {}, Time::Unix(1, 0));
  ASSERT_FALSE(berr);
  std::vector<Point> ps = points(1, 3);
  ps.push_back(bad);
  ps.push_back(point(4));
  waitingIterator it(ps);
  EXPECT_EQ("error converting point format: point without fields is unsupported",
            r.e->SubmitPoints(Background(), it).Message());
  ASSERT_FALSE(r.e->Close());
  EXPECT_THAT(bodies(server), ElementsAre(lines(1, 3)));
  EXPECT_EQ(3, Stats::load(r.e->stats().acceptedPoints));
}

// A batch failing for a reason that can pass is sent again after 0.25 s, then 0.5 s (each with
// up to half taken off), or after the Retry-After the server asks for, until it is written.
TEST(Endpoint, RetriesWithBackOffUntilWritten) {
  std::atomic<int> calls{0};
  FakeServer server([&](const FakeServer::Request&) -> FakeServer::Response {
    switch (calls++) {
      case 0:
        return {503, "Service Unavailable", "", {}};
      case 1:
        return {500, "Internal Server Error", "{\"error\":\"timeout\"}", {}};
      case 2:
        return {429, "Too Many Requests", "", {"Retry-After: 3"}};
      default:
        return {};
    }
  });
  FakeClock clock;
  Config c;
  c.clock = &clock;
  c.flushInterval = kHour;
  c.maxBatchPoints = 3;
  running r = start(server.port(), c);
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1, 3)));

  // The ticker and the sleeping sender wait on the clock: the next attempt comes only once the
  // clock has moved past the pause.
  auto pauseEndsWithin = [&](Duration low, Duration high, size_t request) {
    clock.BlockUntilWaiters(2);
    ASSERT_EQ(request, server.requests().size());
    clock.Advance(low - kMillisecond);
    EXPECT_EQ(2u, clock.Waiters()) << "sent before the back-off ended";
    clock.Advance(high - low + kMillisecond);
    ASSERT_TRUE(server.waitFor(request + 1));
  };
  ASSERT_TRUE(server.waitFor(1));
  pauseEndsWithin(125 * kMillisecond, 250 * kMillisecond, 1);
  pauseEndsWithin(250 * kMillisecond, 500 * kMillisecond, 2);
  pauseEndsWithin(3 * kSecond, 3 * kSecond, 3);
  ASSERT_TRUE(eventually([&] { return Stats::load(r.e->stats().writtenBatches) == 1; }));

  EXPECT_THAT(bodies(server), ElementsAre(lines(1, 3), lines(1, 3), lines(1, 3), lines(1, 3)));
  EXPECT_EQ(3, Stats::load(r.e->stats().retries));
  EXPECT_EQ(3, Stats::load(r.e->stats().writtenPoints));
  EXPECT_EQ(0, Stats::load(r.e->stats().failedPoints));
  EXPECT_THAT(
      r.log->Lines(),
      ElementsAre("Error submitting buffer (size 3), retrying: HTTP 503 Service Unavailable",
                  "Buffer (size 3) written after 3 retries"));
  ASSERT_FALSE(r.e->Close());
}

// Refusals that cannot pass are not retried: the batch is counted as failed and logged (without
// the line feed InfluxDB ends its answer with), a spell of failing writes starts, and the next
// batch goes out. A refusal of the database or user is held in Refused() until a write passes.
TEST(Endpoint, PermanentRefusalsAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string logged;
    std::string refused;  // Refused().text during the spell; empty: none
  } cases[] = {
      {400, "{\"error\":\"database is required\"}\n", "{\"error\":\"database is required\"}", ""},
      {401, "", "HTTP 401 Unauthorized", "HTTP 401 Unauthorized"},
      {403, "{\"error\":\"forbidden\"}\r\n", "{\"error\":\"forbidden\"}", "forbidden"},
      {404, "{\"error\":\"database not found: \\\"metrics\\\"\"}\n",
       "{\"error\":\"database not found: \\\"metrics\\\"\"}", "database not found: \"metrics\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    std::atomic<int> calls{0};
    FakeServer server([&](const FakeServer::Request&) -> FakeServer::Response {
      if (calls++ > 0) return {};
      return {tc.status, influxdbtest::ReasonPhrase(tc.status), tc.body, {}};
    });
    Config c = quick();
    c.maxBatchPoints = 2;
    running r = start(server.port(), c);
    Endpoint::Refusal during;
    r.e->OnFailing([&] {
      during = r.e->Refused();
      r.log->Printf("failing");
    });
    ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1, 4)));
    ASSERT_FALSE(r.e->Close());
    EXPECT_THAT(bodies(server), ElementsAre(lines(1, 2), lines(3, 2)));
    EXPECT_EQ(2, Stats::load(r.e->stats().failedPoints));
    EXPECT_EQ(1, Stats::load(r.e->stats().failedBatches));
    EXPECT_EQ(2, Stats::load(r.e->stats().writtenPoints));
    EXPECT_EQ(0, Stats::load(r.e->stats().retries));
    EXPECT_THAT(r.log->Lines(), ElementsAre("Error submitting buffer: " + tc.logged, "failing"));
    EXPECT_EQ(tc.refused.empty() ? 0 : tc.status, during.status);
    EXPECT_EQ(tc.refused, during.text);
    EXPECT_EQ(0, r.e->Refused().status) << "the second batch was written";
  }
}

// A spell of failing writes starts at a failure after a success and ends at the next success:
// the hook runs once per spell, right after the failure's line and before the recovery's, and
// neither after a recovery nor for a refusal of some lines' content.
TEST(Endpoint, TheFailingHookRunsOncePerSpell) {
  std::atomic<int> calls{0};
  FakeServer server([&](const FakeServer::Request&) -> FakeServer::Response {
    switch (calls++) {
      case 0:
      case 1:
      case 4:
        return {503, "Service Unavailable", "down\n", {}};
      case 3:
        return {400, "Bad Request", "{\"error\":\"partial write: dropped=1\"}", {}};
      default:
        return {};
    }
  });
  Config c = quick();
  c.maxBatchPoints = 1;
  running r = start(server.port(), c);
  r.e->OnFailing([&] { r.log->Printf("failing"); });
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1, 4)));
  ASSERT_FALSE(r.e->Close());
  EXPECT_THAT(r.log->Lines(),
              ElementsAre("Error submitting buffer (size 1), retrying: down", "failing",
                          "Buffer (size 1) written after 2 retries",
                          "Error submitting buffer: {\"error\":\"partial write: dropped=1\"}",
                          "Error submitting buffer (size 1), retrying: down", "failing",
                          "Buffer (size 1) written after 1 retries"));
  EXPECT_EQ(3, Stats::load(r.e->stats().writtenPoints));
  EXPECT_EQ(1, Stats::load(r.e->stats().failedPoints));
}

// A 413 splits the batch in halves until the parts fit; a single point still too large is
// refused and counted, the rest written. None of this is a failing InfluxDB.
TEST(Endpoint, BodyTooLargeSplitsTheBatch) {
  FakeServer server([](const FakeServer::Request& req) -> FakeServer::Response {
    if (req.body.size() > 200)
      return {413, "Request Entity Too Large", "{\"error\":\"too large\"}", {}};
    return {};
  });
  Config c = quick();
  c.maxBatchPoints = 8;
  running r = start(server.port(), c);
  r.e->OnFailing([&] { r.log->Printf("failing"); });
  std::vector<Point> ps = points(1, 8);
  auto [big, err] = metrics::RawPoint("m", {{"s", std::string(300, 'x')}}, {}, Time::Unix(1, 6));
  ASSERT_FALSE(err);
  ps[5] = big;
  ASSERT_FALSE(r.e->SubmitSlice(Background(), ps));
  ASSERT_FALSE(r.e->Close());

  std::vector<std::string> written;
  for (const std::string& b : bodies(server)) {
    if (b.size() <= 200) written.push_back(b);
  }
  EXPECT_THAT(written, ElementsAre(lines(1, 4), line(5), line(7) + line(8)));
  EXPECT_EQ(7, Stats::load(r.e->stats().writtenPoints));
  EXPECT_EQ(1, Stats::load(r.e->stats().failedPoints));
  EXPECT_EQ(1, Stats::load(r.e->stats().failedBatches));
  EXPECT_THAT(r.log->Lines(), ElementsAre("Error submitting buffer: {\"error\":\"too large\"}"));
}

// While InfluxDB refuses connections the first batch is retried and later ones wait behind it;
// when the queue is full the batch being handed over is discarded and counted. Once InfluxDB is
// back, everything queued goes out in order.
TEST(Endpoint, QueueFullDiscardsTheHandedOverBatch) {
  FakeServer server;
  server.Refuse();
  Config c = quick();
  c.queueFull = QueueFull::kDiscard;
  c.maxBatchPoints = 10;
  const auto batchBytes = static_cast<int64_t>(lines(100, 10).size());
  c.maxBatchBytes = batchBytes;
  c.bufferMemory = 3 * batchBytes + batchBytes / 2;  // three batches
  running r = start(server.port(), c);

  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(100, 10)));
  ASSERT_TRUE(eventually([&] { return Stats::load(r.e->stats().retries) >= 2; }));
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(110, 30)));  // two fit, the third not
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(140, 10)));  // nor this one
  EXPECT_EQ(20, Stats::load(r.e->stats().discardedPoints));
  EXPECT_EQ(2, Stats::load(r.e->stats().discardedBatches));
  EXPECT_EQ(3 * batchBytes, Stats::load(r.e->stats().queuedBytes));

  server.Resume();
  ASSERT_TRUE(eventually([&] { return Stats::load(r.e->stats().writtenBatches) == 3; }));
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(150, 10)));  // room again
  ASSERT_FALSE(r.e->Close());
  EXPECT_THAT(bodies(server),
              ElementsAre(lines(100, 10), lines(110, 10), lines(120, 10), lines(150, 10)));
  const Stats& s = r.e->stats();
  EXPECT_EQ(60, Stats::load(s.acceptedPoints));
  EXPECT_EQ(40, Stats::load(s.writtenPoints));
  EXPECT_EQ(Stats::load(s.acceptedPoints) - Stats::load(s.discardedPoints),
            Stats::load(s.writtenPoints));
  const std::vector<std::string> logged = r.log->Lines();
  ASSERT_EQ(4u, logged.size()) << ::testing::PrintToString(logged);
  EXPECT_THAT(logged[0],
              ::testing::StartsWith("Error submitting buffer (size 10), retrying: Post"));
  EXPECT_EQ("Discarding buffer (size 10)", logged[1]);
  EXPECT_EQ("Discarding buffer (size 10)", logged[2]);
  EXPECT_THAT(logged[3],
              ::testing::MatchesRegex("Buffer \\(size 10\\) written after [0-9]+ retries"));
}

// A batch InfluxDB refuses for its content costs only the points it refused: a partial write
// that names its dropped points is counted exactly (InfluxDB stored the rest, nothing is sent
// again); a whole-request refusal is split in halves down to the lines refused, and the others
// are written.
TEST(Endpoint, ContentRefusalsCostOnlyTheRefusedPoints) {
  const std::string conflict = "{\"error\":\"field type conflict\"}";
  struct Case {
    std::string name;
    FakeServer::Responder respond;
    std::vector<std::string> written;  // the bodies answered 204
    int64_t writtenPoints, failedPoints;
  } cases[] = {
      {"partial write",
       [](const FakeServer::Request&) -> FakeServer::Response {
         return {400,
                 "Bad Request",
                 "{\"error\":\"partial write: field type conflict: input field \\\"v\\\" on "
                 "measurement \\\"m\\\" is type integer, already exists as type float dropped=2\"}",
                 {}};
       },
       {},
       6,
       2},
      {"whole refusal, one bad line",
       [&](const FakeServer::Request& r) -> FakeServer::Response {
         if (r.body.find(line(3)) != std::string::npos) return {400, "Bad Request", conflict, {}};
         return {};
       },
       {lines(1, 2), line(4), lines(5, 4)},
       7,
       1},
      {"whole refusal, two bad lines",
       [&](const FakeServer::Request& r) -> FakeServer::Response {
         if (r.body.find(line(2)) != std::string::npos ||
             r.body.find(line(7)) != std::string::npos) {
           return {400, "Bad Request", conflict, {}};
         }
         return {};
       },
       {line(1), lines(3, 2), lines(5, 2), line(8)},
       6,
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server(tc.respond);
    Config c = quick();
    c.maxBatchPoints = 8;
    running r = start(server.port(), c);
    std::atomic<int> spells{0};
    r.e->OnFailing([&] { ++spells; });
    ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1, 8)));
    ASSERT_FALSE(r.e->Close());
    EXPECT_EQ(0, spells.load()) << "InfluxDB answered every request";
    std::vector<std::string> written;
    for (const auto& req : server.requests()) {
      if (tc.respond(req).status == 204) written.push_back(req.body);
    }
    EXPECT_EQ(tc.written, written);
    const Stats& s = r.e->stats();
    EXPECT_EQ(tc.writtenPoints, Stats::load(s.writtenPoints));
    EXPECT_EQ(tc.failedPoints, Stats::load(s.failedPoints));
    EXPECT_EQ(1, Stats::load(s.failedBatches));
    EXPECT_EQ(0, Stats::load(s.retries));
  }
}

// The same promise from both stores: a call that returns null has every point written once
// InfluxDB answers; a store with no room refuses the call at once (queue full or spool full,
// both retryable), keeping everything it acknowledged, and counts the points it did not take
// as refused. Nothing acknowledged is discarded.
TEST(EndpointStores, FullRefusesAndKeepsWhatItAcknowledged) {
  struct Case {
    std::string name;
    bool spool;
    metrics::Refused refusal;
    std::string text;
  } cases[] = {
      {"memory", false, metrics::Refused::kQueueFull, "queue full"},
      {"spool", true, metrics::Refused::kSpoolFull, "spool full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    char tmpl[] = "/tmp/delivery-store-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    FakeServer server;
    server.Refuse();
    Config c = quick();
    c.maxBatchPoints = 10;
    c.maxBatchBytes = static_cast<int64_t>(lines(100, 10).size());
    c.bufferMemory = 4 * c.maxBatchBytes;
    c.flushInterval = 10 * kMillisecond;
    if (tc.spool) {
      c.spoolDir = dir;
      c.spoolMaxSize = 8 * c.maxBatchBytes;
    }
    running r = start(server.port(), c);
    int64_t acked = 0;
    Error err;
    while (!(err = r.e->SubmitSlice(Background(), points(100 + acked, 10)))) {
      acked += 10;
      ASSERT_LT(acked, 1000) << "never refused";
    }
    const metrics::RefusalError* refused = metrics::RefusalOf(err);
    ASSERT_NE(nullptr, refused) << err;
    EXPECT_EQ(tc.refusal, refused->Kind());
    EXPECT_EQ(tc.text, err.Message());
    EXPECT_TRUE(metrics::Retryable(refused->Kind()));
    const Stats& s = r.e->stats();
    EXPECT_EQ(10, Stats::load(tc.spool ? s.refusedSpool : s.refusedQueue));
    int64_t refusedPoints = 10;
    if (!tc.spool) {
      // While the queue holds anything, a run that would pass its bound is refused, however
      // small.
      EXPECT_EQ(tc.text, r.e->Submit(Background(), point(5000)).Message());
      ++refusedPoints;
    }

    server.Resume();
    ASSERT_TRUE(eventually([&] { return Stats::load(s.writtenPoints) == acked; }));
    // A client that retries gets in once the store has room again.
    ASSERT_TRUE(eventually([&] {
      if (!r.e->SubmitSlice(Background(), points(100 + acked, 10))) return true;
      refusedPoints += 10;
      return false;
    }));
    ASSERT_FALSE(r.e->Close());
    std::string sent;
    for (const std::string& b : bodies(server)) sent += b;
    EXPECT_EQ(lines(100, acked + 10), sent);
    EXPECT_EQ(0, Stats::load(s.discardedPoints));
    EXPECT_EQ(acked + 10, Stats::load(s.acceptedPoints));
    EXPECT_EQ(Stats::load(s.acceptedPoints), Stats::load(s.writtenPoints));
    EXPECT_EQ(refusedPoints, Stats::load(tc.spool ? s.refusedSpool : s.refusedQueue));
    EXPECT_THAT(s.String(), ::testing::HasSubstr(Sprintf("; refused %d points for want of room",
                                                         Int(refusedPoints))));
    std::filesystem::remove_all(dir);
  }
}

// Close writes what is queued while its context lasts; at its end the write in progress is
// abandoned and everything left is discarded and counted. A batch whose own deadline passes
// fails with the last error.
TEST(Endpoint, CloseEndsAtItsDeadline) {
  FakeServer server(503, "");
  Config c = quick();
  c.maxBatchPoints = 5;
  running r = start(server.port(), c);
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1, 12)));  // 5 + 5 + 2 at Close
  ASSERT_TRUE(server.waitFor(2));
  auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
  ASSERT_FALSE(r.e->Close(ctx));
  cancel();
  const Stats& s = r.e->stats();
  EXPECT_EQ(12, Stats::load(s.discardedPoints));
  EXPECT_EQ(3, Stats::load(s.discardedBatches));
  EXPECT_EQ(0, Stats::load(s.writtenPoints) + Stats::load(s.failedPoints));
  EXPECT_EQ(0, Stats::load(s.queuedBytes));
  EXPECT_THAT(
      r.log->Lines(),
      ElementsAre("Error submitting buffer (size 5), retrying: HTTP 503 Service Unavailable",
                  "Discarding buffer (size 5)", "Discarding buffer (size 5)",
                  "Discarding buffer (size 2)"));
  EXPECT_FALSE(r.e->Close()) << "later calls return the first call's result";

  c.flushTimeout = 100 * kMillisecond;
  running timed = start(server.port(), c);
  ASSERT_FALSE(timed.e->SubmitSlice(Background(), points(1, 5)));
  ASSERT_FALSE(timed.e->Close());
  EXPECT_EQ(5, Stats::load(timed.e->stats().failedPoints));
  EXPECT_THAT(
      timed.log->Lines(),
      ElementsAre("Error submitting buffer (size 5), retrying: HTTP 503 Service Unavailable",
                  "Error submitting buffer: HTTP 503 Service Unavailable"));
}

// With a spool, OK means synced: what a stopped endpoint could not write stays on disk, nothing
// is discarded, and the next endpoint on the folder sends it before anything new. A spool that
// is full refuses with RESOURCE_EXHAUSTED, keeping all it acknowledged.
TEST(EndpointWithSpool, WhatIsNotWrittenStaysForTheNextStart) {
  char tmpl[] = "/tmp/delivery-spool-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Config c = quick();
  c.maxBatchPoints = 5;
  c.maxBatchBytes = 4096;
  c.spoolDir = dir;
  c.spoolMaxSize = 64 << 10;
  int64_t acked = 0;
  {
    FakeServer down(503, "");
    running r = start(down.port(), c);
    ASSERT_FALSE(r.e->SubmitSlice(Background(), points(0, 12)));
    EXPECT_EQ(12, Stats::load(r.e->stats().spoolPoints)) << "synced before the call returned";
    ASSERT_FALSE(r.e->Submit(Background(), point(12)));
    auto it = metrics::IteratorFromSlice(points(13, 2));
    ASSERT_FALSE(r.e->SubmitPoints(Background(), *it));
    acked = 15;
    Error err;
    while (!(err = r.e->SubmitSlice(Background(), points(acked, 20)))) acked += 20;
    EXPECT_EQ(metrics::Refused::kSpoolFull, metrics::RefusalOf(err)->Kind()) << err;
    EXPECT_EQ("spool full", err.Message());
    auto [ctx, cancel] = WithTimeout(Background(), 100 * kMillisecond);
    ASSERT_FALSE(r.e->Close(ctx));
    cancel();
    const Stats& s = r.e->stats();
    EXPECT_EQ(0, Stats::load(s.discardedPoints) + Stats::load(s.writtenPoints));
    EXPECT_GE(Stats::load(s.spoolPoints), acked);  // a part of the last call may be there too
    EXPECT_THAT(s.String(), ::testing::HasSubstr("; replayed 0 points from the spool; "));
  }
  FakeServer up;
  running r = start(up.port(), c);
  const int64_t replayed = Stats::load(r.e->stats().replayedPoints);
  EXPECT_GE(replayed, acked);
  // The spool is full until the sender has taken some of it.
  ASSERT_TRUE(
      eventually([&] { return Stats::load(r.e->stats().spoolBytes) < c.spoolMaxSize / 2; }));
  ASSERT_FALSE(r.e->SubmitSlice(Background(), points(1000, 3)));
  ASSERT_FALSE(r.e->Close());
  std::string sent;
  for (const std::string& b : bodies(up)) sent += b;
  EXPECT_EQ(lines(0, replayed) + lines(1000, 3), sent);
  EXPECT_EQ(replayed + 3, Stats::load(r.e->stats().writtenPoints));
  EXPECT_EQ(0, Stats::load(r.e->stats().spoolPoints));
  EXPECT_EQ(0, Stats::load(r.e->stats().spoolBytes)) << "no segment is left to send again";
  std::filesystem::remove_all(dir);
}

// Into the real InfluxDB: points from several threads through every kind of submission, with a
// global tag, are all stored once Close returns.
TEST(EndpointIntoInfluxDB, EveryAcceptedPointIsStored) {
  constexpr int kThreads = 8;
  constexpr int64_t kPerThread = 3000;
  auto [server, serr] = influxdbtest::Server();
  ASSERT_FALSE(serr) << serr;
  const std::string db = Sprintf("delivery_%d", Int(getpid()));
  ASSERT_FALSE(influxdbtest::CreateDatabase(server, db));
  auto [cl, cerr] = influxdb::New(
      db, {influxdb::Host(server.host), influxdb::Port(server.port), influxdb::Gzip(true)});
  ASSERT_FALSE(cerr) << cerr;
  Config c;
  c.maxBatchPoints = 1000;
  c.flushInterval = 50 * kMillisecond;
  c.tags = metrics::Tags{{"dc", "west"}};
  auto [e, err] = Endpoint::New(cl, c);
  ASSERT_FALSE(err) << err;
  auto rec = std::make_shared<logtest::Recorder>();
  e->SetLogger(rec);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, &e = e] {
      std::vector<Point> ps;
      for (int64_t i = 1; i <= kPerThread; ++i) {
        const int64_t id = t * kPerThread + i;
        auto [p, perr] = metrics::RawPoint("cpu", {{"v", Any(id)}}, {{"thread", std::to_string(t)}},
                                           Time::Unix(1, id));
        ASSERT_FALSE(perr);
        ps.push_back(p);
      }
      const auto third = static_cast<std::ptrdiff_t>(ps.size() / 3);
      for (auto it = ps.begin(); it != ps.begin() + third; ++it) {
        ASSERT_FALSE(e->Submit(Background(), *it));
      }
      ASSERT_FALSE(e->SubmitSlice(Background(), {ps.begin() + third, ps.begin() + 2 * third}));
      auto it = metrics::IteratorFromSlice({ps.begin() + 2 * third, ps.end()});
      ASSERT_FALSE(e->SubmitPoints(Background(), *it));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(e->Close());
  EXPECT_THAT(rec->Lines(), IsEmpty());

  auto [series, qerr] =
      influxdbtest::QuerySeries(server, db, "SELECT COUNT(v), SUM(v) FROM cpu WHERE dc = 'west'");
  ASSERT_FALSE(qerr) << qerr;
  ASSERT_EQ(1u, series.values.size());
  const int64_t n = kThreads * kPerThread;
  EXPECT_EQ(std::to_string(n), series.values[0][1].text);
  EXPECT_EQ(std::to_string(n * (n + 1) / 2), series.values[0][2].text);
  EXPECT_EQ(n, Stats::load(e->stats().writtenPoints));
}

}  // namespace
}  // namespace quelt::delivery
