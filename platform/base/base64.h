#pragma once
// Standard base64 (RFC 4648, with padding).
#include <string>
#include <string_view>

namespace quelt {

// data in standard padded base64: "Zm9vYg==" for "foob".
std::string Base64Encode(std::string_view data);

// The bytes of standard padded base64 text; false (and out unspecified) for text that is not
// exactly that: a length that is not a multiple of 4, a byte outside the alphabet, padding
// anywhere but at the end, or unused bits that are not zero.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace quelt
