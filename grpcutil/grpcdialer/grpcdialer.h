#pragma once

// Dial options that make a gRPC client connection open its byte stream with one of our dial
// functions (TCP or WebSocket, retried with back-off) instead of dialing its target itself. None
// of them does any input or output until the connection dials.

#include <memory>
#include <string>

#include "log/log.h"
#include "netutil/netutil.h"
#include "platform/grpc/client.h"

namespace quelt::grpcdialer {

// Installs dial as the connection's dialer, called with the connection attempt's context; the
// target the ClientConn was made for is ignored.
grpc::DialOption WithContextDialer(netutil::DialWithContextFunc dial);
// WithContextDialer(netutil::RetryDialWithContext(dial)).
grpc::DialOption WithRetryContextDialer(netutil::DialWithContextFunc dial);
// Retried TCP dials to address:port, logged to lg (null discards).
grpc::DialOption TCPDialer(std::string address, int port, std::shared_ptr<log::Interface> lg);
// Retried WebSocket dials to uri, logged to lg (null discards).
grpc::DialOption WebSocketDialer(std::string uri, std::shared_ptr<log::Interface> lg);

}  // namespace quelt::grpcdialer
