#pragma once

// ULIDs: 128-bit identifiers that sort by creation time, written as 26 characters of Crockford
// base32. Bytes 0-5 hold the milliseconds since the Unix epoch (48-bit big-endian), bytes 6-15 an
// 80-bit big-endian entropy. A process-wide generator makes them strictly increasing within one
// millisecond: a later ULID of the same millisecond has the entropy of the previous one plus a
// random step between 1 and 2^32 - 1.
//
// A ULID is a plain value, safe to copy and share. Byte strings (Bytes, Entropy, the binary form)
// are std::vector<uint8_t>; the text form is a std::string. A failed Scan, UnmarshalText or
// UnmarshalBinary leaves the ULID unchanged.
//
// Within this namespace `Error` is the ULID error type below; the error handle is quelt::Error.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/any.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"

namespace quelt::ulid {

// The error codes.
inline constexpr int kErrDataSize = 0;           // "bad data size when unmarshaling"
inline constexpr int kErrInvalidCharacters = 1;  // "bad data characters when unmarshaling"
inline constexpr int kErrOverflow = 2;           // "overflow when unmarshaling"
inline constexpr int kErrMonotonicOverflow = 3;  // "monotonic entropy overflow"
inline constexpr int kErrScanValue = 4;          // "source value must be a string or byte slice"

// A ULID error: an integer code whose Message is the code's text ("unknown error code [n]" for
// a code without one). Find it in a chain with errors::As<ulid::Error>(err)->Code(); errors::Is
// matches any ulid::Error of the same code.
class Error final : public ErrorImpl {
 public:
  explicit Error(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;
  bool Is(const quelt::Error& target) const override;
  std::string TypeName() const override;

 private:
  int code_;
};

// An error of the given code.
quelt::Error ErrorOf(int code);

class ULID {
 public:
  // The all-zero ULID.
  constexpr ULID() = default;
  constexpr explicit ULID(const std::array<uint8_t, 16>& bytes) : data_(bytes) {}

  // The 26-character text form; the first character is always 0 to 7.
  std::string String() const;
  // The text form; never fails.
  std::string MarshalText() const;
  // Sets the ULID from the text form (either case): error 0 unless 26 bytes, error 1 for a
  // byte outside the alphabet, error 2 when the first digit exceeds 7.
  quelt::Error UnmarshalText(std::string_view text);
  // A copy of the 16 bytes; never fails.
  std::vector<uint8_t> MarshalBinary() const;
  // Error 0 unless exactly 16 bytes are given; otherwise copies them.
  quelt::Error UnmarshalBinary(std::span<const uint8_t> data);
  // A copy of the 16 bytes.
  std::vector<uint8_t> Bytes() const;
  // A copy of bytes 6-15.
  std::vector<uint8_t> Entropy() const;
  // The instant of the time part, in the local zone.
  quelt::Time Time() const;
  // From a database value: null leaves the ULID unchanged; a byte string is the binary form, a
  // text the text form; any other kind is error 4.
  quelt::Error Scan(const Any& value);
  // The 16 bytes as a byte string, for storing in a database; never fails.
  Any Value() const;

  const std::array<uint8_t, 16>& Data() const { return data_; }

  // Big-endian 128-bit order, which is the byte order.
  friend constexpr auto operator<=>(const ULID&, const ULID&) = default;

 private:
  std::array<uint8_t, 16> data_{};
};

// Decodes the text form into id (untouched on error). All 26 bytes are checked for invalid
// characters before the overflow of the first digit.
quelt::Error parse(std::string_view v, ULID& id);

// Milliseconds since the Unix epoch of t, rounded down within the second.
uint64_t timestamp(const quelt::Time& t);

// An 80-bit unsigned number.
struct uint80 {
  uint16_t Hi = 0;
  uint64_t Lo = 0;

  // From 10 big-endian bytes.
  void SetBytes(std::span<const uint8_t, 10> b);
  // Into 10 big-endian bytes.
  void AppendTo(std::span<uint8_t, 10> b) const;
  bool IsZero() const { return Hi == 0 && Lo == 0; }
  // Adds n; true exactly when the 80-bit sum wrapped around.
  bool Add(uint64_t n);

  friend bool operator==(const uint80&, const uint80&) = default;
};

// A reader with a read buffer in front of its source, as Go's bufio.Reader: a read served from
// the buffer when it holds bytes, else straight from the source when the read is at least as
// large as the buffer, else after one read of the source into the buffer. Not thread-safe.
class bufferedReader final : public Reader {
 public:
  bufferedReader(std::shared_ptr<Reader> source, size_t size);
  Result<size_t> Read(std::span<char> buf) override;
  size_t Size() const { return buf_.size(); }

 private:
  std::shared_ptr<Reader> source_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the buffered bytes are buf_[begin_, end_)
  quelt::Error err_;            // the source's error, handed out once the buffer is empty
};

// The pseudo-random generator behind the process-wide entropy (not a cryptographic one).
using prng = std::mt19937_64;

// A generator's entropy state. Not thread-safe: its owner serialises every use.
class monotonicEntropy {
 public:
  static constexpr size_t kReadBufferSize = 4096;

  // Entropy read from source, behind a read buffer of kReadBufferSize bytes (a bufferedReader
  // of at least that size is used as it comes); increments are read from it too.
  explicit monotonicEntropy(std::shared_ptr<Reader> source);
  // Entropy drawn from a pseudo-random generator with this seed, through a read buffer;
  // increments are drawn from the generator directly.
  explicit monotonicEntropy(uint64_t seed);
  monotonicEntropy(const monotonicEntropy&) = delete;
  monotonicEntropy& operator=(const monotonicEntropy&) = delete;

  // The entropy for millisecond ms into dst: the previous entropy plus a random step when ms is
  // the millisecond of the previous read (written even when the step overflows, which gives
  // error 3), else 10 fresh bytes from the reader. A read error is returned as it comes.
  quelt::Error MonotonicRead(uint64_t ms, std::span<uint8_t, 10> dst);

  // The step: 1 to 2^32 - 1.
  Result<uint64_t> random();

 private:
  quelt::Error increment();

  std::unique_ptr<prng> rng;  // absent when the source is a reader
  std::shared_ptr<Reader> reader;
  uint64_t ms = 0;
  uint80 entropy;
  std::array<char, 8> rand{};
};

// Makes ULIDs from a clock and an entropy state, under a mutex of its own: ULIDs made by
// different threads in one millisecond come out strictly increasing in the order in which the
// threads took the mutex. Safe from any thread.
class Generator {
 public:
  Generator(Clock& clock, std::unique_ptr<monotonicEntropy> source);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Up to 101 attempts with generateULID, 1 ms of the clock apart; the last attempt's result.
  Result<ULID> New();
  // One attempt: the all-zero ULID and the error when the entropy fails.
  Result<ULID> generateULID();

 private:
  Clock& clock_;
  std::mutex randM;
  std::unique_ptr<monotonicEntropy> randSrc;  // guarded by randM
};

// The process-wide generator: the real clock and a pseudo-random entropy seeded with the current
// time in nanoseconds at first use. Never destroyed.
Generator& processGenerator();

// A new ULID from the process-wide generator.
Result<ULID> New();

}  // namespace quelt::ulid
