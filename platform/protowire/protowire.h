#pragma once

// The protocol buffers wire format, read by hand: a cursor over one message's bytes that reads
// tags, varints, fixed-width values and length-delimited values without copying, and skips the
// fields a message does not know as the generated parser of protobuf 3.21 skips them. For
// decoders that go from wire bytes straight to their own types, without a generated message in
// between; each such decoder is held equal to the generated parser by a differential test.
//
// A Reader belongs to one thread; the bytes it reads must outlive it and the views it returns.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quelt::protowire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// The nesting the generated parser allows for groups inside unknown fields.
inline constexpr int kMaxGroupDepth = 100;

// Strict UTF-8, as the generated parser checks a proto3 string: no overlong forms, surrogates
// or code points above U+10FFFF.
bool ValidUTF8(std::string_view s);

// A cursor over one message's bytes. Every read returns false on malformed input; after a false
// the cursor's position means nothing.
class Reader {
 public:
  explicit Reader(std::string_view b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}

  bool done() const { return p_ == end_; }

  // At most 10 bytes; bits beyond 64 are dropped.
  bool varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return false;
  }

  // A tag: at most 5 bytes, a field number other than 0 and a wire type that exists.
  bool tag(uint32_t& field, uint32_t& wire) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        // Bits beyond 32 are dropped, as the generated parser drops them.
        const auto t = static_cast<uint32_t>(v);
        field = t >> 3;
        wire = t & 7;
        return field != 0 && wire != 6 && wire != 7;
      }
    }
    return false;
  }

  bool fixed64(uint64_t& out) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&out, p_, 8);
    p_ += 8;
    return true;
  }

  // A length-delimited value: its length at most 5 bytes, its bytes all present.
  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    for (int i = 0;; ++i) {
      if (i == 5 || p_ == end_) return false;
      const uint8_t b = *p_++;
      n |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  // A proto3 string: bytes that are UTF-8.
  bool text(std::string_view& out) { return bytes(out) && ValidUTF8(out); }

  // Skips the value of a field that this message does not know, or whose wire type is not its
  // own. An end of group here has no start.
  bool skip(uint32_t field, uint32_t wire, int depth = 0);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace quelt::protowire
