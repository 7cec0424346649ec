#include "sslflag/sslflag.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/pem/pem.h"
#include "platform/pem/x509.h"
#include "sslflag/path.h"

namespace quelt::sslflag {
namespace {

constexpr std::string_view kFlagName = "ssl-cert-file";
constexpr std::string_view kCertEnv = "QUELT_SSL_CERT";
constexpr std::string_view kKeyCertEnv = "QUELT_SSL_KEY_CERT";
constexpr std::string_view kKeyEnv = "QUELT_SSL_KEY";

// Overwrites the whole buffer, including what a shorter value or a move left behind in it.
void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

const char* lookupEnv(std::string_view name) { return std::getenv(std::string(name).c_str()); }

std::string getEnv(std::string_view name) {
  const char* v = lookupEnv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "open /etc/x: no such file or directory", as Go's os.PathError prints it.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return errors::New(Sprintf("%s %s: %s", op, path, text));
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, pathError("open", path, errno)};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int errnum = errno;
      ::close(fd);
      return {{}, pathError("read", path, errnum)};
    }
  }
  ::close(fd);
  return {std::move(data), {}};
}

std::string certState(std::string_view certVar) {
  const char* v = lookupEnv(certVar);
  if (v == nullptr) return "unset";
  if (*v == '\0') return "set, but empty";
  if (validateSSLCert(v)) return "set, but invalid";
  return "set";
}

std::string keyState(std::string_view keyVar) {
  const char* v = lookupEnv(keyVar);
  if (v == nullptr) return "unset";
  if (*v == '\0') return "set, but empty";
  return "set";
}

}  // namespace

Error validateSSLCert(std::string_view pemText) {
  std::string_view rest = pemText;
  for (;;) {
    pem::DecodeResult d = pem::Decode(rest);
    if (!d.block) return {};
    rest = d.rest;
    if (d.block->type != "CERTIFICATE" || !d.block->headers.empty()) continue;
    auto [cert, err] = pem::ParseCertificate(d.block->bytes);
    if (err) return err;
  }
}

Result<std::string> ParseSSLCert(std::string_view path, std::string_view certVar) {
  std::string certs;
  if (!path.empty()) {
    auto [data, err] = readFile(std::string(path));
    if (err) return {{}, Errorf("unable to read certificate file: %w", err)};
    certs = std::move(data);
  }
  if (!certVar.empty()) {
    if (const char* v = lookupEnv(certVar)) certs += v;
  }
  if (Error err = validateSSLCert(certs)) {
    return {{}, Errorf("certificate validation failed: %w", err)};
  }
  return {std::move(certs), {}};
}

CertAndKey ParseSSLCertAndKey(std::string_view certVar, std::string_view keyVar) {
  CertAndKey r;
  if (!certVar.empty()) r.cert = getEnv(certVar);
  if (!keyVar.empty()) {
    // The environment's own copy of the key cannot be wiped safely (the C library may still
    // index it); removing the variable at least keeps it from child processes and later readers.
    r.key = getEnv(keyVar);
    ::unsetenv(std::string(keyVar).c_str());
  }
  if (Error err = validateSSLCert(r.cert)) {
    wipe(r.key);
    return {{}, {}, Errorf("certificate validation failed: %w", err)};
  }
  return r;
}

std::string SSLCertEnvUsage(std::string_view flagName, std::string_view certVar) {
  return Sprintf(
      "The flag -%s can be used to specify the path to a file from which to read SSL "
      "certificates. SSL certificates will also be read from the environment variable %s "
      "(currently %s).",
      flagName, certVar, certState(certVar));
}

std::string SSLCertAndKeyEnvUsage(std::string_view certVar, std::string_view keyVar) {
  return Sprintf(
      "The SSL private key will be read from the environment variable %s (currently %s), and "
      "the corresponding certificate will be read from the environment variable %s (currently "
      "%s).",
      keyVar, keyState(keyVar), certVar, certState(certVar));
}

// Flag

struct Flag::state {
  std::mutex m;
  // Guarded by m.
  std::string path;
  bool hasParsed = false;
  std::string cert;
  Error err;
};

Flag NewFlag() { return Flag(std::make_shared<Flag::state>()); }

std::string Flag::Description() const { return "The path to the SSL certificate file"; }

std::string Flag::Name() const { return std::string(kFlagName); }

Error Flag::Parse(std::string_view text) {
  if (!s_) return errors::New("flag is nil");
  auto [path, err] = expandHome(text);
  if (err) return err;
  std::lock_guard lock(s_->m);
  s_->path = std::move(path);
  return {};
}

std::string Flag::Usage() const { return SSLCertEnvUsage(kFlagName, kCertEnv); }

Result<std::string> Flag::Certificate() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  if (!s_->hasParsed) {
    s_->hasParsed = true;
    auto [cert, err] = ParseSSLCert(s_->path, kCertEnv);
    s_->cert = std::move(cert);
    s_->err = err;
  }
  if (s_->err) return {{}, s_->err};
  return {s_->cert, {}};
}

// Set

struct Set::state {
  std::mutex m;
  // Guarded by m.
  std::string cert;
  std::string key;

  ~state() { wipe(key); }
};

Set NewSet() { return Set(std::make_shared<Set::state>()); }

std::vector<std::shared_ptr<flag::Flag>> Set::Flags() const { return {}; }

std::string Set::Name() const { return "SSL private key"; }

std::string Set::UsageFooter() const { return {}; }

std::string Set::UsageHeader() const { return SSLCertAndKeyEnvUsage(kKeyCertEnv, kKeyEnv); }

Error Set::Validate() {
  if (!s_) return errors::New("flag set is nil");
  CertAndKey r = ParseSSLCertAndKey(kKeyCertEnv, kKeyEnv);
  if (r.err) return r.err;
  std::lock_guard lock(s_->m);
  s_->cert = std::move(r.cert);
  wipe(s_->key);
  s_->key = std::move(r.key);
  wipe(r.key);
  return {};
}

std::string Set::Certificate() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->cert;
}

std::string Set::Key() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->key;
}

CertAndKey Set::RequireCertAndKey() const {
  CertAndKey r;
  if (s_) {
    std::lock_guard lock(s_->m);
    r.cert = s_->cert;
    r.key = s_->key;
  }
  if (r.cert.empty()) {
    r.err = errors::New("an SSL key certificate must be provided");
  } else if (r.key.empty()) {
    r.err = errors::New("an SSL key must be provided");
  }
  return r;
}

}  // namespace quelt::sslflag
