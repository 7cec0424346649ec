/*
 * Checks that reads of several sizes, and repeated ones, all report the end.
 */
#include "iotools/eofreader.h"

#include <gtest/gtest.h>

namespace quelt::iotools {
namespace {

TEST(EOFReader, EveryReadIsTheEnd) {
  eofreader r;
  char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // The empty span matters: the end is reported even when no bytes were requested.
  for (std::span<char> s : {std::span<char>(buf), std::span<char>(buf, 1), std::span<char>()}) {
    auto [n, err] = r.Read(s);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err, ErrEOF());
  }
  // The filler shows that nothing was written.
  EXPECT_EQ(std::string_view(buf, 8), "xxxxxxxx");
  for (int i = 0; i < 2; i++) {
    auto [b, err] = r.ReadByte();
    EXPECT_EQ(b, 0);
    EXPECT_EQ(err, ErrEOF());
  }
}

}  // namespace
}  // namespace quelt::iotools
