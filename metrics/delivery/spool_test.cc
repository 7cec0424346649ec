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
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/recorder.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"

namespace quelt::delivery {
namespace {

using ::testing::AllOf;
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

// The kind of the refusal err; kConversion, never the spool's, when err is none or another error.
metrics::Refused kindOf(const Error& err) {
  const metrics::RefusalError* r = metrics::RefusalOf(err);
  return r ? r->Kind() : metrics::Refused::kConversion;
}

// The quarantine files of dir, sorted.
std::vector<std::string> quarantines(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".corrupt") out.push_back(e.path().string());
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

std::unique_ptr<opened> open(const std::string& dir, SpoolConfig c = {}, bool logged = true) {
  auto o = std::make_unique<opened>();
  if (!logged) o->log = nullptr;
  c.dir = dir;
  // Unless the test says otherwise, batches of what there is, at once.
  if (c.flushInterval == SpoolConfig().flushInterval) c.flushInterval = Duration();
  if (c.maxBatchBytes == SpoolConfig().maxBatchBytes) c.maxBatchBytes = 64 << 10;
  auto [s, err] = Spool::Open(c, o->stats, logged ? o->log : nullptr);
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

// A torn record is only possible at the end of the newest segment: a bad record there with no
// intact record after it is cut off.
TEST(Spool, ATornTailOfTheNewestSegmentIsCut) {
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
      {"last length past the end",
       [&](std::fstream& f) {
         f.seekp(header + 2 * rec + 3);
         f.put('\x40');
       },
       lines(0, 4), header + 2 * rec, Sprintf("cut %d bytes at offset", rec)},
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
    EXPECT_THAT(logged[0], HasSubstr("(a torn record)"));
    EXPECT_EQ(tc.size, static_cast<int64_t>(std::filesystem::file_size(seg)));
    EXPECT_TRUE(quarantines(dir.path()).empty());
    EXPECT_EQ(static_cast<int64_t>(tc.sent.size() / lines(0, 1).size()),
              Stats::load(o->stats.replayedPoints));
    EXPECT_TRUE(same(tc.sent, drain(*o->spool)));
  }
}

// Three segments of three records of 2 points each, as the spool wrote them: record k (0-8) holds
// the points 2k and 2k+1, segment s the records 3s to 3s+2.
struct threeSegments {
  tempDir dir;
  std::vector<std::string> paths;             // of the segments
  std::vector<std::vector<int64_t>> offsets;  // of each segment's records

  threeSegments() {
    SpoolConfig c;
    c.segmentBytes = 16 + 3 * (12 + static_cast<int64_t>(lines(16, 2).size()));  // the largest
    {
      auto o = open(dir.path(), c);
      EXPECT_FALSE(o->err) << o->err;
      for (int64_t k = 0; k < 9; ++k) EXPECT_FALSE(append(*o->spool, 2 * k, 2, 2));
    }
    for (const auto& [name, size] : segments(dir.path())) {
      paths.push_back(dir.path() + "/" + name);
      const std::string b = fileText(paths.back());
      offsets.emplace_back();
      for (size_t off = 16; off < b.size(); off += 12 + getU32(b.data() + off)) {
        offsets.back().push_back(static_cast<int64_t>(off));
      }
    }
    EXPECT_EQ(3u, paths.size());
    for (const auto& o : offsets) EXPECT_EQ(3u, o.size());
  }

