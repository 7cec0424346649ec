/*
 * Turns one PEM key pair, with optional client authorities, into a gRPC and an HTTP configuration,
 * each held in its own credentials object. New and Reload both go through build, which completes
 * the two before either is used.
 */
#include "grpcutil/server_tls.h"

#include <utility>

namespace quelt::grpcutil {
namespace {

struct pair {
  std::shared_ptr<const net::TLSServerConfig> grpc, http;
};

Result<pair> build(std::string_view crt, std::string_view key, std::string_view clientCAs) {
  auto [g, gerr] = net::TLSServerConfig::New(crt, key, net::DefaultALPN(), clientCAs);
  if (gerr) return {{}, gerr};
  // Differs from the gRPC configuration only in its empty protocol list.
  auto [h, herr] = net::TLSServerConfig::New(crt, key, {}, clientCAs);
  if (herr) return {{}, herr};
  return {{std::move(g), std::move(h)}, {}};
}

}  // namespace

ServerTLS::ServerTLS(std::shared_ptr<const net::TLSServerConfig> grpcCfg,
                     std::shared_ptr<const net::TLSServerConfig> httpCfg)
    : grpc_(std::make_shared<grpc::ServerCredentials>(std::move(grpcCfg))),
      http_(std::make_shared<grpc::ServerCredentials>(std::move(httpCfg))) {}

Result<std::shared_ptr<ServerTLS>> ServerTLS::New(std::string_view crt, std::string_view key,
                                                  std::string_view clientCAs) {
  auto [p, err] = build(crt, key, clientCAs);
  if (err) return {nullptr, err};
  // The constructor is private, which rules out make_shared here.
  return {std::shared_ptr<ServerTLS>(new ServerTLS(std::move(p.grpc), std::move(p.http))), {}};
}

Error ServerTLS::Reload(std::string_view crt, std::string_view key, std::string_view clientCAs) {
  auto [p, err] = build(crt, key, clientCAs);
  if (err) return err;
  // Reached only with both configurations built. The objects stay and their content changes, so
  // holders of GRPC() follow along.
  grpc_->Set(std::move(p.grpc));
  http_->Set(std::move(p.http));
  return {};
}

}  // namespace quelt::grpcutil
