/*
 * Checks the CRC code against published values and its two implementations against each other. The
 * hardware path is compared only where the processor has it, while portable is tested everywhere
 * and gives the expected value for the generated data.
 */
#include "platform/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/fmt.h"

namespace quelt::crc32c {
namespace {

std::string noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 1;
  for (char& c : out) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat quickly, so the top byte is taken; the fixed seed
    // gives the same bytes on each run.
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The check values of RFC 3720 (iSCSI), B.4, and the usual "123456789".
TEST(CRC32C, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  std::string ascending(32, '\0');
  for (int i = 0; i < 32; i++) ascending[i] = static_cast<char>(i);
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
      {ascending, 0x46dd794e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Value(c.input), c.crc);
    EXPECT_EQ(internal::portable(0, c.input), c.crc);
    if (internal::hardwareAvailable()) {
      EXPECT_EQ(internal::hardware(0, c.input), c.crc);
    }
  }
}

TEST(CRC32C, ImplementationsAgreeAndExtend) {
  const std::string data = noise(5000);
  for (size_t offset : {0, 1, 3, 7}) {
    // The lengths sit on both sides of the 8-byte step, and the largest can end exactly at the
    // buffer's end: 7 + 4993 = 5000.
    for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 1000, 4993}) {
      SCOPED_TRACE(Sprintf("offset %d len %d", offset, len));
      std::span<const char> s(data.data() + offset, len);
      const uint32_t want = internal::portable(0, s);
      if (internal::hardwareAvailable()) {
        EXPECT_EQ(internal::hardware(0, s), want);
      }
      const size_t half = len / 2;
      EXPECT_EQ(Extend(Value(s.first(half)), s.subspan(half)), want);
    }
  }
}

}  // namespace
}  // namespace quelt::crc32c
