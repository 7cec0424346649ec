#include "log/escape.h"

#include <algorithm>
#include <atomic>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::atomic<size_t> maxEscaped{kDefaultMaxEscapedBytes};

// Whether the byte needs more than being copied; bytes from 0x80 are checked as UTF-8.
bool special(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c >= 0x80; }

}  // namespace

void SetMaxEscapedBytes(size_t n) { maxEscaped.store(n < 1 ? 1 : n, std::memory_order_relaxed); }

size_t MaxEscapedBytes() { return maxEscaped.load(std::memory_order_relaxed); }

void AppendEscaped(std::string& dst, std::string_view s) {
  size_t cut = 0;
  if (const size_t max = MaxEscapedBytes(); s.size() > max) {
    // Back to the start of a UTF-8 sequence, so that a valid character is not cut in two.
    size_t keep = max;
    for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xc0) == 0x80;
         ++i) {
      --keep;
    }
    cut = s.size() - keep;
    s = s.substr(0, keep);
  }
  while (!s.empty()) {
    // The plain run up to the next byte that needs a look, copied at once.
    size_t plain = 0;
    while (plain < s.size() && !special(static_cast<unsigned char>(s[plain]))) ++plain;
    dst.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;

    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          dst += "\\n";
          break;
        case '\r':
          dst += "\\r";
          break;
        case '\t':
          dst += "\\t";
          break;
        case '\\':
          dst += "\\\\";
          break;
        default:
          dst += "\\x";
          dst += kHex[c >> 4];
          dst += kHex[c & 0xf];
      }
      s.remove_prefix(1);
      continue;
    }
    const strconv::Rune r = strconv::DecodeRune(s);
    if (r.width == 1) {  // not the start of a valid sequence
      dst += "\\x";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xf];
    } else if (r.r <= 0x9f) {
      dst += "\\u00";
      dst += kHex[(r.r >> 4) & 0xf];
      dst += kHex[r.r & 0xf];
    } else {
      dst.append(s.substr(0, static_cast<size_t>(r.width)));
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  if (cut > 0) dst += Sprintf("... (%d more bytes)", static_cast<uint64_t>(cut));
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), MaxEscapedBytes()) + 24);
  AppendEscaped(out, s);
  return out;
}

}  // namespace quelt::log
