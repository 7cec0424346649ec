/*
 * Thin adapters between the daemon's needs and platform/grpc and platform/net. Credentials are
 * made in two steps, first a TLS configuration from PEM text and then the credentials around it,
 * so a configuration that fails to load yields its error and no credentials. Nothing here keeps
 * state between calls; the server wrapper and the log callback share ownership of what they were
 * given.
 */
#include "grpcutil/grpcutil.h"

#include <utility>

#include "log/escape.h"
#include "log/log.h"
#include "platform/base/context.h"
#include "platform/grpc/credentials.h"
#include "platform/grpc/server.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace quelt::grpcutil {
namespace {

// Takes no lock: s_ never changes after construction, so calls from several threads meet only in
// the wrapped server.
class grpcServer final : public Server {
 public:
  explicit grpcServer(std::shared_ptr<grpc::Server> s) : s_(std::move(s)) {}

  Error Serve(std::shared_ptr<net::Listener> lis) override { return s_->Serve(std::move(lis)); }
  void GracefulStop() override { s_->GracefulStop(); }
  void Stop() override { s_->Stop(); }

 private:
  const std::shared_ptr<grpc::Server> s_;
};

}  // namespace

std::shared_ptr<Server> FromGRPCServer(std::shared_ptr<grpc::Server> s) {
  // Checked at wrapping because the forwarding methods dereference s_ without a test.
  if (!s) Panic("Illegal nil argument");
  return std::make_shared<grpcServer>(std::move(s));
}

Result<std::shared_ptr<grpc::ServerCredentials>> NewServerTLS(std::string_view crt,
                                                              std::string_view key,
                                                              std::string_view clientCAs) {
  auto [cfg, err] = net::TLSServerConfig::New(crt, key, net::DefaultALPN(), clientCAs);
  if (err) return {nullptr, err};
  return {std::make_shared<grpc::ServerCredentials>(std::move(cfg)), {}};
}

std::shared_ptr<const grpc::ClientCredentials> NewClientTLS(std::string_view crt) {
  return std::make_shared<const grpc::ClientCredentials>(net::TLSClientConfig::FromPEM(crt),
                                                         std::string());
}

Result<std::shared_ptr<const grpc::ClientCredentials>> NewClientTLSWithCertificate(
    std::string_view crt, std::string_view clientCert, std::string_view clientKey) {
  auto [cfg, err] = net::TLSClientConfig::WithClientCertificate(crt, clientCert, clientKey);
  if (err) return {nullptr, err};
  return {std::make_shared<const grpc::ClientCredentials>(std::move(cfg), std::string()), {}};
}

Error ConvertError(const Error& err) {
  // Only the error's own status counts: a status further down a chain belongs to some other
  // operation that the outer error reports on.
  const auto* e = dynamic_cast<const grpcError*>(err.Impl());
  if (!e) return err;
  const grpc::Status* s = e->GRPCStatus();
  if (!s) return err;
  switch (s->Code()) {
    // The local error replaces the whole remote one, so the status's message is lost; with other
    // codes, such as Unavailable, the caller keeps the original error and its text.
    case grpc::Code::Canceled:
      return Canceled();
    case grpc::Code::DeadlineExceeded:
      return DeadlineExceeded();
    default:
      return err;
  }
}

grpc::ServerOption ErrorLog(std::shared_ptr<log::Interface> lg) {
  if (!lg) return grpc::ErrorLog(nullptr);
  // The callback holds its own reference to lg, which keeps the logger alive as long as the
  // callback exists. The line goes through "%s" so that a percent sign in it is not taken for a
  // format.
  return grpc::ErrorLog([lg](std::string_view line) { lg->Printf("%s", line); },
                        [](std::string_view text) { return log::Escape(text); });
}

}  // namespace quelt::grpcutil
