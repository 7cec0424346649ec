/*
 * Computes CRC-32C in two ways and picks one at run time. Extend asks once whether the processor
 * has the crc32 instruction, then sends each call to hardware or to portable, which reads tables
 * built at compile time. Both take and return finished checksums, complementing on entry and exit,
 * so a result can be fed back in as the next call's crc.
 */
#include "platform/crc32c/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quelt::crc32c {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;  // reflected 0x1edc6f41

// kTables[k][b] is the CRC of byte b followed by k zero bytes, for slice-by-8.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t crc = b;
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise. For b =
    // 128, seven shifts leave 1 and the eighth gives kPolynomial itself, so t[0][128] is
    // 0x82f63b78.
    for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
    t[0][b] = crc;
  }
  for (size_t k = 1; k < 8; k++) {
    for (size_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr Tables kTables = makeTables();

uint32_t loadByte(const char* p) { return static_cast<unsigned char>(*p); }

}  // namespace

namespace internal {

uint32_t portable(uint32_t crc, std::span<const char> data) {
  const char* p = data.data();
  size_t n = data.size();
  uint32_t c = ~crc;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // c lands on the first four bytes of the word, which holds only on a little-endian machine.
      // The first byte has seven more after it, hence kTables[7].
      w ^= c;
      c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^ kTables[5][(w >> 16) & 0xff] ^
          kTables[4][(w >> 24) & 0xff] ^ kTables[3][(w >> 32) & 0xff] ^
          kTables[2][(w >> 40) & 0xff] ^ kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
    }
  }
  for (; n > 0; p++, n--) c = kTables[0][(c ^ loadByte(p)) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)

bool hardwareAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
}

// The target attribute permits the instruction in this function, so call it only when
// hardwareAvailable() is true.
__attribute__((target("sse4.2"))) uint32_t hardware(uint32_t crc, std::span<const char> data) {
  const char* p = data.data();
  size_t n = data.size();
  uint64_t c = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; p++, n--) c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p));
  return ~c32;
}

#else

bool hardwareAvailable() { return false; }

uint32_t hardware(uint32_t crc, std::span<const char> data) { return portable(crc, data); }

#endif

}  // namespace internal

uint32_t Extend(uint32_t crc, std::span<const char> data) {
  static const bool useHardware = internal::hardwareAvailable();
  return useHardware ? internal::hardware(crc, data) : internal::portable(crc, data);
}

uint32_t Value(std::span<const char> data) { return Extend(0, data); }

}  // namespace quelt::crc32c
