#include "platform/base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt {
namespace {

TEST(RWMutex, WritersExcludeEveryoneReadersShare) {
  RWMutex m;
  int value = 0;  // written only under the exclusive side
  std::atomic<int> readersInside{0};
  std::atomic<int> maxReadersInside{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<RWMutex> lock(m);
        if (readersInside.load() != 0) torn = true;
        int v = value;
        value = v + 1;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock<RWMutex> lock(m);
        int inside = ++readersInside;
        int seen = maxReadersInside.load();
        while (inside > seen && !maxReadersInside.compare_exchange_weak(seen, inside)) {
        }
        int before = value;
        std::this_thread::yield();
        if (value != before) torn = true;
        --readersInside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(4000, value);

  // Two readers at once are allowed.
  std::shared_lock<RWMutex> first(m);
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
  EXPECT_FALSE(m.try_lock());
}

// A reader holds the lock, a writer waits; a reader that comes after the writer must wait behind
// it.
TEST(RWMutex, LaterReaderWaitsBehindWaitingWriter) {
  RWMutex m;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> g(orderMu);
    order.push_back(who);
  };

  m.lock_shared();
  std::thread writer([&] {
    std::unique_lock<RWMutex> lock(m);
    record("writer");
  });
  // try_lock_shared fails under a reader only once the writer waits.
  while (m.try_lock_shared()) {
    m.unlock_shared();
    std::this_thread::yield();
  }
  std::thread reader([&] {
    std::shared_lock<RWMutex> lock(m);
    record("reader");
  });
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ((std::vector<std::string>{"writer", "reader"}), order);
}

// Readers keep the lock held without a gap between them; writers still get in, every time.
TEST(RWMutex, WriterGetsInUnderSteadyReaderTraffic) {
  RWMutex m;
  std::atomic<bool> stop{false};
  std::atomic<long> readerRounds{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<RWMutex> lock(m);
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        ++readerRounds;
      }
    });
  }
  while (readerRounds.load() < 8) std::this_thread::yield();
  int writes = 0;
  for (int i = 0; i < 50; ++i) {
    std::unique_lock<RWMutex> lock(m);
    ++writes;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(50, writes);
}

}  // namespace
}  // namespace quelt
