#pragma once

// The pooled MessagePack stream encoder. Values are written one after another into a growable
// buffer; each kind of dynamic value has one fixed MessagePack form:
//
//   int, int64, time.Duration   int 64 (0xd3)        uint, uint64   uint 64 (0xcf)
//   int8, int16, int32          int 8/16/32          uint8 ... 32   uint 8/16/32
//   bool                        true / false         float64        float 64; float32 float 32
//   string                      str                  []uint8        bin
//   nil                         nil
//   time.Time                   ext type 1 of 16 bytes, big-endian: Unix seconds (int64),
//                               nanoseconds (uint32), zone offset east of UTC in seconds (int32)
//
// Integers keep their width and signedness on the wire, so a reader sees each value's type.
// Lists are MessagePack arrays and maps MessagePack maps.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "msgpack/pack.hpp"
#include "msgpack/sbuffer.hpp"
#include "platform/base/any.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::encoder {

// The MessagePack extension type that carries a time.Time.
inline constexpr int8_t kTimeExtType = 1;
// Zone offsets are kept to less than a day either way; larger ones are refused on both sides.
// Zones live as long as the process, so the bound also caps what decoding can make of them.
inline constexpr int kMaxZoneOffset = 86399;

namespace internal {
template <class T>
concept PairLike = requires(const T& p) {
  p.first;
  p.second;
};
template <class T>
concept MapLike =
    std::ranges::sized_range<const T> && PairLike<std::ranges::range_value_t<const T>>;
}  // namespace internal

// Encoder: a growable byte buffer and a stream encoder writing into it. An Encoder belongs to
// one thread at a time. A write fails only for a value that has no MessagePack form here (an
// error, an object), a time whose zone offset is a day or more, or a text, byte string or list
// longer than MessagePack allows (4 GiB - 1); a failed single value writes nothing, a failed
// list leaves what was written before the failing element.
//
// An Encoder is either initialised (it has a stream encoder) or not: a default-constructed one
// and one handed back with ReuseEncoder are not. Encode, EncodeValue, the other Encode* writers,
// Bytes and Len of an uninitialised encoder panic with "Illegal use of an uninitialised
// encoder."; Reset initialises it.
class Encoder final {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes one dynamic value in its fixed form (see the top of this file).
  Error EncodeValue(const Any& value);

  // Writes a C++ value: text (anything that converts to std::string_view) as str, a range of
  // pairs as a map of its pairs, any other range as an array of its elements, and everything
  // else as the Any it converts to. Elements are written with Encode again, so a
  // std::vector<std::string> is an array of str and a std::vector<uint8_t> an array of uint 8.
  template <class T>
  Error Encode(const T& value);

  // The building blocks: an array header for n values, a map header for n key/value pairs
  // (keys and values follow, alternating), a text, a byte string and a time.
  Error EncodeArrayHeader(size_t n);
  Error EncodeMapHeader(size_t n);
  Error EncodeString(std::string_view text);
  Error EncodeBytes(std::string_view bytes);
  Error EncodeTime(const Time& t);

  // A copy of the bytes written so far.
  std::string Bytes() const;
  // The number of bytes written so far.
  size_t Len() const;
  // Empties the buffer and starts a fresh stream encoder over it; the encoder is initialised
  // afterwards.
  void Reset();

 private:
  friend void ReuseEncoder(std::unique_ptr<Encoder> encoder);

  msgpack::packer<msgpack::sbuffer>& packer();
  Error encodeSize(size_t n, bool map);

  msgpack::sbuffer buffer_;
  std::optional<msgpack::packer<msgpack::sbuffer>> packer_;  // empty: uninitialised
};

// An initialised, empty encoder from the process-wide pool, or a new one when the pool is
// empty. The caller owns it until it hands it back with ReuseEncoder. Safe from any thread;
// each thread keeps the last two encoders it handed back for itself, so taking and returning
// on one thread takes no lock.
std::unique_ptr<Encoder> NewEncoder();

// Hands an encoder back to the pool (null is ignored): its stream encoder is dropped and its
// buffer emptied, so a pointer kept to it meets the uninitialised-encoder panic. A buffer that
// grew large is given back to the allocator, and a full pool lets the encoder go. Safe from any
// thread.
void ReuseEncoder(std::unique_ptr<Encoder> encoder);

template <class T>
Error Encoder::Encode(const T& value) {
  if constexpr (std::same_as<T, Any>) {
    return EncodeValue(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EncodeString(std::string_view(value));
  } else if constexpr (internal::MapLike<T>) {
    if (Error err = EncodeMapHeader(std::ranges::size(value))) return err;
    for (const auto& [k, v] : value) {
      if (Error err = Encode(k)) return err;
      if (Error err = Encode(v)) return err;
    }
    return Error();
  } else if constexpr (std::ranges::sized_range<const T>) {
    if (Error err = EncodeArrayHeader(std::ranges::size(value))) return err;
    for (const auto& element : value) {
      if (Error err = Encode(element)) return err;
    }
    return Error();
  } else {
    return EncodeValue(Any(value));
  }
}

}  // namespace quelt::encoder
