#pragma once

// The client stub of the log server's service logd.Logger over a platform/grpc connection.

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string>
#include <vector>

#include "logger/logd/internal/logdrpc/logd_pb.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/grpc/client.h"

namespace quelt::logdrpc {

// The full path of the one method.
inline constexpr const char* kLogMessageMethod = "/logd.Logger/LogMessage";

// Calls the service on one connection, which it shares with its other users. Immutable; safe
// from any number of threads at once (the connection multiplexes the calls).
class LoggerClient final {
 public:
  // cc must not be null.
  explicit LoggerClient(std::shared_ptr<grpc::ClientConn> cc);

  // One unary call of kLogMessageMethod with in: the empty reply, or the call's status error
  // (see grpc::ClientConn::Invoke) and null.
  Result<std::unique_ptr<google::protobuf::Empty>> LogMessage(
      const Context& ctx, const ::logd::Message& in,
      const std::vector<grpc::CallOption>& opts = {}) const;

 private:
  const std::shared_ptr<grpc::ClientConn> cc_;
};

}  // namespace quelt::logdrpc
