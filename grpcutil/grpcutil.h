#pragma once

// What the system's gRPC servers and clients share on top of platform/grpc: TLS transport
// credentials built from PEM text, the mapping of a remote call's cancellation and time-out back
// to the local context errors, and the Server interface the daemon drives.

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/grpc/status.h"

namespace quelt::net {
class Listener;
}  // namespace quelt::net

namespace quelt::grpc {
class Server;
class ServerCredentials;
class ClientCredentials;
class ServerOption;
}  // namespace quelt::grpc

namespace quelt::log {
class Interface;
}  // namespace quelt::log

namespace quelt::grpcutil {

// A running gRPC server as the daemon sees it. Implementations are safe to use from any thread:
// GracefulStop and Stop are called from another thread while Serve runs.
class Server {
 public:
  virtual ~Server() = default;
  // Serves on lis until GracefulStop or Stop (then null) or until accepting fails for good (that
  // error). lis is closed when Serve returns.
  virtual Error Serve(std::shared_ptr<net::Listener> lis) = 0;
  // Stops accepting, lets running calls finish, then returns.
  virtual void GracefulStop() = 0;
  // Stops at once, cutting running calls.
  virtual void Stop() = 0;
};

// platform/grpc's server behind the Server interface; the calls pass through unchanged. s must
// not be null.
std::shared_ptr<Server> FromGRPCServer(std::shared_ptr<grpc::Server> s);

// The capability of an error to report a gRPC status (GRPCStatus, which may return null).
using grpcError = grpc::grpcError;

// Server credentials presenting the certificate chain crt (PEM, leaf first) with its private key
// key (PEM). A pair that does not parse or does not match fails with the TLS library's error,
// unchanged, and no credentials. With clientCAs empty, client certificates are not requested;
// otherwise every connection must present one issued by an authority of clientCAs (PEM), as
// net::TLSServerConfig::New describes. The credentials' configuration may be replaced later
// (ServerCredentials::Set, for a reload).
Result<std::shared_ptr<grpc::ServerCredentials>> NewServerTLS(std::string_view crt,
                                                              std::string_view key,
                                                              std::string_view clientCAs = {});

// Client credentials trusting the system's certificate authorities (none if they cannot be
// loaded) plus every certificate in crt (PEM; other blocks and text are skipped, so input
// without certificates adds nothing). The server's chain is verified against these roots and
// its name against the host the client dials; no client certificate is presented. Never fails.
std::shared_ptr<const grpc::ClientCredentials> NewClientTLS(std::string_view crt);

// As NewClientTLS, presenting the client certificate chain clientCert (PEM, leaf first) with its
// private key clientKey to a server that asks for one. A pair that does not load fails with the
// TLS library's error and no credentials.
Result<std::shared_ptr<const grpc::ClientCredentials>> NewClientTLSWithCertificate(
    std::string_view crt, std::string_view clientCert, std::string_view clientKey);

// The server option that logs the gRPC server's connection errors and refusals to lg, one line
// each, with client text in them escaped by log::Escape.
grpc::ServerOption ErrorLog(std::shared_ptr<log::Interface> lg);

// Null for null. An error that itself reports a status with code Canceled becomes Canceled(),
// one with DeadlineExceeded becomes DeadlineExceeded() (platform/base/context.h), so a remote
// call that was cancelled or timed out passes the same test as a local one. Every other error,
// a null status included, is returned unchanged.
Error ConvertError(const Error& err);

}  // namespace quelt::grpcutil
