/*
 * Checks UTF-8 by decoding each sequence, and steps a Reader past a field it does not need. skip
 * takes the field number and wire type of a tag already read and calls itself for fields nested in
 * a group.
 */
#include "platform/protowire/protowire.h"

namespace quelt::protowire {

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    uint32_t cp;
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, under
    // 0x800.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

bool Reader::skip(uint32_t field, uint32_t wire, int depth) {
  uint64_t v;
  std::string_view s;
  switch (wire) {
    case kVarint:
      return varint(v);
    case kFixed64:
      return fixed64(v);
    case kLen:
      return bytes(s);
    case kFixed32:
      if (end_ - p_ < 4) return false;
      p_ += 4;
      return true;
    case kStartGroup: {
      // Bounds the recursion, so deep nesting fails instead of exhausting the stack.
      if (depth >= kMaxGroupDepth) return false;
      for (;;) {
        uint32_t f, w;
        if (!tag(f, w)) return false;
        // An end tag for field 4 inside group 3 fails the skip.
        if (w == kEndGroup) return f == field;
        if (!skip(f, w, depth + 1)) return false;
      }
    }
    default:
      return false;
  }
}

}  // namespace quelt::protowire
