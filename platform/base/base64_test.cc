/*
 * Checks fixed pairs in both directions, then that malformed text is refused.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(Base64Encode, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(want, Base64Encode(in)) << in;
    std::string back;
    EXPECT_TRUE(Base64Decode(want, back)) << want;
    EXPECT_EQ(in, back);
  }
}

TEST(Base64Decode, RefusesWhatIsNotPaddedBase64) {
  std::string out;
  // In "Zh==" and "Zm9=" only the leftover bits are wrong: h is index 33 and 9 is index 61, and
  // both have ones in the low bits that no output byte uses.
  for (std::string_view bad :
       {"Zg", "Zg=", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace quelt
