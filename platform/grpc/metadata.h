#pragma once

// Metadata: the custom headers of a call (keys in lower case; a key may repeat). A plain value
// type.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::grpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The values of key (lower case) in md, in order.
std::vector<std::string> MetadataValues(const Metadata& md, std::string_view key);

}  // namespace quelt::grpc
