/*
 * Collects each value stored under one key, comparing keys exactly, by linear scan.
 */
#include "platform/grpc/metadata.h"

namespace quelt::grpc {

std::vector<std::string> MetadataValues(const Metadata& md, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : md) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace quelt::grpc