  static uint32_t getU32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
  }
  // The bytes of the file at path.
  static std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Flips the bits x of the byte at of record r of segment seg.
  void flip(int seg, int r, int64_t at, char x) const {
    std::fstream f(paths[seg], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offsets[seg][r] + at);
    const char c = static_cast<char>(f.get());
    f.seekp(offsets[seg][r] + at);
    f.put(static_cast<char>(c ^ x));
  }
  // What the spool sends when record r of segment seg is lost: the segments in order, the
  // damaged one up to that record, then the intact records that followed it.
  std::string sentWithout(int seg, int r) const {
    std::string out, after;
    for (int s = 0; s < 3; ++s) {
      for (int i = 0; i < 3; ++i) {
        const int64_t k = 3 * s + i;
        if (s != seg || i < r) out += lines(2 * k, 2);
        if (s == seg && i > r) after += lines(2 * k, 2);
      }
    }
    return out + after;
  }
  // The sizes of the segment files, the spool's bytes.
  int64_t segmentBytes() const {
    int64_t n = 0;
    for (const auto& [name, size] : segments(dir.path())) n += size;
    return n;
  }
};

// A record that fails its checks anywhere but at the tail of the newest segment is corruption: the
// rest of its segment is moved aside, kept, and the intact records in it sent; one flipped byte
// costs one record.
TEST(Spool, CorruptionIsQuarantinedAndTheIntactRecordsAfterItSent) {
  struct Case {
    std::string name;
    int seg, rec;  // the record damaged
    int64_t at;    // its byte flipped (0-3 length, 4-7 point count, 8-11 checksum)
    char x;        // the bits flipped
    std::string why;
  } cases[] = {
      {"a corrupt length in a sealed segment", 1, 1, 3, '\x40',
       "its length runs past the end of the segment"},
      {"a corrupt checksum in a sealed segment", 1, 1, 8, '\x01', "the checksum does not match"},
      {"a flipped count in a sealed segment", 1, 1, 4, '\x01', "the checksum does not match"},
      {"a count of 0 in a sealed segment", 1, 1, 4, '\x02', "a length or point count of 0"},
      {"a flipped line in a sealed segment", 1, 1, 20, '\x01', "the checksum does not match"},
      {"the last record of a sealed segment", 0, 2, 8, '\x01', "the checksum does not match"},
      {"the first record of a sealed segment", 1, 0, 1, '\x01',
       "its length runs past the end of the segment"},
      {"a corrupt length in the newest segment's middle", 2, 1, 3, '\x40',
       "its length runs past the end of the segment"},
      {"a corrupt checksum in the newest segment's middle", 2, 1, 8, '\x01',
       "the checksum does not match"},
      {"a flipped count in the newest segment's middle", 2, 1, 4, '\x01',
       "the checksum does not match"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    threeSegments spool;
    ASSERT_EQ(3u, spool.paths.size());
    spool.flip(tc.seg, tc.rec, tc.at, tc.x);
    const std::string seg = spool.paths[tc.seg];
    const int64_t off = spool.offsets[tc.seg][tc.rec];
    const std::string rest = threeSegments::fileText(seg).substr(static_cast<size_t>(off));
    const int64_t intact = 2 - tc.rec;
    {
      auto o = open(spool.dir.path());
      ASSERT_FALSE(o->err) << o->err;
      EXPECT_THAT(o->log->Lines(),
                  Contains(AllOf(
                      HasSubstr(Sprintf("%s: corrupt record at offset %d (%s)", seg, off, tc.why)),
                      HasSubstr(Sprintf("(%d bytes) is moved to %s.corrupt, and the %d "
                                        "intact records found in it (%d points) are sent",
                                        rest.size(), seg, intact, 2 * intact)))));
      // The intact prefix stays as the segment; the rest is kept as it was.
      EXPECT_EQ(off, static_cast<int64_t>(std::filesystem::file_size(seg)));
      EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(seg + ".corrupt"));
      EXPECT_TRUE(same(rest, threeSegments::fileText(seg + ".corrupt")));
      EXPECT_EQ(16, Stats::load(o->stats.replayedPoints));
      EXPECT_EQ(16, Stats::load(o->stats.spoolPoints));
      EXPECT_EQ(spool.segmentBytes(), Stats::load(o->stats.spoolBytes)) << "no quarantine in it";
      EXPECT_TRUE(same(spool.sentWithout(tc.seg, tc.rec), drain(*o->spool)));
      EXPECT_EQ(0, Stats::load(o->stats.spoolPoints));
      EXPECT_EQ(spool.segmentBytes(), Stats::load(o->stats.spoolBytes));
    }
    // Sent once: at the next start the quarantine file is only named, and kept.
    auto again = open(spool.dir.path());
    ASSERT_FALSE(again->err) << again->err;
    EXPECT_THAT(again->log->Lines(),
                ElementsAre(HasSubstr(Sprintf("%s.corrupt holds corrupt bytes moved aside at an "
                                              "earlier start; it is kept until removed",
                                              std::filesystem::path(seg).filename().string()))));
    EXPECT_EQ(0, Stats::load(again->stats.replayedPoints));
    EXPECT_TRUE(same("", drain(*again->spool)));
    again.reset();
    EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(seg + ".corrupt"));
  }
}

