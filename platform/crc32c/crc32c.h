#pragma once

// CRC-32C (Castagnoli, reflected polynomial 0x82f63b78): the checksum of the Snappy framing
// format and of the spool's records. Pure functions, safe from any thread. The SSE4.2
// instruction is used when the processor has it, a slice-by-8 table otherwise.

#include <cstdint>
#include <span>

namespace quelt::crc32c {

// The CRC-32C of data: Value("123456789") == 0xe3069283.
uint32_t Value(std::span<const char> data);

// The CRC-32C of the bytes whose CRC-32C is crc followed by data:
// Extend(Value(a), b) == Value(a + b).
uint32_t Extend(uint32_t crc, std::span<const char> data);

namespace internal {
// The two implementations behind Extend, exposed so that tests can compare them.
uint32_t portable(uint32_t crc, std::span<const char> data);
// Whether hardware may be called on this processor.
bool hardwareAvailable();
uint32_t hardware(uint32_t crc, std::span<const char> data);
}  // namespace internal

}  // namespace quelt::crc32c
