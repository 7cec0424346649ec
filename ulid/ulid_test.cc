/*
 * Exercises the text, binary and database conversions, the 80-bit arithmetic and the generators,
 * with known values and round trips. A fake clock holds time still, which keeps ULIDs in one
 * millisecond and lets a test decide when a sleeping retry wakes. Scripted and failing readers
 * stand in for the random source, so that steps, overflows and read errors come at chosen points.
 * Where New has to sleep, it runs on a worker thread while the test thread advances the clock. The
 * round trip and the last test use the process-wide generator instead.
 */
#include "ulid/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/process.h"

namespace quelt::ulid {
namespace {

std::array<uint8_t, 16> fill(uint8_t b) {
  std::array<uint8_t, 16> a;
  a.fill(b);
  return a;
}

int codeOf(const quelt::Error& err) {
  auto* e = errors::As<Error>(err);
  // A result of -1 means that no ulid::Error is in the chain, which covers both success and errors
  // of other types.
  return e ? e->Code() : -1;
}

// The 80-bit entropy of a ULID.
uint80 entropyOf(const ULID& u) {
  uint80 e;
  e.SetBytes(std::span<const uint8_t, 10>(u.Data().data() + 6, 10));
  return e;
}

// b - a for entropies with a <= b that differ by less than 2^64.
uint64_t stepBetween(const uint80& a, const uint80& b) {
  // Hi may grow by one only if Lo wrapped; that is the condition under which the subtraction below
  // is the true distance. From Lo 2^64 - 1 to Lo 0 with Hi one higher, it gives 1.
  EXPECT_TRUE(b.Hi == a.Hi || (b.Hi == a.Hi + 1 && b.Lo < a.Lo)) << "step too large";
  return b.Lo - a.Lo;
}

// Yields its bytes, as much as each read asks for, then ErrEOF.
class scriptReader final : public Reader {
 public:
  explicit scriptReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The end comes as a separate read with no bytes, never together with the last ones.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Fails every read with its error and counts the reads.
class failingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    ++reads;
    return {0, err};
  }
  // Kept as a member so that a test can compare the error it gets with this one.
  const quelt::Error err = errors::New("entropy source broken");
  std::atomic<int> reads{0};
};

// Waits until a thread sleeps on clock (true) or done is set first (false), so that a worker
// that never sleeps fails the test instead of hanging it.
bool waitForSleeper(FakeClock& clock, const std::atomic<bool>& done) {
  // Measured on the real clock, because the fake one moves only when a test advances it. Reaching
  // the limit also returns false.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock.Waiters() == 0) {
    if (done.load() || std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::span<uint8_t, 10> dst10(std::array<uint8_t, 10>& a) { return std::span<uint8_t, 10>(a); }

TEST(Text, KnownForms) {
  std::array<uint8_t, 16> counting;
  for (uint8_t i = 0; i < 16; ++i) counting[i] = i;
  // In the counting case the fourth digit joins the last three bits of byte 1 (001) with the first
  // two of byte 2 (00), giving 00100, '4'. The 0xff case shows the highest valid first digit.
  const std::pair<std::array<uint8_t, 16>, std::string> cases[] = {
      {fill(0x00), "00000000000000000000000000"},
      {fill(0xff), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {counting, "00041061050R3GG28A1C60T3GF"},
      {{0x01, 0x56, 0x3d, 0xf3, 0x6a, 0xb5, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed, 0xfa, 0xce, 0xca,
        0xfe},
       "01ARYZ6TNNVTPVXVZYXQXCXJQY"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    const ULID u(bytes);
    EXPECT_EQ(text, u.String());
    EXPECT_EQ(text, u.MarshalText());

    // Decodes through both entry points, the member function in upper case and parse in lower
    // case.
    ULID upper, lower;
    EXPECT_EQ(quelt::Error(), upper.UnmarshalText(text));
    EXPECT_EQ(u, upper);
    std::string low = text;
    std::transform(low.begin(), low.end(), low.begin(), [](char c) { return std::tolower(c); });
    EXPECT_EQ(quelt::Error(), parse(low, lower));
    EXPECT_EQ(u, lower);
  }
}

TEST(Text, RoundTripOfGeneratedULIDs) {
  for (int i = 0; i < 200; ++i) {
    auto [u, err] = New();
    ASSERT_EQ(quelt::Error(), err);
    ULID back;
    ASSERT_EQ(quelt::Error(), back.UnmarshalText(u.String()));
    ASSERT_EQ(u, back) << u.String();
  }
}

TEST(Text, ParseErrors) {
  const std::string valid = "01ARYZ6TNNVTPVXVZYXQXCXJQY";
  // The entry with a zero byte is split into two literals, since digits right after \0 would be
  // read as part of the octal escape. Its length is given because construction from a bare literal
  // would stop at the zero byte.
  const std::pair<std::string, int> cases[] = {
      {"", kErrDataSize},
      {valid.substr(0, 25), kErrDataSize},
      {valid + "0", kErrDataSize},
      {"0000000000000000000000000I", kErrInvalidCharacters},
      {"0000000000000000000000000i", kErrInvalidCharacters},
      {"000000000000L0000000000000", kErrInvalidCharacters},
      {"000000000000l0000000000000", kErrInvalidCharacters},
      {"0O000000000000000000000000", kErrInvalidCharacters},
      {"0o000000000000000000000000", kErrInvalidCharacters},
      {"U0000000000000000000000000", kErrInvalidCharacters},
      {"u0000000000000000000000000", kErrInvalidCharacters},
      {"0000000000000-000000000000", kErrInvalidCharacters},
      {std::string("0000000000000\0"
                   "000000000000",
                   26),
       kErrInvalidCharacters},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", kErrOverflow},
      {"80000000000000000000000000", kErrOverflow},
      {"a0000000000000000000000000", kErrOverflow},
      // Every character is checked before the first digit's overflow.
      {"8000000000000000000000000U", kErrInvalidCharacters},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    // Starts from a non-zero value, so that a parse which cleared or partly wrote the ULID before
    // failing would show.
    ULID u(fill(0x11));
    const quelt::Error err = u.UnmarshalText(text);
    EXPECT_EQ(code, codeOf(err));
    EXPECT_EQ(ErrorOf(code).Message(), err.Message());
    EXPECT_EQ(ULID(fill(0x11)), u) << "a failed parse changed the value";
  }
}

TEST(Binary, FormsAndSizes) {
  std::array<uint8_t, 16> bytes;
  // The bytes run from 0xf0 to 0xff: all differ, so a wrong order shows, and all have the top bit
  // set, so a sign error would show too.
  for (uint8_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xf0 + i);
  const ULID u(bytes);
  const std::vector<uint8_t> all(bytes.begin(), bytes.end());
  EXPECT_EQ(all, u.Bytes());
  EXPECT_EQ(all, u.MarshalBinary());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.end()), u.Entropy());
  EXPECT_EQ(Any(quelt::Bytes{std::string(all.begin(), all.end())}), u.Value());

  ULID v;
  EXPECT_EQ(quelt::Error(), v.UnmarshalBinary(all));
  EXPECT_EQ(u, v);
  // Tries no bytes and one byte either side of the right size; v must keep the value it got from
  // the successful call above.
  for (size_t size : {0, 15, 17}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size, 0x22);
    EXPECT_EQ(kErrDataSize, codeOf(v.UnmarshalBinary(data)));
    EXPECT_EQ(u, v);
  }
}

TEST(Scan, Cases) {
  const ULID start(fill(0x11));
  const ULID other(fill(0x05));
  const std::string otherBytes(16, '\x05');
  struct Case {
    std::string name;
    Any value;
    int code;  // -1: no error
    ULID want;
  };
  // The same ULID is given once as bytes and once as text, and both must decode to other. The
  // failing cases and null must leave start in place.
  const Case cases[] = {
      {"null", Any(), -1, start},
      {"16 bytes", Any(quelt::Bytes{otherBytes}), -1, other},
      {"15 bytes", Any(quelt::Bytes{std::string(15, '\x05')}), kErrDataSize, start},
      {"text", Any(other.String()), -1, other},
      {"bad text", Any("0000000000000000000000000I"), kErrInvalidCharacters, start},
      {"int", Any(Int(42)), kErrScanValue, start},
      {"int64", Any(int64_t{42}), kErrScanValue, start},
      {"float", Any(1.5), kErrScanValue, start},
      {"bool", Any(true), kErrScanValue, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ULID u = start;
    EXPECT_EQ(c.code, codeOf(u.Scan(c.value)));
    EXPECT_EQ(c.want, u);
  }
}

TEST(Error, MessagesAndMatching) {
  // Codes 7 and -1 have no text of their own and reach the default branch, which prints the
  // number.
  const std::pair<int, std::string> cases[] = {
      {0, "bad data size when unmarshaling"},
      {1, "bad data characters when unmarshaling"},
      {2, "overflow when unmarshaling"},
      {3, "monotonic entropy overflow"},
      {4, "source value must be a string or byte slice"},
      {7, "unknown error code [7]"},
      {-1, "unknown error code [-1]"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(text, ErrorOf(code).Message());
  }
  const quelt::Error wrapped = Errorf("reading id: %w", ErrorOf(kErrOverflow));
  EXPECT_EQ("reading id: overflow when unmarshaling", wrapped.Message());
  EXPECT_EQ(kErrOverflow, codeOf(wrapped));
  // The target is a newly made error, so the match rests on the code and not on the identity of
  // the object.
  EXPECT_TRUE(errors::Is(wrapped, ErrorOf(kErrOverflow)));
  EXPECT_FALSE(errors::Is(wrapped, ErrorOf(kErrDataSize)));
  EXPECT_EQ("ulid.Error", ErrorOf(0).Impl()->TypeName());
}

TEST(Time, OfTimePartAndTimestamp) {
  std::array<uint8_t, 16> bytes{};
  bytes[4] = 0x05;
  bytes[5] = 0xdc;  // 1500 ms
  // Sets an entropy byte, which must not affect the time.
  bytes[15] = 0xff;
  const quelt::Time t = ULID(bytes).Time();
  EXPECT_EQ(quelt::Time::Unix(1, 500000000), t);
  EXPECT_EQ(LocalZoneAt(1), &t.ZoneOf());

  EXPECT_EQ(1500u, timestamp(t));
  // The part below a millisecond is cut off, not rounded: 999999999 ns counts as 999 ms, and
  // 999999 ns below as 0.
  EXPECT_EQ(1999u, timestamp(quelt::Time::Unix(1, 999999999)));
  EXPECT_EQ(0u, timestamp(quelt::Time::Unix(0, 999999)));
}

TEST(Uint80, BytesAndAdd) {
  // All ten bytes differ, so a swapped byte or a wrong split between Hi and Lo would show.
  std::array<uint8_t, 10> b = {0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint80 v;
  EXPECT_TRUE(v.IsZero());
  v.SetBytes(b);
  EXPECT_EQ(0x1234, v.Hi);
  EXPECT_EQ(0x0102030405060708u, v.Lo);
  std::array<uint8_t, 10> out{};
  v.AppendTo(out);
  EXPECT_EQ(b, out);

  struct Case {
    uint80 start;
    uint64_t add;
    uint80 want;
    bool overflow;
  };
  constexpr uint64_t kMax64 = ~uint64_t{0};
  // Covers no carry, a carry into Hi, the largest value reached without wrapping, and wrapping. In
  // the last case 2^64 - 2 plus 2^32 - 1 leaves 2^32 - 3 in Lo, 0xfffffffd, and the carry turns Hi
  // from 0xffff to 0.
  const Case cases[] = {
      {{0, 1}, 5, {0, 6}, false},
      {{0, kMax64}, 1, {1, 0}, false},
      {{7, kMax64 - 1}, 3, {8, 1}, false},
      {{0xffff, kMax64 - 4}, 4, {0xffff, kMax64}, false},
      {{0xffff, kMax64}, 1, {0, 0}, true},
      {{0xffff, kMax64 - 1}, 0xffffffff, {0, 0xfffffffd}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d/%d + %d", c.start.Hi, c.start.Lo, c.add));
    uint80 x = c.start;
    EXPECT_EQ(c.overflow, x.Add(c.add));
    EXPECT_EQ(c.want, x);
  }
}

TEST(Generator, SameMillisecondStepsUp) {
  FakeClock clock;
  // The fixed seed makes the run repeatable, and the clock stands still until Advance, so the loop
  // stays in one millisecond.
  Generator gen(clock, std::make_unique<monotonicEntropy>(uint64_t{12345}));
  auto [prev, err] = gen.New();
  ASSERT_EQ(quelt::Error(), err);
  EXPECT_EQ(timestamp(clock.Now()), timestamp(prev.Time()));
  for (int i = 0; i < 1000; ++i) {
    auto [next, err] = gen.New();
    ASSERT_EQ(quelt::Error(), err);
    // The first six bytes are the time part; equal ones mean that only the entropy can order the
    // two ULIDs.
    ASSERT_TRUE(std::equal(prev.Data().begin(), prev.Data().begin() + 6, next.Data().begin()));
    const uint64_t step = stepBetween(entropyOf(prev), entropyOf(next));
    ASSERT_GE(step, 1u);
    ASSERT_LE(step, 0xffffffffu);
    prev = next;
  }
  // A new millisecond draws fresh entropy and sorts after everything before it.
  clock.Advance(kMillisecond);
  auto [later, err2] = gen.New();
  ASSERT_EQ(quelt::Error(), err2);
  EXPECT_EQ(timestamp(prev.Time()) + 1, timestamp(later.Time()));
  // The time bytes come first in the comparison, so the order holds whatever the fresh entropy is.
  EXPECT_LT(prev, later);
}

TEST(Generator, ThreadsInOneMillisecondGetOneStrictChain) {
  FakeClock clock;
  Generator gen(clock, std::make_unique<monotonicEntropy>(uint64_t{99}));
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start; each thread then appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<ULID>> made(kThreads);
  std::vector<Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [u, err] = gen.New();
        // Leaves the thread's list short, which the size check after the joins reports.
        if (err) return;
        made[t].push_back(u);
      }
    });
  }
  for (auto& t : threads) t.Join();

  std::vector<ULID> all;
  for (const auto& mine : made) {
    ASSERT_EQ(size_t{kEach}, mine.size());
    // Each thread must see its own ULIDs in ascending order. Equal neighbours would pass here but
    // fail the step check below.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  const uint64_t ms = timestamp(clock.Now());
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(ms, timestamp(all[i].Time()));
    if (i == 0) continue;
    // Sorted, every neighbour is one step up: the ULIDs form the single chain that one mutex
    // gives, with no duplicates.
    const uint64_t step = stepBetween(entropyOf(all[i - 1]), entropyOf(all[i]));
    ASSERT_GE(step, 1u) << i;
    ASSERT_LE(step, 0xffffffffu) << i;
  }
}

TEST(MonotonicEntropy, ReaderStepsSkipZeroAndMaximum) {
  std::string script(9, '\0');
  script += '\x01';                        // first entropy: 1
  script += std::string(4, '\0');          // step 0: skipped
  script += std::string(4, '\xff');        // step 2^32 - 1: skipped
  script += std::string("\x05\0\0\0", 4);  // 5, little-endian: entropy + 6
  // The 22 bytes are buffered by the first read, and the later steps are served from the buffer.
  monotonicEntropy e(std::make_shared<scriptReader>(script));
  std::array<uint8_t, 10> dst{};
  ASSERT_EQ(quelt::Error(), e.MonotonicRead(42, dst10(dst)));
  EXPECT_EQ(1, dst[9]);
  // Both rejected groups are consumed within this one call; the accepted 5 becomes a step of 6,
  // and 1 + 6 is 7.
  ASSERT_EQ(quelt::Error(), e.MonotonicRead(42, dst10(dst)));
  const std::array<uint8_t, 10> seven = {0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(seven, dst);
  // The source is used up: the next step fails with the source's end.
  EXPECT_EQ(ErrEOF(), e.MonotonicRead(42, dst10(dst)));

  // Three of the ten bytes arrive before the end, so the error is ErrUnexpectedEOF, unlike the
  // ErrEOF above where nothing was read.
  monotonicEntropy shortSource(std::make_shared<scriptReader>("abc"));
  EXPECT_EQ(ErrUnexpectedEOF(), shortSource.MonotonicRead(1, dst10(dst)));
}

TEST(MonotonicEntropy, OverflowWrapsAndFails) {
  // The first ten bytes give the largest entropy, 2^80 - 1; the next four read as 1, which random
  // turns into a step of 2.
  const std::string script = std::string(10, '\xff') + std::string("\x01\0\0\0", 4);
  monotonicEntropy e(std::make_shared<scriptReader>(script));
  std::array<uint8_t, 10> dst{};
  ASSERT_EQ(quelt::Error(), e.MonotonicRead(7, dst10(dst)));
  const quelt::Error err = e.MonotonicRead(7, dst10(dst));
  EXPECT_EQ(kErrMonotonicOverflow, codeOf(err));
  // 2^80 - 1 + 2 wrapped, and written all the same.
  const std::array<uint8_t, 10> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(one, dst);
}

TEST(Generator, OverflowFailsTheAttemptAndNewRetriesInTheNextMillisecond) {
  // The length is explicit because the text starts with zero bytes.
  const std::string fresh = std::string("\0\0\0\0\0\0\0\0\0\x2a", 10);
  const std::string script = std::string(10, '\xff') + std::string("\x01\0\0\0", 4) + fresh;
  {
    FakeClock clock;
    Generator gen(clock,
                  std::make_unique<monotonicEntropy>(std::make_shared<scriptReader>(script)));
    auto [first, err] = gen.generateULID();
    ASSERT_EQ(quelt::Error(), err);
    // A single attempt, without the retry of New, shows the overflow itself and that the wrapped
    // entropy is not handed out in a ULID.
    auto [failed, err2] = gen.generateULID();
    EXPECT_EQ(kErrMonotonicOverflow, codeOf(err2));
    EXPECT_EQ(ULID(), failed);
  }

  FakeClock clock;
  Generator gen(clock, std::make_unique<monotonicEntropy>(std::make_shared<scriptReader>(script)));
  auto [first, err] = gen.generateULID();
  ASSERT_EQ(quelt::Error(), err);
  EXPECT_EQ(std::vector<uint8_t>(10, 0xff), first.Entropy());

  Result<ULID> next;
  std::atomic<bool> done{false};
  // New blocks in the fake clock's Sleep until the clock is advanced, so it needs a thread of its
  // own. The test reads next only after Join.
  Thread worker([&] {
    next = gen.New();
    done = true;
  });
  // The clock must not move before the worker sleeps, or the advance would come too early to wake
  // it.
  const bool slept = waitForSleeper(clock, done);  // the overflowed attempt sleeps
  clock.Advance(kMillisecond);
  worker.Join();
  // Asserted only after Join, because a failed ASSERT leaves the function and the worker uses its
  // local variables.
  ASSERT_TRUE(slept);
  ASSERT_EQ(quelt::Error(), next.err);
  EXPECT_EQ(timestamp(first.Time()) + 1, timestamp(next.value.Time()));
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin(), fresh.end()), next.value.Entropy());
  EXPECT_LT(first, next.value);
}

TEST(Generator, NewGivesUpAfter101Attempts) {
  FakeClock clock;
  auto source = std::make_shared<failingReader>();
  Generator gen(clock, std::make_unique<monotonicEntropy>(source));
  Result<ULID> result;
  std::atomic<bool> done{false};
  Thread worker([&] {
    result = gen.New();
    done = true;
  });
  int sleeps = 0;
  // Each turn lets one sleep of New finish; the loop ends when the worker sets done.
  while (waitForSleeper(clock, done)) {
    ++sleeps;
    clock.Advance(kMillisecond);
  }
  worker.Join();
  // The first attempt has no sleep before it, so 101 attempts are separated by 100 sleeps.
  EXPECT_EQ(100, sleeps);
  EXPECT_EQ(source->err, result.err);
  EXPECT_EQ(ULID(), result.value);
  // One source read per attempt: the entropy stays zero, so each attempt asks for fresh bytes, and
  // an error without bytes passes through the buffer without being stored.
  EXPECT_EQ(101, source->reads.load());
}

TEST(New, ProcessGeneratorIncreases) {
  const uint64_t before = timestamp(quelt::Time::Now());
  auto [prev, err] = New();
  ASSERT_EQ(quelt::Error(), err);
  for (int i = 0; i < 1000; ++i) {
    auto [next, err] = New();
    ASSERT_EQ(quelt::Error(), err);
    // The 1000 calls may share a millisecond or cross into a new one, and the order must be strict
    // in both cases.
    ASSERT_LT(prev, next);
    prev = next;
  }
  const uint64_t after = timestamp(quelt::Time::Now());
  // The last ULID must carry a time between the two clock readings taken around the loop.
  EXPECT_LE(before, timestamp(prev.Time()));
  EXPECT_GE(after, timestamp(prev.Time()));
}

}  // namespace
}  // namespace quelt::ulid
