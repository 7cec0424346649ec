#pragma once
// Standard base64 (RFC 4648, with padding).
#include <string>
#include <string_view>

namespace quelt {

// data in standard padded base64: "Zm9vYg==" for "foob".
std::string Base64Encode(std::string_view data);

}  // namespace quelt
