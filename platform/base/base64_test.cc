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
  for (const auto& [in, want] : cases) EXPECT_EQ(want, Base64Encode(in)) << in;
}

}  // namespace
}  // namespace quelt
