/*
 * Checks a pooled string builder from its users' side: taking the text empties it, a returned
 * builder comes back empty with less capacity than the text it last held, and builders held by
 * several threads at once do not mix their contents.
 */
#include "stringsbuilder/stringsbuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quelt::stringsbuilder {
namespace {

TEST(Stringsbuilder, StringHandsTheTextOverAndReuseDropsStorage) {
  std::unique_ptr<Builder> b = New();
  b->WriteString(std::string(500, 'x'));
  b->WriteByte('!');
  EXPECT_EQ(501u, b->Len());
  std::string text = b->String();
  EXPECT_EQ(std::string(500, 'x') + "!", text);
  EXPECT_EQ(0u, b->Len());

  b->WriteString(std::string(500, 'y'));
  // Keeps the address across the move into Reuse, to show that New hands the same object out
  // again.
  const Builder* raw = b.get();
  Reuse(std::move(b));
  std::unique_ptr<Builder> again = New();
  ASSERT_EQ(raw, again.get());  // the only user of the pool here
  EXPECT_EQ(0u, again->Len());
  EXPECT_LT(again->Cap(), 500u);
  Reuse(std::move(again));
}

TEST(Stringsbuilder, ConcurrentUsersNeverShareABuilder) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string mine(40, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        // Two at a time, so that the second goes through the pool shared between threads.
        std::unique_ptr<Builder> a = New();
        std::unique_ptr<Builder> b = New();
        if (a->Len() != 0 || b->Len() != 0) ++bad[t];
        a->WriteString(mine);
        b->WriteString(mine);
        // Gives other threads a chance to run while both builders hold text.
        std::this_thread::yield();
        if (a->String() != mine || b->String() != mine) ++bad[t];
        Reuse(std::move(a));
        Reuse(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), bad);
}

}  // namespace
}  // namespace quelt::stringsbuilder
