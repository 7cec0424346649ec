/*
 * Authenticates gRPC calls by bearer token. A token file is checked, read and split into lines,
 * and its tokens are reduced to digests in an immutable set. TokenAuth holds the current set
 * behind a mutex and swaps in a new one on reload, so a check works on one whole set from start to
 * end. The interceptors take the token from a call's metadata, look it up, and run the handler
 * only on a match, while the server options let exempted methods past that check.
 */
#include "grpcutil/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/base/secret.h"
#include "platform/grpc/status.h"

namespace quelt::grpcutil {
namespace {

// A token file is a short list; anything much larger is not one.
constexpr off_t kMaxTokenFile = 1 << 20;

// A line feed is missing here because ReadTokenFile splits at it before trimming.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::array<unsigned char, 32> digest(std::string_view s) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Wipes a string that held secrets before its memory is given back.
void wipe(std::string& s) {
  // A plain memset could be optimised away, as the string is not read again; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::vector<std::string>> ReadTokenFile(const std::string& path) {
  using R = Result<std::vector<std::string>>;
  auto fail = [&](int errnum) { return R{{}, Errorf("%s: %s", path, std::strerror(errnum))}; };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // Closes the descriptor on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFD{fd};
  struct stat st {};
  // Type, mode and size are taken from the open descriptor, not the path, so they describe the
  // very file that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return R{{}, Errorf("%s: token file is not a regular file", path)};
  if (SecretFileTooOpen(st.st_mode, st.st_uid, ::geteuid())) {
    return R{{},
             Errorf("%s: token file must not be accessible by others, nor by the group unless "
                    "root owns it and the group only reads (mode %04o)",
                    path, static_cast<unsigned>(st.st_mode & 07777))};
  }
  // Checked before the buffer is allocated, so the file's size cannot demand more than the limit.
  if (st.st_size > kMaxTokenFile) {
    return R{{}, Errorf("%s: token file is larger than %d bytes", path, kMaxTokenFile)};
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the size seen by fstat is
  // reached. Bytes appended to the file since then are not read.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since wiping may change errno.
      int errnum = errno;
      wipe(text);
      return fail(errnum);
    }
    // The file became shorter after fstat; the resize below drops the unread tail.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::vector<std::string> tokens;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a final line feed nl is npos, and substr then takes all that is left. The text "a\n
    // # x\n\n b \r\n" yields "a" and "b": trimming comes first, so an indented "#" also starts a
    // skipped line.
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    tokens.emplace_back(line);
  }
  // Only now, because the views in the loop point into text; the tokens are copies of their own.
  wipe(text);
  return R{std::move(tokens), {}};
}

TokenSet::TokenSet(const std::vector<std::string>& tokens) {
  digests_.reserve(tokens.size());
  for (const std::string& t : tokens) digests_.push_back(digest(t));
}

bool TokenSet::Contains(std::string_view token) const {
  // Digests have one length whatever the token's, and every entry is compared.
  const auto d = digest(token);
  int found = 0;
  // The results are gathered with |= and without leaving the loop early, so the time does not tell
  // which entry matched.
  for (const auto& e : digests_) found |= CRYPTO_memcmp(d.data(), e.data(), d.size()) == 0;
  return found != 0;
}

Result<std::shared_ptr<const TokenSet>> LoadTokenFile(const std::string& path) {
  auto [tokens, err] = ReadTokenFile(path);
  if (err) return {nullptr, err};
  auto set = std::make_shared<const TokenSet>(tokens);
  // The set has its digests by now, so the plain tokens are no longer needed.
  for (std::string& t : tokens) wipe(t);
  if (set->Size() == 0) return {nullptr, Errorf("%s: token file holds no token", path)};
  return {std::move(set), {}};
}

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // Leaves at least one character after the scheme, which rest.front() below relies on.
  if (authorization.size() <= kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  std::string_view rest = authorization.substr(kScheme.size());
  // "Bearer abc" leaves " abc" and gives "abc"; "Bearerabc" is refused here.
  if (rest.front() != ' ') return {};
  return trim(rest);
}

Result<std::shared_ptr<TokenAuth>> TokenAuth::Load(std::string path) {
  auto [set, err] = LoadTokenFile(path);
  if (err) return {nullptr, err};
  // The constructor is private, which make_shared cannot reach.
  return {std::shared_ptr<TokenAuth>(new TokenAuth(std::move(path), std::move(set))), {}};
}

Error TokenAuth::Reload() {
  // The file is read before the lock is taken, so calls being checked do not wait for the disk.
  auto [set, err] = LoadTokenFile(path_);
  if (err) return err;
  std::lock_guard lock(mu_);
  tokens_ = std::move(set);
  return {};
}

std::shared_ptr<const TokenSet> TokenAuth::Tokens() const {
  std::lock_guard lock(mu_);
  // Returns a shared copy, so a caller's set stays alive when Reload replaces it.
  return tokens_;
}

Error TokenAuth::Check(const grpc::Metadata& md) const {
  std::string_view token;
  for (const auto& [k, v] : md) {
    if (k == "authorization") {
      token = BearerToken(v);
      // Only the first authorization entry counts: if it is malformed, a good one after it is not
      // tried.
      break;
    }
  }
  if (token.empty())
    return grpc::NewStatusError(grpc::Code::Unauthenticated, "missing bearer token");
  if (!Tokens()->Contains(token)) {
    return grpc::NewStatusError(grpc::Code::Unauthenticated, "invalid bearer token");
  }
  return {};
}

grpc::StreamServerInterceptor TokenAuth::StreamInterceptor() const {
  // The interceptor shares ownership of this object, so it may outlive the caller's pointer. That
  // needs an object held by a shared_ptr, as Load makes it.
  return [self = shared_from_this()](grpc::ServerStream& stream, const grpc::StreamServerInfo&,
                                     const grpc::StreamHandler& handler) -> Error {
    if (Error err = self->Check(stream.RequestMetadata())) return err;
    return handler(stream);
  };
}

grpc::UnaryServerInterceptor TokenAuth::UnaryInterceptor() const {
  return [self = shared_from_this()](
             const Context& ctx, const grpc::MessageLite& req, const grpc::UnaryServerInfo& info,
             const grpc::UnaryHandler& handler) -> Result<std::unique_ptr<grpc::MessageLite>> {
    static const grpc::Metadata kNone;
    // A call without metadata is checked against an empty list and so fails with "missing bearer
    // token".
    if (Error err = self->Check(info.requestMetadata ? *info.requestMetadata : kNone)) {
      return {nullptr, err};
    }
    return handler(ctx, req);
  };
}

std::vector<grpc::ServerOption> TokenAuth::ServerOptions(
    std::function<bool(std::string_view)> exempt) const {
  // Each interceptor keeps its own copy of exempt, which must hold a callable: calling an empty
  // std::function throws.
  return {
      grpc::ChainStreamInterceptor(
          {[check = StreamInterceptor(), exempt](grpc::ServerStream& stream,
                                                 const grpc::StreamServerInfo& info,
                                                 const grpc::StreamHandler& handler) {
            if (exempt(info.fullMethod)) return handler(stream);
            return check(stream, info, handler);
          }}),
      grpc::ChainUnaryInterceptor(
          {[check = UnaryInterceptor(), exempt](
               const Context& c, const grpc::MessageLite& req, const grpc::UnaryServerInfo& info,
               const grpc::UnaryHandler& handler) -> Result<std::unique_ptr<grpc::MessageLite>> {
            if (exempt(info.fullMethod)) return handler(c, req);
            return check(c, req, info, handler);
          }}),
  };
}

}  // namespace quelt::grpcutil
