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
    const uint32_t bits = uint32_t{static_cast<unsigned char>(data[i])} << 16 |
                          uint32_t{static_cast<unsigned char>(data[i + 1])} << 8 |
                          static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[bits >> 18 & 63]);
    out.push_back(kAlphabet[bits >> 12 & 63]);
    out.push_back(kAlphabet[bits >> 6 & 63]);
    out.push_back(kAlphabet[bits & 63]);
  }
  if (const size_t left = data.size() - i; left > 0) {
    uint32_t bits = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (left == 2) bits |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(kAlphabet[bits >> 18 & 63]);
    out.push_back(kAlphabet[bits >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[bits >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace quelt
