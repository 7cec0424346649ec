/*
 * Runs literal PEM texts through Decode and Encode and compares the outcome with hand-written
 * values. A table of inputs fixes which blocks are accepted, which are skipped and what is left
 * over. Further tests call Decode repeatedly on its own leftover text, read encoded blocks back,
 * and check that unwritable blocks panic.
 */
#include "platform/pem/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace quelt::pem {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "aGVsbG8=" is "hello", "d29ybGQ=" is "world".
struct DecodeCase {
  const char* name;
  // Stays alive in the table while results are checked, because the returned rest points into it.
  std::string input;
  bool found;
  Block block;       // when found
  std::string rest;  // ignored when not found: the rest must then be the whole input
};

TEST(Decode, Cases) {
  // In the header case, " DEK-Info :x:y " splits at its first colon into "DEK-Info" and "x:y". The
  // second Proc-Type overwrites "4,ENCRYPTED" with "5" but keeps the first slot, so it still
  // precedes DEK-Info. In the missing padding case the body has 7 characters, which is not a
  // multiple of 4.
  const DecodeCase cases[] = {
      {"plain", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", true, {"A", {}, "hello"}, ""},
      {"text before is skipped, a BEGIN inside a line is not a block",
       "junk\nmore -----BEGIN X-----\n-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\ntail",
       true,
       {"A", {}, "hello"},
       "tail"},
      {"CRLF lines, spaces and tabs",
       "-----BEGIN A B-----  \r\naGVs bG8=\t\r\n-----END A B----- \t\r\nnext\r\n",
       true,
       {"A B", {}, "hello"},
       "next\r\n"},
      {"headers up to the first line without a colon",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n DEK-Info :x:y \nProc-Type: 5\n\naGVsbG8=\n"
       "-----END A-----\n",
       true,
       {"A", Headers{{"Proc-Type", "5"}, {"DEK-Info", "x:y"}}, "hello"},
       ""},
      {"empty body", "-----BEGIN A-----\n-----END A-----", true, {"A", {}, ""}, ""},
      {"headers and an empty body",
       "-----BEGIN A-----\nK: v\n\n-----END A-----\n",
       true,
       {"A", Headers{{"K", "v"}}, ""},
       ""},
      {"no END line is skipped for a later block",
       "-----BEGIN A-----\naGVsbG8=\n-----BEGIN B-----\nd29ybGQ=\n-----END B-----\nz",
       true,
       {"B", {}, "world"},
       "z"},
      {"corrupt base64 is skipped for a later block",
       "-----BEGIN A-----\naGV*bG8=\n-----END A-----\n-----BEGIN B-----\nd29ybGQ=\n"
       "-----END B-----\n",
       true,
       {"B", {}, "world"},
       ""},
      {"no END line", "x\n-----BEGIN A-----\naGVsbG8=\n", false, {}, ""},
      {"corrupt base64", "-----BEGIN A-----\naGV*bG8=\n-----END A-----\n", false, {}, ""},
      {"missing padding", "-----BEGIN A-----\naGVsbG8\n-----END A-----\n", false, {}, ""},
      {"data after padding", "-----BEGIN A-----\naGVsbG8=aGVs\n-----END A-----\n", false, {}, ""},
      {"END names another type", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n", false, {}, ""},
      {"text after the END line",
       "-----BEGIN A-----\naGVsbG8=\n-----END A----- x\n",
       false,
       {},
       ""},
      {"BEGIN line without its dashes", "-----BEGIN A\naGVsbG8=\n-----END A-----\n", false, {}, ""},
      {"only headers", "-----BEGIN A-----\nK: v\n", false, {}, ""},
      {"no PEM at all", "just some text\n", false, {}, ""},
      {"empty input", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult got = Decode(c.input);
    // Must be an ASSERT: a mismatch ends the test before the empty optional could be dereferenced
    // below.
    ASSERT_EQ(c.found, got.block.has_value());
    if (c.found) {
      EXPECT_EQ(c.block, *got.block);
      EXPECT_EQ(c.rest, got.rest);
      // The rest is a view into the input, not a copy.
      EXPECT_EQ(c.input.data() + c.input.size(), got.rest.data() + got.rest.size());
    } else {
      // Comparing pointer and size proves that rest is the original input, not the tail reached
      // while skipping malformed blocks.
      EXPECT_EQ(c.input.data(), got.rest.data());
      EXPECT_EQ(c.input.size(), got.rest.size());
    }
  }
}

TEST(Decode, BlocksInARowComeOutOneByOne) {
  const std::string input =
      "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
      "-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n"
      "trailer\n";
  auto first = Decode(input);
  ASSERT_TRUE(first.block);
  EXPECT_EQ("A", first.block->type);
  EXPECT_EQ("hello", first.block->bytes);
  // The second BEGIN line now opens the view without a "\n" before it, so the next call relies on
  // Decode accepting a block at the very start.
  EXPECT_EQ(input.substr(input.find("-----BEGIN B")), first.rest);

  auto second = Decode(first.rest);
  ASSERT_TRUE(second.block);
  EXPECT_EQ("B", second.block->type);
  EXPECT_EQ("world", second.block->bytes);
  EXPECT_EQ("trailer\n", second.rest);

  auto third = Decode(second.rest);
  EXPECT_FALSE(third.block);
  EXPECT_EQ("trailer\n", third.rest);
}

TEST(Encode, WritesHeadersAndBody) {
  EXPECT_EQ("-----BEGIN MESSAGE-----\nAnimal: Gopher\n\ndGVzdA==\n-----END MESSAGE-----\n",
            Encode({"MESSAGE", Headers{{"Animal", "Gopher"}}, "test"}));
  // With neither headers nor body there is no blank line, and END directly follows BEGIN.
  EXPECT_EQ("-----BEGIN EMPTY-----\n-----END EMPTY-----\n", Encode({"EMPTY", {}, ""}));
}

TEST(Encode, BreaksLinesAt64AndDecodesBack) {
  std::string all;
  // Covers each byte value, including zero, so a round trip that stopped at a NUL would fail.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths that end in each of the three base64 remainders, and one exact line.
  for (size_t len : {1, 2, 3, 47, 48, 49, 256}) {
    SCOPED_TRACE(len);
    // The header keys are deliberately unsorted, so the comparison after decoding also checks that
    // their order is kept.
    const Block block{"DATA", Headers{{"B", "2"}, {"A", "1"}}, all.substr(0, len)};
    const std::string text = Encode(block);
    // The headers guarantee a blank line, so the body starts just after the first "\n\n".
    size_t lineStart = text.find("\n\n") + 2;
    const size_t bodyEnd = text.find("-----END");
    while (lineStart < bodyEnd) {
      const size_t eol = text.find('\n', lineStart);
      const size_t width = eol - lineStart;
      // A line may be shorter than 64 only if it is the last. 47 and 48 bytes both give 64
      // characters, hence one full line; 49 bytes give 68, hence lines of 64 and 4.
      EXPECT_TRUE(width == 64 || (eol + 1 == bodyEnd && width > 0 && width < 64)) << text;
      lineStart = eol + 1;
    }
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded.block);
    EXPECT_EQ(block, *decoded.block);
    EXPECT_EQ("", decoded.rest);
  }
}

TEST(Encode, RefusesHeadersThatCannotBeRead) {
  // Written out as "a:b: v", this would read back as key "a" with value "b: v".
  EXPECT_THROW((void)Encode({"A", Headers{{"a:b", "v"}}, ""}), PanicError);
  EXPECT_THROW((void)Encode({"A", Headers{{"k", "v\nw"}}, ""}), PanicError);
  // The break would leave the BEGIN line without its closing dashes.
  EXPECT_THROW((void)Encode({"A\nB", {}, ""}), PanicError);
}

}  // namespace
}  // namespace quelt::pem
