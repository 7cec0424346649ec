/*
 * Converts bytes to padded base64 text and back through one shared alphabet. Encoding packs three
 * bytes into a 24-bit number and cuts it into four 6-bit indices; decoding rebuilds that number
 * from alphabet positions and refuses text the encoder could not have written.
 */
#include "platform/base/base64.h"

#include <cstdint>

namespace quelt {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // char may be signed: widened directly, a byte like 0xff would spread ones over the bits of
    // its neighbours.
    const uint32_t bits = uint32_t{static_cast<unsigned char>(data[i])} << 16 |
                          uint32_t{static_cast<unsigned char>(data[i + 1])} << 8 |
                          static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[bits >> 18 & 63]);
    out.push_back(kAlphabet[bits >> 12 & 63]);
    out.push_back(kAlphabet[bits >> 6 & 63]);
    out.push_back(kAlphabet[bits & 63]);
  }
  if (const size_t left = data.size() - i; left > 0) {
    // One byte over, as in "f" (0x66): 0x660000 gives the indices 25 and 32, hence "Zg==".
    uint32_t bits = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (left == 2) bits |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(kAlphabet[bits >> 18 & 63]);
    out.push_back(kAlphabet[bits >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[bits >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Outside the last group pad stays 0, so a '=' there fails the alphabet lookup. "Z===" counts
    // as 2, and its second character fails the same way.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint32_t v = 0;
      if (j < 4 - pad) {
        const size_t at = kAlphabet.find(text[i + j]);
        if (at == std::string_view::npos) return false;
        v = static_cast<uint32_t>(at);
      }
      bits = bits << 6 | v;
    }
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
    // "Zh==" leaves 0x1000 here; accepting it would give "f" two spellings.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return false;
  }
  return true;
}

}  // namespace quelt
