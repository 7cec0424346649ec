#pragma once

// CRC-32C (Castagnoli), the checksum of the Snappy framing format. Pure functions, safe from any
// thread. The SSE4.2 instruction is used when the processor has it, a slice-by-8 table otherwise.

#include <cstdint>
#include <span>

namespace quelt::snappy {

// The CRC-32C of data, continuing from crc: CRC32C(b, CRC32C(a)) == CRC32C(a + b).
uint32_t CRC32C(std::span<const char> data, uint32_t crc = 0);

// The checksum a framing chunk carries: the CRC-32C of the chunk's uncompressed data, rotated
// right by 15 bits and offset by 0xa282ead8.
uint32_t MaskedCRC32C(std::span<const char> data);

namespace internal {
// The two implementations behind CRC32C, exposed so that tests can compare them.
uint32_t crc32cPortable(std::span<const char> data, uint32_t crc);
// Whether crc32cHardware may be called on this processor.
bool crc32cHardwareAvailable();
uint32_t crc32cHardware(std::span<const char> data, uint32_t crc);
}  // namespace internal

}  // namespace quelt::snappy
