/*
 * Checks that pooled buffers come back empty, that reads and truncation work from the read
 * position, and that threads do not hold the same buffer at once. Each test hands its buffers back
 * with Reuse, so later tests may receive them again.
 */
#include "bytesbuffer/bytesbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quelt::bytesbuffer {
namespace {

TEST(Bytesbuffer, ReuseEmptiesAndKeepsStorage) {
  std::unique_ptr<Buffer> b = New();
  b->Write(std::string(1000, 'x'));
  b->WriteByte('y');
  char head[10];
  ASSERT_EQ(10u, b->Read(head));
  // 1000 + 1 bytes written and 10 read leave 991.
  EXPECT_EQ(991u, b->Len());
  const Buffer* raw = b.get();
  const size_t cap = b->Cap();
  Reuse(std::move(b));

  // This thread is the only user of the pool here, so it gets the same buffer back.
  std::unique_ptr<Buffer> again = New();
  ASSERT_EQ(raw, again.get());
  EXPECT_EQ(0u, again->Len());
  EXPECT_EQ("", again->Bytes());
  EXPECT_EQ(cap, again->Cap());
  again->Write("abc");
  EXPECT_EQ("abc", again->String());
  Reuse(std::move(again));
}

TEST(Bytesbuffer, ReadTruncate) {
  std::unique_ptr<Buffer> b = New();
  b->Write("hello world");
  char p[6];
  EXPECT_EQ(6u, b->Read(p));
  EXPECT_EQ("hello ", std::string(p, 6));
  // Counts from the read position: with 6 bytes read, the storage is cut to 9 bytes, "hello wor".
  b->Truncate(3);
  EXPECT_EQ("wor", b->Bytes());
  EXPECT_EQ(3u, b->Read(p));
  EXPECT_EQ(0u, b->Read(p));
  Reuse(std::move(b));
}

TEST(Bytesbuffer, HugeBufferIsNotKept) {
  std::unique_ptr<Buffer> b = New();
  b->Grow(kMaxPooledCapacity + 1);
  Reuse(std::move(b));
  std::unique_ptr<Buffer> next = New();
  // Compares capacities, not addresses, since the allocator may give a new buffer the freed one's
  // address.
  EXPECT_LE(next->Cap(), kMaxPooledCapacity);
  Reuse(std::move(next));
}

TEST(Bytesbuffer, ConcurrentUsersNeverShareABuffer) {
  std::vector<std::thread> threads;
  // One slot per thread, written by that thread alone, so no lock is needed; the joins come before
  // the final read.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string mine(50, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        // Two at a time, so that the second goes through the pool shared between threads.
        std::unique_ptr<Buffer> a = New();
        std::unique_ptr<Buffer> b = New();
        if (a->Len() != 0 || b->Len() != 0) ++bad[t];
        a->Write(mine);
        b->Write(mine);
        // Gives the other threads a chance to write between this thread's writes and its check.
        std::this_thread::yield();
        if (a->Bytes() != mine || b->Bytes() != mine) ++bad[t];
        Reuse(std::move(a));
        Reuse(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), bad);
}

}  // namespace
}  // namespace quelt::bytesbuffer
