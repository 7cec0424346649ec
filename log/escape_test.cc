#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::log {
namespace {

TEST(Escape, ControlsInvalidUTF8AndBackslashAreWrittenOut) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"cpu,host=a value=1", "cpu,host=a value=1"},
      {"a value=9\nevil,host=b", "a value=9\\nevil,host=b"},
      {"\r\n\t", "\\r\\n\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      // Valid UTF-8 is kept: two, three and four bytes.
      {"h\xc3\xa9t \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9t \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls are valid UTF-8 but drive terminals (U+009B is CSI).
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\xa0",
       "\\u009b31m \\u0085 \xc2\xa0"},
      // Each byte that is not part of valid UTF-8 on its own.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                             // cut short at the end
      {"\xe2\x82x", "\\xe2\\x82x"},                  // cut short before ASCII
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80"
       "a",
       "\\x80a"},  // a lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, Escape(c.in));
    // The result holds no byte that can start a line or a terminal sequence.
    for (char b : Escape(c.in)) {
      const auto u = static_cast<unsigned char>(b);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << static_cast<int>(u);
    }
  }
  std::string dst = "kept: ";
  AppendEscaped(dst, "x\n");
  EXPECT_EQ("kept: x\\n", dst);
}

// A long text is cut at the bound, never inside a UTF-8 sequence, and says how much is left out.
TEST(Escape, CutsALongTextAtTheBound) {
  ASSERT_EQ(kDefaultMaxEscapedBytes, MaxEscapedBytes());
  EXPECT_EQ(std::string(4096, 'a') + "... (1 more bytes)", Escape(std::string(4097, 'a')));
  EXPECT_EQ(std::string(4096, 'a'), Escape(std::string(4096, 'a')));
  SetMaxEscapedBytes(4);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abcd", "abcd"},
      {"abcdef", "abcd... (2 more bytes)"},
      {"\n\n\n\n\n", "\\n\\n\\n\\n... (1 more bytes)"},
      {"ab\xe2\x82\xac", "ab... (3 more bytes)"},  // the euro sign is not cut in two
      {"abc\xc3\xa9", "abc... (2 more bytes)"},
      {"\xff\xff\xff\xff\xff", "\\xff\\xff\\xff\\xff... (1 more bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, Escape(c.in));
  }
  SetMaxEscapedBytes(0);
  EXPECT_EQ(1u, MaxEscapedBytes());
  SetMaxEscapedBytes(kDefaultMaxEscapedBytes);
}

}  // namespace
}  // namespace quelt::log
