#include <cstdint>
#include <string>
#include <string_view>

#include "platform/term/term.h"

namespace quelt::term {
namespace {

// The length of the UTF-8 sequence at the start of s and its code point; a byte that starts no
// valid sequence is one character of its own (code point 0xFFFD).
size_t decode(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  size_t n;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (s.size() < n) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid sequences.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

// Unicode white space, without the no-break space (which must not be broken at).
bool isBreakingSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string WrapString(std::string_view text, size_t width) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t line = 0;  // characters already on the current output line
  std::string spaces, word;
  size_t spacesLen = 0, wordLen = 0;

  auto flushWord = [&] {
    out += spaces;
    out += word;
    line += spacesLen + wordLen;
    spaces.clear();
    word.clear();
    spacesLen = wordLen = 0;
  };
  // White space with no word after it is kept only where it fits.
  auto flushTrailingSpaces = [&] {
    if (line + spacesLen <= width) {
      out += spaces;
      line += spacesLen;
    }
    spaces.clear();
    spacesLen = 0;
  };

  while (!text.empty()) {
    char32_t c;
    size_t n = decode(text, c);
    std::string_view ch = text.substr(0, n);
    text.remove_prefix(n);

    if (c == '\n') {
      if (wordLen > 0) {
        flushWord();
      } else {
        flushTrailingSpaces();
      }
      out += '\n';
      line = 0;
    } else if (isBreakingSpace(c)) {
      if (wordLen > 0) flushWord();
      spaces += ch;
      spacesLen++;
    } else {
      word += ch;
      wordLen++;
      // Break before the word once it no longer fits. At the start of a line nothing is broken,
      // so a word wider than the whole line stays whole on a line of its own.
      if (line > 0 && line + spacesLen + wordLen > width) {
        out += '\n';
        line = 0;
        spaces.clear();
        spacesLen = 0;
      }
    }
  }
  if (wordLen > 0) {
    flushWord();
  } else {
    flushTrailingSpaces();
  }
  return out;
}

}  // namespace quelt::term
