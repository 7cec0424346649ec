#pragma once

// The stream decoder that reads back what Encoder writes (see encoder.h for the forms).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/any.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::encoder {

namespace internal {
class Sink;
enum class Shape { kScalar, kList, kMap };
}  // namespace internal

// Decoder: reads MessagePack values one after another from a byte string, each as the kind the
// caller expects. It borrows the bytes, which must outlive it, and belongs to one thread.
//
// Any input is safe: a value of another type, a number out of the expected kind's range,
// truncated or malformed data each give an error ("msgpack: expected string, found integer",
// "msgpack: integer 300 overflows int8", "msgpack: unexpected end of data", "msgpack: invalid
// data at offset 7"); nothing is allocated for a length the input cannot hold. The first
// error ends the stream: every later read returns it again.
//
// Integers are accepted in any MessagePack width whose value fits the expected kind; a float64
// accepts a float 32 or float 64; a time.Time only the extension written by Encoder, with
// nanoseconds below one second and a zone offset of less than a day. A decoded time carries
// the fixed zone ("", offset), or UTC for offset 0.
class Decoder final {
 public:
  explicit Decoder(std::string_view bytes) : data_(bytes) {}
  // A temporary string would not outlive the decoder.
  explicit Decoder(std::string&&) = delete;

  // The next value as a dynamic value of kind, any kind but error and object (which have no
  // MessagePack form): bytes give an Any holding a Bytes, null a nil.
  Result<Any> DecodeValue(Kind kind);

  Result<std::string> DecodeString();
  Result<std::string> DecodeBytes();
  // A byte string as a view into the decoder's input.
  Result<std::string_view> DecodeBytesView();
  Result<Time> DecodeTime();

  // An array whose elements are all of one kind.
  Result<std::vector<std::string>> DecodeStringList();
  Result<std::vector<Any>> DecodeList(Kind element);
  // A map from text to text, as its pairs in stream order (duplicate keys are kept).
  Result<std::vector<std::pair<std::string, std::string>>> DecodeStringMap();

  // The number of bytes consumed so far.
  size_t Offset() const { return off_; }
  // Whether every byte has been consumed.
  bool AtEnd() const { return off_ >= data_.size(); }

 private:
  // Reads one whole value of the given shape into sink; first is the kind of a scalar or of a
  // list's elements or a map's keys, second the kind of a map's values.
  Error next(internal::Sink& sink, internal::Shape shape, Kind first, Kind second = Kind::kNull);

  std::string_view data_;
  size_t off_ = 0;
  Error err_;  // sticky: set by the first failed read
};

}  // namespace quelt::encoder
