/*
 * Checks the ASCII helpers at their edges: characters just outside the folded range, bytes above
 * 0x7F, empty input and empty list items. Tables pair each input with its expected result, and the
 * list table runs the exact and the folding match on the same rows.
 */
#include "platform/base/ascii.h"

#include <gtest/gtest.h>

namespace quelt::ascii {
namespace {

TEST(ASCII, FoldsOnlyAToZ) {
  // The bytes C3 84 are a capital A with diaeresis in UTF-8; they and the control byte must come
  // through unchanged.
  EXPECT_EQ("content-type: x\xc3\x84\x01", ToLower("Content-TYPE: x\xc3\x84\x01"));
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Upgrade", "upgrade", true},
           {"", "", true},
           {"WebSocket", "websockeT", true},
           {"upgrade", "upgrades", false},
           {"@", "`", false},                // one below A and one below a
           {"[", "{", false},                // one above Z and one above z
           {"\xc3\x84", "\xc3\xa4", false},  // no folding beyond ASCII
       }) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(c.equal, EqualFold(c.a, c.b));
  }
  EXPECT_TRUE(HasPrefixFold("Application/GRPC+proto", "application/grpc"));
  // The text is one character shorter than the prefix.
  EXPECT_FALSE(HasPrefixFold("application/grp", "application/grpc"));
}

TEST(ASCII, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ("a b", TrimSpace(" \t a b\t "));
  EXPECT_EQ("", TrimSpace(" \t "));
  // Line breaks are not optional white space here, so they stay.
  EXPECT_EQ("\na\r", TrimSpace("\na\r"));
}

TEST(ASCII, ListsSplitAndMatchTrimmedTokens) {
  // The middle item is a lone tab: trimmed to nothing, it still counts as an item.
  EXPECT_EQ((std::vector<std::string_view>{"a", "", "b c"}), SplitList(" a ,\t, b c "));
  EXPECT_EQ((std::vector<std::string_view>{""}), SplitList(""));
  EXPECT_EQ((std::vector<std::string_view>{"x=1", "y"}), SplitList("x=1; y", ';'));

  struct Case {
    std::string_view list, token;
    bool exact, folded;
  };
  // "gzipped" shows that whole items are compared, not substrings; in the last row the empty token
  // matches the item between the two commas.
  for (const Case& c : std::initializer_list<Case>{
           {"keep-alive, Upgrade", "upgrade", false, true},
           {"gzip,snappy", "snappy", true, true},
           {"gzip , snappy ", "gzip", true, true},
           {"gzipped", "gzip", false, false},
           {"", "gzip", false, false},
           {"a,,b", "", true, true},
       }) {
    SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.token));
    EXPECT_EQ(c.exact, ListContains(c.list, c.token));
    EXPECT_EQ(c.folded, ListContainsFold(c.list, c.token));
  }
}

}  // namespace
}  // namespace quelt::ascii
