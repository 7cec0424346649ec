#include "platform/pem/pem.h"

#include <array>
#include <cstdint>

#include "platform/base/base64.h"
#include "platform/base/error.h"
#include "platform/base/strconv.h"

namespace quelt::pem {
namespace {

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";
constexpr size_t kPemLineLength = 64;

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    map[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

struct Line {
  std::string_view line;  // without the line break and trailing spaces and tabs
  std::string_view rest;  // after the line break
};

// The first "\n" or "\r\n" terminated line of data (all of data when there is no line break).
Line getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

// Standard padded base64; spaces, tabs, carriage returns and line feeds anywhere are ignored.
// Padding may only close the last quantum; unused low bits of the last quantum need not be zero.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    uint8_t v[4];
    int n = 4;  // characters of the quantum that carry data
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        // "X=" as the last two is invalid; "==" and "X=" (with the third char data) are fine.
        if (k == 2 && clean[i + 3] != '=') return std::nullopt;
        n = k;
        break;
      }
      v[k] = kDecodeMap[static_cast<unsigned char>(c)];
      if (v[k] == kInvalid) return std::nullopt;
    }
    for (int k = n; k < 4; ++k) v[k] = 0;
    const uint32_t bits = uint32_t{v[0]} << 18 | uint32_t{v[1]} << 12 | uint32_t{v[2]} << 6 | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (n >= 3) out.push_back(static_cast<char>(bits >> 8));
    if (n == 4) out.push_back(static_cast<char>(bits));
  }
  return out;
}

void setHeader(Block& block, std::string_view key, std::string_view value) {
  for (auto& [k, v] : block.headers) {
    if (k == key) {
      v = value;
      return;
    }
  }
  block.headers.emplace_back(key, value);
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

DecodeResult Decode(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    // After a failed attempt rest starts a line, so a BEGIN line there needs no leading "\n".
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return {std::nullopt, data};
    }

    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    Block block;
    block.type = typeLine;
    for (;;) {
      if (rest.empty()) return {std::nullopt, data};
      auto [line, next] = getLine(rest);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      setHeader(block, strconv::TrimSpace(line.substr(0, colon)),
                strconv::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }

    size_t endIndex;
    size_t endTrailerIndex;
    // Without headers an empty body lets the END line follow the BEGIN line directly.
    if (block.headers.empty() && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }

    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    const std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    if (!getLine(restOfEndLine).line.empty()) continue;

    auto bytes = decodeBase64(rest.substr(0, endIndex));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    // From the "-----END " itself: with an empty body there is no "\n" before it.
    return {std::move(block), getLine(rest.substr(endIndex + kPemEnd.size() - 1)).rest};
  }
}

std::string Encode(const Block& block) {
  if (hasLineBreak(block.type)) Panic("pem: cannot encode a type that contains a line break");
  for (const auto& [key, value] : block.headers) {
    if (key.find(':') != std::string::npos) {
      Panic("pem: cannot encode a header key that contains a colon");
    }
    if (hasLineBreak(key) || hasLineBreak(value)) {
      Panic("pem: cannot encode a header that contains a line break");
    }
  }

  std::string out;
  const std::string body = Base64Encode(block.bytes);
  out.reserve(64 + 2 * block.type.size() + body.size() + body.size() / kPemLineLength);
  out.append(kPemStart.substr(1)).append(block.type).append("-----\n");
  if (!block.headers.empty()) {
    for (const auto& [key, value] : block.headers) {
      out.append(key).append(": ").append(value).push_back('\n');
    }
    out.push_back('\n');
  }
  for (size_t i = 0; i < body.size(); i += kPemLineLength) {
    out.append(body, i, kPemLineLength).push_back('\n');
  }
  out.append(kPemEnd.substr(1)).append(block.type).append("-----\n");
  return out;
}

}  // namespace quelt::pem
