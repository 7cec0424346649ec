/*
 * Forwards each call to the shared connection's Invoke, handing back either a reply the caller
 * owns or the connection's error as it came; a null connection panics at construction, before any
 * call.
 */
#include "logger/logd/internal/logdrpc/logdrpc.h"

#include <utility>

namespace quelt::logdrpc {

LoggerClient::LoggerClient(std::shared_ptr<grpc::ClientConn> cc) : cc_(std::move(cc)) {
  if (!cc_) Panic("Illegal nil argument");
}

Result<std::unique_ptr<google::protobuf::Empty>> LoggerClient::LogMessage(
    const Context& ctx, const ::logd::Message& in,
    const std::vector<grpc::CallOption>& opts) const {
  auto out = std::make_unique<google::protobuf::Empty>();
  if (Error err = cc_->Invoke(ctx, kLogMessageMethod, in, out.get(), opts)) return {nullptr, err};
  return {std::move(out), {}};
}

}  // namespace quelt::logdrpc
