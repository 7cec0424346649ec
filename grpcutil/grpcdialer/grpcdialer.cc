/*
 * Builds each dial option by layering functions: the TCP and WebSocket variants obtain a netutil
 * dial function, WithRetryContextDialer adds the retries, and WithContextDialer adapts the result
 * to the gRPC signature by dropping the string argument.
 */
#include "grpcutil/grpcdialer/grpcdialer.h"

namespace quelt::grpcdialer {

grpc::DialOption WithContextDialer(netutil::DialWithContextFunc dial) {
  return grpc::WithContextDialer(
      [dial = std::move(dial)](const Context& ctx, const std::string&) { return dial(ctx); });
}

grpc::DialOption WithRetryContextDialer(netutil::DialWithContextFunc dial) {
  return WithContextDialer(netutil::RetryDialWithContext(std::move(dial)));
}

grpc::DialOption TCPDialer(std::string address, int port, std::shared_ptr<log::Interface> lg) {
  return WithRetryContextDialer(
      netutil::DefaultTCPDialWithContextFunc(std::move(address), port, std::move(lg)));
}

grpc::DialOption WebSocketDialer(std::string uri, std::shared_ptr<log::Interface> lg) {
  return WithRetryContextDialer(
      netutil::WebSocketDialWithContextFunc(std::move(uri), std::move(lg)));
}

}  // namespace quelt::grpcdialer