// A synced record that the disk changed before the sender read it: its bytes and the rest of the
// segment are kept aside, the intact records after it sent, and the counts stay exact.
TEST(Spool, ARecordFoundCorruptWhenSentIsKeptAsideAndTheRestSent) {
  struct Case {
    std::string name;
    int64_t at;
    char x;
    std::string why;
  } cases[] = {
      {"a corrupt checksum", 8, '\x01', "the checksum does not match"},
      {"a corrupt length", 3, '\x40', "its length runs past the end of the segment"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tempDir dir;
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    for (int64_t k = 0; k < 3; ++k) ASSERT_FALSE(append(*o->spool, 2 * k, 2, 2));
    const std::string seg = dir.path() + "/" + segments(dir.path()).back().first;
    const int64_t off = 16 + 12 + static_cast<int64_t>(lines(0, 2).size());
    const std::string rest = [&] {
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(off + tc.at);
      const char c = static_cast<char>(f.get());
      f.seekp(off + tc.at);
      f.put(static_cast<char>(c ^ tc.x));
      f.close();
      return threeSegments::fileText(seg).substr(static_cast<size_t>(off));
    }();
    EXPECT_TRUE(same(lines(0, 2) + lines(4, 2), drain(*o->spool)));
    EXPECT_THAT(o->log->Lines(),
                ElementsAre(HasSubstr(Sprintf(
                    "%s: corrupt record at offset %d (%s); the rest of the segment (%d bytes) is "
                    "copied to %s.corrupt, and reading goes on at offset %d (1 intact records "
                    "found after it)",
                    seg, off, tc.why, rest.size(), seg, off + 12 + lines(2, 2).size()))));
    EXPECT_TRUE(same(rest, threeSegments::fileText(seg + ".corrupt")));
    EXPECT_EQ(0, Stats::load(o->stats.spoolPoints));
    ASSERT_FALSE(append(*o->spool, 6, 2, 2));
    EXPECT_EQ(2, Stats::load(o->stats.spoolPoints));
    EXPECT_TRUE(same(lines(6, 2), drain(*o->spool)));
    EXPECT_EQ(0, Stats::load(o->stats.spoolPoints));
    o.reset();
    EXPECT_THAT(quarantines(dir.path()), ElementsAre(seg + ".corrupt"));
  }
}

// A start that stopped while it quarantined (the quarantine file written, the segment not yet
// cut) is taken up again by the next, which loses nothing and sends nothing twice; a quarantine
// file of an earlier corruption of the same segment is kept beside the new one.
TEST(Spool, AQuarantineCutShortByACrashIsTakenUpAgain) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier quarantine of the segment" : "the same quarantine");
    threeSegments spool;
    ASSERT_EQ(3u, spool.paths.size());
    spool.flip(1, 1, 8, '\x01');
    const std::string seg = spool.paths[1];
    const std::string rest =
        threeSegments::fileText(seg).substr(static_cast<size_t>(spool.offsets[1][1]));
    std::ofstream(seg + ".corrupt", std::ios::binary) << (earlier ? "older bytes" : rest);
    std::ofstream(seg + ".corrupt.tmp", std::ios::binary) << rest.substr(0, 5);
    auto o = open(spool.dir.path());
    ASSERT_FALSE(o->err) << o->err;
    EXPECT_TRUE(same(spool.sentWithout(1, 1), drain(*o->spool)));
    if (earlier) {
      EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(seg + ".2.corrupt", seg + ".corrupt"));
      EXPECT_EQ("older bytes", threeSegments::fileText(seg + ".corrupt"));
      EXPECT_TRUE(same(rest, threeSegments::fileText(seg + ".2.corrupt")));
    } else {
      EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(seg + ".corrupt"));
      EXPECT_TRUE(same(rest, threeSegments::fileText(seg + ".corrupt")));
    }
  }
}

// A start that stopped after it copied the intact records out but before it cut the segment:
// the next quarantines the same bytes again (into the same file) and sends those records twice,
// losing none.
TEST(Spool, AStartStoppedBeforeTheCutSendsTwiceAndLosesNothing) {
  threeSegments spool;
  ASSERT_EQ(3u, spool.paths.size());
  spool.flip(1, 1, 8, '\x01');
  const std::string seg = spool.paths[1];
  const std::string whole = threeSegments::fileText(seg);
  {
    auto o = open(spool.dir.path());
    ASSERT_FALSE(o->err) << o->err;
  }
  std::ofstream(seg, std::ios::binary | std::ios::trunc) << whole;  // as before the cut
  auto o = open(spool.dir.path());
  ASSERT_FALSE(o->err) << o->err;
  EXPECT_EQ(18, Stats::load(o->stats.replayedPoints));
  EXPECT_TRUE(same(spool.sentWithout(1, 1) + lines(10, 2), drain(*o->spool)));
  EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(seg + ".corrupt"));
}

