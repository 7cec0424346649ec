/*
 * Checks the terminal queries against a pseudo-terminal, a pipe and an invalid descriptor, and the
 * wrapping against a table of inputs, widths and expected outputs. The first test sets the window
 * size itself, so its result does not depend on where the tests run.
 */
#include "platform/term/term.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace quelt::term {
namespace {

TEST(Terminal, IsTerminalAndWidth) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 57;
  int master = -1, slave = -1;
  // openpty gives the new pair this window size, so Width has a known 57 to read back. The pipe
  // below stands for a valid descriptor that is no terminal.
  ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, &ws));
  int p[2];
  ASSERT_EQ(0, ::pipe(p));

  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_EQ(57, Width(slave));
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_EQ(0, Width(p[0]));
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(0, Width(-1));

  for (int fd : {master, slave, p[0], p[1]}) ::close(fd);
}

TEST(WrapString, Table) {
  // Twelve characters, more than the width of 5 it is used with.
  const std::string long12 = "abcdefghijkl";
  struct testCase {
    std::string name;
    std::string in;
    size_t width;
    std::string out;
  } cases[] = {
      {"fits", "one two", 7, "one two"},
      {"breaks before the word that does not fit", "one two three", 7, "one two\nthree"},
      {"the white space at a break is dropped", "one \t  two", 5, "one\ntwo"},
      {"line breaks stay", "a\nb c\n\nd", 10, "a\nb c\n\nd"},
      {"a word longer than the width stands alone", "a " + long12 + " b", 5,
       "a\n" + long12 + "\nb"},
      {"a long word at the start is not split", long12, 5, long12},
      {"characters, not bytes", "\u00e9\u00e9\u00e9 \u00e9\u00e9", 6,
       "\u00e9\u00e9\u00e9 \u00e9\u00e9"},
      {"characters, not bytes, when breaking", "\u00e9\u00e9\u00e9 \u00e9\u00e9", 5,
       "\u00e9\u00e9\u00e9\n\u00e9\u00e9"},
      {"no break at a no-break space", "one\u00a0two three", 8, "one\u00a0two\nthree"},
      {"breaks at other Unicode space", "one\u2003two", 4, "one\ntwo"},
      {"breaks at an ideographic space", "one\u3000two", 4, "one\ntwo"},
      {"trailing white space that fits is kept", "ab  ", 4, "ab  "},
      {"trailing white space that does not fit is dropped", "ab   \ncd", 4, "ab\ncd"},
      {"width one puts every word on a line", "a b c", 1, "a\nb\nc"},
      {"invalid UTF-8 is kept as it is", "\xff\xfe x", 4, "\xff\xfe x"},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as one EXPECT serves the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, WrapString(c.in, c.width));
  }
}

}  // namespace
}  // namespace quelt::term
