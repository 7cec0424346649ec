/*
 * Puts one shared compressor into the gRPC registry; call_once keeps repeated or concurrent calls
 * from registering another.
 */
#include <memory>
#include <mutex>

#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/grpc/compressor.h"

namespace quelt::grpcsnappy {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { grpc::RegisterCompressor(std::make_shared<compressor>()); });
}

}  // namespace quelt::grpcsnappy