// The spool may be given no logger: what it would log is dropped, and nothing else changes.
TEST(Spool, WithoutALoggerCorruptionAndTornTailsAreHandledAlike) {
  threeSegments spool;
  ASSERT_EQ(3u, spool.paths.size());
  spool.flip(1, 1, 8, '\x01');
  std::ofstream(spool.paths[2], std::ios::binary | std::ios::app) << "torn";
  for (int start = 0; start < 2; ++start) {
    auto o = open(spool.dir.path(), {}, false);
    ASSERT_FALSE(o->err) << o->err;
    EXPECT_TRUE(same(start == 0 ? spool.sentWithout(1, 1) : "", drain(*o->spool)));
    EXPECT_THAT(quarantines(spool.dir.path()), ElementsAre(spool.paths[1] + ".corrupt"));
  }
}

// Segment numbers are printed as signed 64-bit numbers: a folder whose next segment would be
// numbered past the largest is refused at the start, and a spool that reaches it refuses appends.
TEST(Spool, SegmentNumbersCannotWrap) {
  tempDir dir;
  {
    auto o = open(dir.path());
    ASSERT_FALSE(o->err) << o->err;
    ASSERT_FALSE(append(*o->spool, 0, 1));
  }
  ASSERT_EQ(1u, segments(dir.path()).size());
  std::string seg = dir.path() + "/" + segments(dir.path())[0].first;
  auto renameTo = [&](const std::string& name) {
    const std::string to = dir.path() + "/" + name;
    ASSERT_EQ(0, ::rename(seg.c_str(), to.c_str()));
    seg = to;
  };
  renameTo("09223372036854775807.seg");
  EXPECT_EQ(Sprintf("spool %s: no segment can follow 09223372036854775807.seg, the largest "
                    "segment number; renumber the folder's segments from 1, keeping their "
                    "order, to start",
                    dir.path()),
            open(dir.path())->err.Message());
  for (const char* beyond : {"09223372036854775808.seg", "99999999999999999999.seg"}) {
    renameTo(beyond);
    EXPECT_EQ(Sprintf("spool %s: %s is numbered beyond the largest segment number "
                      "(9223372036854775807)",
                      dir.path(), beyond),
              open(dir.path())->err.Message());
  }
  // One number left: the segment appends go to takes it, and none can follow.
  renameTo("09223372036854775806.seg");
  SpoolConfig c;
  c.segmentBytes = 64;  // a segment a group
  auto o = open(dir.path(), c);
  ASSERT_FALSE(o->err) << o->err;
  ASSERT_FALSE(append(*o->spool, 1, 1));
  const Error err = append(*o->spool, 2, 1);
  EXPECT_EQ(metrics::Refused::kSpoolIO, kindOf(err)) << err;
  EXPECT_EQ(Sprintf("spool: no segment can follow %s/09223372036854775807.seg, the largest segment "
                    "number",
                    dir.path()),
            err.Message());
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
  EXPECT_EQ(metrics::Refused::kSpoolFull, kindOf(err)) << err;
  EXPECT_EQ("spool full", err.Message());
  EXPECT_TRUE(IsSpoolRefusal(err));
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
  EXPECT_EQ(metrics::Refused::kSpoolIO, kindOf(err)) << err;
  EXPECT_TRUE(IsSpoolRefusal(err));
  EXPECT_THAT(err.Message(), HasSubstr("spool: write " + disk.path() + "/"));
  EXPECT_GT(acked, 500);
  EXPECT_EQ(acked, Stats::load(o->stats.acceptedPoints));
  EXPECT_EQ(40, Stats::load(o->stats.refusedSpool)) << "the failed group, never to be sent";
  o.reset();
  // Started again on the full disk: new points are refused until there is room; what it holds
  // is sent (the failed group was cut off: what was acknowledged is all there, once), and that
  // makes room.
  auto again = open(disk.path(), c);
  ASSERT_FALSE(again->err) << again->err;
  EXPECT_THAT(again->log->Lines(), Contains(HasSubstr("no space left on device")));
  EXPECT_EQ(metrics::Refused::kSpoolIO, kindOf(append(*again->spool, acked, 1)));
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
  EXPECT_EQ(metrics::Refused::kSpoolIO, kindOf(o->spool->Wait(t, Background())));
}

}  // namespace
}  // namespace quelt::delivery
