#pragma once

// Interceptors that log every failed call, one per kind of call. Each logs one line through
// log::PrefixWith(lg, "[%s]", fullMethod) holding the error's text, and returns the results of
// the call unchanged; a call that succeeds logs nothing.
//
// The interceptors are immutable and may be shared by any number of servers, clients and calls.
// They log through lg as given, so a swappable logger (log::SwapLogger, log::BasicLogable's Log)
// takes later replacements into account. A null lg is a programmer error: the constructors panic
// with "Illegal nil argument".

#include <memory>

#include "platform/grpc/client.h"
#include "platform/grpc/server.h"

namespace quelt::log {
class Interface;
}  // namespace quelt::log

namespace quelt::grpclog {

// Logs when the handler fails.
grpc::UnaryServerInterceptor UnaryServerInterceptor(std::shared_ptr<log::Interface> lg);
// Logs when the stream's handler ends with an error.
grpc::StreamServerInterceptor StreamServerInterceptor(std::shared_ptr<log::Interface> lg);
// Logs when the invoker fails.
grpc::UnaryClientInterceptor UnaryClientInterceptor(std::shared_ptr<log::Interface> lg);
// Logs when the stream cannot be opened; errors met later on the stream are not logged.
grpc::StreamClientInterceptor StreamClientInterceptor(std::shared_ptr<log::Interface> lg);

}  // namespace quelt::grpclog
