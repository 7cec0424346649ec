#pragma once

// Bearer-token authentication of gRPC calls: a set of tokens read from a file that only its
// owner may read, a holder that re-reads it on request, and the server interceptor that refuses
// a call without one of the tokens.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/server.h"

namespace quelt::grpcutil {

// The tokens of a token file, in order: one per line, white space around each trimmed, blank
// lines and lines starting with "#" skipped. The file must be closed to others, and to its group
// unless root owns it and the group only reads (SecretFileTooOpen: "<path>: token file must not
// be accessible by others, nor by the group unless root owns it and the group only reads (mode
// 0644)"); other failures read "<path>: <reason>". An empty list is no error here. The tokens are
// never put in an error.
Result<std::vector<std::string>> ReadTokenFile(const std::string& path);

// Tokens a caller may present, kept as their SHA-256 digests only. Immutable.
class TokenSet final {
 public:
  explicit TokenSet(const std::vector<std::string>& tokens);

  // Whether token is one of the set. The time taken depends on the size of the set, not on
  // the token or on which entry (if any) matches.
  bool Contains(std::string_view token) const;
  size_t Size() const { return digests_.size(); }

 private:
  std::vector<std::array<unsigned char, 32>> digests_;
};

// ReadTokenFile's tokens as a set; an empty one fails ("<path>: token file holds no token").
Result<std::shared_ptr<const TokenSet>> LoadTokenFile(const std::string& path);

// The token of an "authorization" value "Bearer <token>" (the scheme in any case, spaces after
// it skipped); empty when the value is not of that form.
std::string_view BearerToken(std::string_view authorization);

// The tokens of one file, re-read on Reload. Safe from any thread: calls check against the set
// loaded last while Reload runs.
class TokenAuth final : public std::enable_shared_from_this<TokenAuth> {
 public:
  // Reads path now; LoadTokenFile's error and no object when that fails.
  static Result<std::shared_ptr<TokenAuth>> Load(std::string path);

  TokenAuth(const TokenAuth&) = delete;
  TokenAuth& operator=(const TokenAuth&) = delete;

  // Reads the file again. On success the new set replaces the old one; on failure the old one
  // stays and the error is returned.
  Error Reload();

  // Null when md carries "authorization: Bearer <token>" naming a token of the set; else an
  // Unauthenticated status error, "missing bearer token" or "invalid bearer token".
  Error Check(const grpc::Metadata& md) const;

  // A stream interceptor that runs Check on the request metadata before the handler, so that a
  // refused call ends before any of its messages is read.
  grpc::StreamServerInterceptor StreamInterceptor() const;
  // The same for unary calls, whose one request message the server has already read and parsed
  // when interceptors run (the handler is not called).
  grpc::UnaryServerInterceptor UnaryInterceptor() const;
  // The server options that check every call, stream or unary, except those of the methods
  // exempt names (by their full name, such as the health service's, which load balancers probe
  // without credentials).
  std::vector<grpc::ServerOption> ServerOptions(
      std::function<bool(std::string_view fullMethod)> exempt) const;

  const std::string& Path() const { return path_; }
  // The set in use now.
  std::shared_ptr<const TokenSet> Tokens() const;

 private:
  TokenAuth(std::string path, std::shared_ptr<const TokenSet> tokens)
      : path_(std::move(path)), tokens_(std::move(tokens)) {}

  const std::string path_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const TokenSet> tokens_;
};

}  // namespace quelt::grpcutil
