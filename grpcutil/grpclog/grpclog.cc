/*
 * Logs failed gRPC calls, on the server and the client side, for unary and streaming methods. Each
 * interceptor runs the next step first, writes one line if that returned an error, and hands the
 * outcome back unchanged, so logging does not alter what the caller sees. Successful calls leave
 * no line.
 */
#include "grpcutil/grpclog/grpclog.h"

#include <string>
#include <utility>

#include "log/escape.h"
#include "log/log.h"
#include "platform/base/error.h"

namespace quelt::grpclog {
namespace {

// The lambdas below call this while capturing, so a null logger panics when the interceptor is
// made and not at the first failed call.
std::shared_ptr<log::Interface> required(std::shared_ptr<log::Interface> lg) {
  if (!lg) Panic("Illegal nil argument");
  return lg;
}

void logFailure(const std::shared_ptr<log::Interface>& lg, const std::string& fullMethod,
                const Error& err) {
  // The message may quote what the peer sent (a refused point's tags); it stays one line.
  log::PrefixWith(lg, "[%s]", log::Escape(fullMethod))->Printf("%s", log::Escape(err.Message()));
}

}  // namespace

grpc::UnaryServerInterceptor UnaryServerInterceptor(std::shared_ptr<log::Interface> lg) {
  return [lg = required(std::move(lg))](const Context& ctx, const grpc::MessageLite& req,
                                        const grpc::UnaryServerInfo& info,
                                        const grpc::UnaryHandler& handler) {
    auto result = handler(ctx, req);
    if (result.err) logFailure(lg, info.fullMethod, result.err);
    return result;
  };
}

grpc::StreamServerInterceptor StreamServerInterceptor(std::shared_ptr<log::Interface> lg) {
  return
      [lg = required(std::move(lg))](grpc::ServerStream& stream, const grpc::StreamServerInfo& info,
                                     const grpc::StreamHandler& handler) {
        // The handler returns when it is done with the stream, so a failure is logged at the end
        // of the call and not when it happens.
        Error err = handler(stream);
        if (err) logFailure(lg, info.fullMethod, err);
        return err;
      };
}

grpc::UnaryClientInterceptor UnaryClientInterceptor(std::shared_ptr<log::Interface> lg) {
  return [lg = required(std::move(lg))](const Context& ctx, const std::string& method,
                                        const google::protobuf::MessageLite& req,
                                        google::protobuf::MessageLite* reply, grpc::ClientConn& cc,
                                        const grpc::UnaryInvoker& invoker,
                                        const std::vector<grpc::CallOption>& opts) {
    Error err = invoker(ctx, method, req, reply, cc, opts);
    if (err) logFailure(lg, method, err);
    return err;
  };
}

grpc::StreamClientInterceptor StreamClientInterceptor(std::shared_ptr<log::Interface> lg) {
  return [lg = required(std::move(lg))](const Context& ctx, const grpc::StreamDesc& desc,
                                        grpc::ClientConn& cc, const std::string& method,
                                        const grpc::Streamer& streamer,
                                        const std::vector<grpc::CallOption>& opts) {
    // Covers only the opening of the stream: an error met later, while sending or receiving on it,
    // does not pass through here.
    auto result = streamer(ctx, desc, cc, method, opts);
    if (result.err) logFailure(lg, method, result.err);
    return result;
  };
}

}  // namespace quelt::grpclog
