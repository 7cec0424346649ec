#include "metrics/delivery/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/recorder.h"
#include "platform/base/fmt.h"
#include "platform/grpc/status.h"

namespace quelt::delivery {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class tempDir {
 public:
  tempDir() {
    char tmpl[] = "/tmp/spool-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string line(int64_t id) { return Sprintf("m v=%di %d\n", id, 1000000000 + id); }

std::string lines(int64_t from, int64_t n) {
  std::string s;
  for (int64_t i = from; i < from + n; ++i) s += line(i);
  return s;
}

// The segment files of dir, sorted, as their sizes by name.
std::vector<std::pair<std::string, int64_t>> segments(const std::string& dir) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") {
      out.emplace_back(e.path().filename().string(), static_cast<int64_t>(e.file_size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct opened {
  Stats stats;
  std::shared_ptr<logtest::Recorder> log = std::make_shared<logtest::Recorder>();
  std::unique_ptr<Spool> spool;
  Error err;
};

std::unique_ptr<opened> open(const std::string& dir, SpoolConfig c = {}) {
  auto o = std::make_unique<opened>();
  c.dir = dir;
  // Unless the test says otherwise, batches of what there is, at once.
  if (c.flushInterval == SpoolConfig().flushInterval) c.flushInterval = Duration();
  if (c.maxBatchBytes == SpoolConfig().maxBatchBytes) c.maxBatchBytes = 64 << 10;
  auto [s, err] = Spool::Open(c, o->stats, o->log);
  o->spool = std::move(s);
  o->err = err;
  return o;
}

// Whether got holds exactly the lines of want; on a difference, where it starts (the texts
// may be long).
::testing::AssertionResult same(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return ::testing::AssertionFailure()
         << "want " << want.size() << " bytes, got " << got.size() << "; they differ at " << at
         << ": want \"" << want.substr(at, 40) << "\", got \"" << got.substr(at, 40) << "\"";
}

// Appends the points [from, from + n) as records of per points each and waits for the sync.
Error append(Spool& s, int64_t from, int64_t n, int64_t per = 1) {
  Spool::Ticket t;
  for (int64_t i = from; i < from + n; i += per) {
    if (Error err = s.Append(lines(i, std::min(per, from + n - i)), std::min(per, from + n - i), t,
                             Background())) {
      return err;
    }
  }
  return s.Wait(t, Background());
}

// Everything the spool gives until none is synced and waiting, popping each batch; the batches'
// point counts in sizes.
std::string drain(Spool& s, std::vector<int64_t>* sizes = nullptr) {
  std::string out;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // Front returns what is there, without waiting
  while (const Batch* b = s.Front(ctx)) {
    out += b->lines;
    if (sizes) sizes->push_back(b->points);
    s.Pop();
  }
  return out;
}

TEST(Spool, RecordsAreReadBackInOrderAcrossSegmentsAndSettledSegmentsDeleted) {
  tempDir dir;
  SpoolConfig c;
  c.segmentBytes = 4096;
  c.maxBatchPoints = 100;
  auto o = open(dir.path(), c);
  ASSERT_FALSE(o->err) << o->err;

  // Four writers at once, each its own points; a group commit covers many calls.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; i < 250; i += 10) EXPECT_FALSE(append(*o->spool, w * 1000 + i, 10, 5));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(1000, Stats::load(o->stats.acceptedPoints));
  EXPECT_EQ(1000, Stats::load(o->stats.spoolPoints));
  EXPECT_GT(segments(dir.path()).size(), 3u);

  std::vector<int64_t> sizes;
  const std::string got = drain(*o->spool, &sizes);
  // Each writer's points come back in its order, batched by whole records up to 100 points.
  for (int w = 0; w < 4; ++w) {
    size_t at = 0;
    for (int64_t i = w * 1000; i < w * 1000 + 250; ++i) {
      const size_t found = got.find(line(i), at);
      ASSERT_NE(std::string::npos, found) << i;
      at = found;
    }
  }
  int64_t total = 0;
  for (int64_t n : sizes) {
    EXPECT_LE(n, 100);
    total += n;
  }
  EXPECT_EQ(1000, total);
  // Only the segment being written is left, and the stats say the spool holds nothing.
  EXPECT_EQ(1u, segments(dir.path()).size());
  EXPECT_EQ(0, Stats::load(o->stats.spoolPoints));
  EXPECT_EQ(segments(dir.path())[0].second, Stats::load(o->stats.spoolBytes));
  // Closed with everything settled, the spool sends nothing again at the next start, and
  // leaves no file behind.
  o.reset();
  EXPECT_TRUE(segments(dir.path()).empty());
  auto again = open(dir.path(), c);
  EXPECT_EQ(0, Stats::load(again->stats.replayedPoints));
  EXPECT_TRUE(same("", drain(*again->spool)));
}

// As lists in memory, a batch goes out once full, or at the flush interval.
TEST(Spool, ABatchIsHandedOverFullOrAtTheFlushInterval) {
  tempDir dir;
  FakeClock clock;
  SpoolConfig c;
  c.maxBatchPoints = 10;
  c.flushInterval = kSecond;
  c.clock = &clock;
  auto o = open(dir.path(), c);
  ASSERT_FALSE(o->err) << o->err;
  ASSERT_FALSE(append(*o->spool, 0, 3));
  std::atomic<int64_t> got{0};
  std::thread sender([&] {
    if (const Batch* b = o->spool->Front(Background())) got = b->points;
  });
  clock.BlockUntilWaiters(1);
  ASSERT_FALSE(append(*o->spool, 3, 3));
  EXPECT_EQ(0, got);
  clock.Advance(kSecond);
  sender.join();
  EXPECT_EQ(6, got);
  o->spool->Pop();
  ASSERT_FALSE(append(*o->spool, 6, 12, 4));
  const Batch* full = o->spool->Front(Background());  // full: no wait
  ASSERT_NE(nullptr, full);
  EXPECT_TRUE(same(lines(6, 8), full->lines));
}

TEST(Spool, WhatIsLeftIsReplayedBeforeWhatComesNext) {
  tempDir dir;
  {
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    ASSERT_FALSE(append(*o->spool, 0, 10, 3));
    // The sender had the first batch but did not settle it: it stays.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    ASSERT_NE(nullptr, o->spool->Front(ctx));
  }
  auto o = open(dir.path());
  ASSERT_FALSE(o->err) << o->err;
  EXPECT_EQ(10, Stats::load(o->stats.replayedPoints));
  EXPECT_EQ(10, Stats::load(o->stats.spoolPoints));
  EXPECT_THAT(o->log->Lines(), ElementsAre(HasSubstr("replaying 10 points")));
  ASSERT_FALSE(append(*o->spool, 10, 5));
  EXPECT_TRUE(same(lines(0, 15), drain(*o->spool)));
  EXPECT_EQ(1u, segments(dir.path()).size());
}

TEST(Spool, TornAndCorruptRecordsAtStart) {
  // A spool of three records of 2 points, then the file changed as a crash or the disk would.
  const int64_t header = 16, rec = 12 + static_cast<int64_t>(lines(0, 2).size());
  struct Case {
    std::string name;
    std::function<void(std::fstream&)> change;
    std::string sent;  // what the sender gets
    int64_t size;      // the segment's size after the start
    std::string logged;
  } cases[] = {
      {"cut short",
       [&](std::fstream& f) {
         f.seekp(0, std::ios::end);
         f.write("\x20\0\0\0\x02\0\0\0abc", 11);
       },
       lines(0, 6), header + 3 * rec, "cut 11 bytes at offset " + std::to_string(header + 3 * rec)},
      {"last checksum wrong",
       [&](std::fstream& f) {
         f.seekp(header + 2 * rec + 14);
         f.put('X');
       },
       lines(0, 4), header + 2 * rec, Sprintf("cut %d bytes at offset", rec)},
      {"zeros after the last record",
       [&](std::fstream& f) {
         f.seekp(0, std::ios::end);
         f.write(std::string(300, '\0').data(), 300);
       },
       lines(0, 6), header + 3 * rec, "cut 300 bytes"},
      {"middle checksum wrong",
       [&](std::fstream& f) {
         f.seekp(header + rec + 14);
         f.put('X');
       },
       lines(0, 2), header + 3 * rec,
       Sprintf("corrupt record at offset %d; the rest of the segment (%d bytes) is skipped",
               header + rec, 2 * rec)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tempDir dir;
    std::string seg;
    {
      auto o = open(dir.path());
      ASSERT_FALSE(o->err) << o->err;
      ASSERT_FALSE(append(*o->spool, 0, 6, 2));
      seg = dir.path() + "/" + segments(dir.path()).back().first;
    }
    {
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      tc.change(f);
    }
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    const auto logged = o->log->Lines();
    ASSERT_FALSE(logged.empty());
    EXPECT_THAT(logged[0], HasSubstr(tc.logged));
    EXPECT_EQ(tc.size, static_cast<int64_t>(std::filesystem::file_size(seg)));
    EXPECT_TRUE(same(tc.sent, drain(*o->spool)));
  }
}

TEST(Spool, AChecksummedRecordThatDoesNotEndALineIsCorrupt) {
  tempDir dir;
  const int64_t header = 16, rec = 12 + static_cast<int64_t>(lines(0, 2).size());
  {
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    ASSERT_FALSE(append(*o->spool, 0, 2, 2));
    Spool::Ticket t;
    ASSERT_FALSE(o->spool->Append("m v=9i 9", 1, t, Background()));
    ASSERT_FALSE(o->spool->Wait(t, Background()));
    ASSERT_FALSE(append(*o->spool, 2, 2, 2));
  }
  auto o = open(dir.path());
  ASSERT_FALSE(o->err) << o->err;
  ASSERT_FALSE(o->log->Lines().empty());
  EXPECT_THAT(o->log->Lines()[0], HasSubstr(Sprintf("corrupt record at offset %d", header + rec)));
  EXPECT_TRUE(same(lines(0, 2), drain(*o->spool)));
}

TEST(Spool, ForeignOrNewerSegmentsAndASecondOwnerAreRefused) {
  tempDir dir;
  auto first = open(dir.path());
  ASSERT_FALSE(first->err) << first->err;
  auto second = open(dir.path());
  EXPECT_EQ(Sprintf("spool %s is in use by another process (pid %d)", dir.path(),
                    static_cast<int64_t>(::getpid())),
            second->err.Message());
  first.reset();
  {
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    ASSERT_FALSE(append(*o->spool, 0, 1));  // a segment that stays
  }
  ASSERT_EQ(1u, segments(dir.path()).size());

  const std::string seg = dir.path() + "/" + segments(dir.path()).back().first;
  {
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put('\x02');
  }
  EXPECT_EQ("spool: " + seg + " has format version 2; this build reads version 1",
            open(dir.path())->err.Message());
  {
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    f.write("not mine", 8);
  }
  EXPECT_EQ("spool: " + seg + " is not a spool segment", open(dir.path())->err.Message());

  // A lock file that is a link elsewhere is not followed (nor the file it names truncated).
  tempDir linked;
  const std::string target = linked.path() + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(0, ::symlink(target.c_str(), (linked.path() + "/LOCK").c_str()));
  EXPECT_EQ("spool: open " + linked.path() + "/LOCK: too many levels of symbolic links",
            open(linked.path())->err.Message());
  EXPECT_EQ(4u, std::filesystem::file_size(target));
}

TEST(Spool, AFullSpoolRefusesAndKeepsWhatItAcknowledged) {
  tempDir dir;
  SpoolConfig c;
  c.maxSize = 256 << 10;
  c.maxBatchBytes = 16 << 10;
  c.segmentBytes = 32 << 10;
  auto o = open(dir.path(), c);
  ASSERT_FALSE(o->err) << o->err;
  int64_t acked = 0;
  Error err;
  while (!(err = append(*o->spool, acked, 50, 50))) acked += 50;
  EXPECT_EQ(grpc::Status(grpc::Code::ResourceExhausted, "spool full"), grpc::StatusFromError(err));
  EXPECT_GT(acked, 1000);
  EXPECT_LE(Stats::load(o->stats.spoolBytes), c.maxSize);
  EXPECT_EQ(acked, Stats::load(o->stats.spoolPoints));
  // Sending frees the space again.
  EXPECT_TRUE(same(lines(0, acked), drain(*o->spool)));
  EXPECT_FALSE(append(*o->spool, acked, 50, 50));
}

// A folder on a tmpfs of 256 KiB, mounted for the test (which needs the right to mount).
class smallDisk {
 public:
  smallDisk() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") == 0; }
  ~smallDisk() {
    if (mounted_) ::umount(dir_.path().c_str());
  }
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.path() + "/spool"; }

 private:
  tempDir dir_;
  bool mounted_ = false;
};

TEST(Spool, AFailedWriteIsUnavailableAndLosesNothingAcknowledged) {
  smallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  SpoolConfig c;
  c.maxBatchBytes = 16 << 10;
  c.segmentBytes = int64_t{1} << 30;  // one segment, so the write fails and not its creation
  auto o = open(disk.path(), c);
  ASSERT_FALSE(o->err) << o->err;
  int64_t acked = 0;
  Error err;
  while (!(err = append(*o->spool, acked, 40, 40))) acked += 40;
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(err)) << err;
  EXPECT_THAT(err.Message(), HasSubstr("spool: write " + disk.path() + "/"));
  EXPECT_GT(acked, 500);
  EXPECT_EQ(acked, Stats::load(o->stats.acceptedPoints));
  o.reset();
  // Started again on the full disk: new points are refused until there is room; what it holds
  // is sent (the failed group was cut off: what was acknowledged is all there, once), and that
  // makes room.
  auto again = open(disk.path(), c);
  ASSERT_FALSE(again->err) << again->err;
  EXPECT_THAT(again->log->Lines(), Contains(HasSubstr("no space left on device")));
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(append(*again->spool, acked, 1)));
  EXPECT_TRUE(same(lines(0, acked), drain(*again->spool)));
  EXPECT_FALSE(append(*again->spool, acked, 1));
  EXPECT_TRUE(same(line(acked), drain(*again->spool)));
}

TEST(Spool, WaitReportsAFailureOfAnyGroupOfTheCall) {
  smallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  SpoolConfig c;
  c.maxBatchBytes = 16 << 10;
  c.segmentBytes = int64_t{1} << 30;
  auto o = open(disk.path(), c);
  ASSERT_FALSE(o->err) << o->err;
  // One call's records spread over many groups (a stream); a later group succeeding does not
  // hide an earlier failure from its Wait.
  Spool::Ticket t;
  Error appendErr;
  int64_t i = 0;
  for (; i < 20000 && !appendErr; i += 10) {
    appendErr = o->spool->Append(lines(i, 10), 10, t, Background());
  }
  EXPECT_FALSE(appendErr);
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(o->spool->Wait(t, Background())));
}

}  // namespace
}  // namespace quelt::delivery
