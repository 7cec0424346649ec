/*
 * Loads an SSL certificate and private key from environment variables or files and offers them
 * through command-line flags. Flag stores a path when parsed and loads certificates on the first
 * Certificate call, keeping the result. The flags of a Set only store paths in the state they
 * share with it; Set::Validate then reads the variables and files, refuses a double source and
 * stores the pair, which the getters copy out. So parsing comes first, then Validate, then the
 * getters. A mutex guards each state, and key buffers are wiped before they are dropped on the
 * error paths.
 */
#include "sslflag/sslflag.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/base/secret.h"
#include "platform/pem/pem.h"
#include "platform/pem/x509.h"
#include "sslflag/path.h"

namespace quelt::sslflag {
namespace {

constexpr std::string_view kFlagName = "ssl-cert-file";
// Flag adds this variable's certificates to those of its file, whereas Set takes each half of its
// pair from either a variable or a file, not both.
constexpr std::string_view kCertEnv = "QUELT_SSL_CERT";
constexpr std::string_view kKeyCertEnv = "QUELT_SSL_KEY_CERT";
constexpr std::string_view kKeyEnv = "QUELT_SSL_KEY";
constexpr std::string_view kKeyCertFileFlag = "ssl-key-cert-file";
constexpr std::string_view kKeyFileFlag = "ssl-key-file";
constexpr std::string_view kKeyCertFileEnv = "QUELT_SSL_KEY_CERT_FILE";
constexpr std::string_view kKeyFileEnv = "QUELT_SSL_KEY_FILE";

// A private key is a few KiB at most; the bound only keeps a wrong path from filling memory.
constexpr off_t kMaxKeyFile = 1 << 20;

// getenv needs a terminated string, which a string_view does not promise. The result points into
// the environment, so use or copy it before the variable changes.
const char* lookupEnv(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// Unset and empty look the same here; callers that must tell them apart use lookupEnv.
std::string getEnv(std::string_view name) {
  const char* v = lookupEnv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "open /etc/x: no such file or directory", as Go's os.PathError prints it.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so only
  // the returned pointer counts.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return errors::New(Sprintf("%s %s: %s", op, path, text));
}

// For certificates only: the data passes through a stack buffer and a growing string, and neither
// is wiped. Keys go through ReadPrivateKeyFile.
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
      // close may overwrite errno, so it is saved first.
      const int errnum = errno;
      ::close(fd);
      return {{}, pathError("read", path, errnum)};
    }
  }
  ::close(fd);
  return {std::move(data), {}};
}

// "unset", or "\"<value>\"" for a variable that names a file.
std::string pathState(std::string_view var) {
  const char* v = lookupEnv(var);
  return v == nullptr ? "unset" : Sprintf("%q", std::string(v));
}

std::string certState(std::string_view certVar) {
  const char* v = lookupEnv(certVar);
  if (v == nullptr) return "unset";
  if (*v == '\0') return "set, but empty";
  if (validateSSLCert(v)) return "set, but invalid";
  return "set";
}

// Reports only whether there is a value; the key itself stays out of the usage text.
std::string keyState(std::string_view keyVar) {
  const char* v = lookupEnv(keyVar);
  if (v == nullptr) return "unset";
  if (*v == '\0') return "set, but empty";
  return "set";
}

}  // namespace

void Wipe(std::string& s) {
  // The capacity, not the size, is cleared, since bytes of an earlier, longer value can remain
  // past the end. OPENSSL_cleanse is used because a plain memset before the string dies may be
  // optimized away.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

Error checkPrivateKeyMode(const std::string& path, unsigned mode, unsigned uid, unsigned euid) {
  if (!SecretFileTooOpen(mode, uid, euid)) return {};
  // The mask drops the file type that st_mode also carries: 0100644 is printed as 0644.
  return Errorf(
      "permissions %04o for private key file %s are too open: it must not be accessible by "
      "others, nor by the group unless owned by root (and then only readable)",
      mode & 07777, path);
}

Result<std::string> ReadPrivateKeyFile(const std::string& path) {
  // The open comes before the check for a regular file, so O_NOCTTY keeps a path to a terminal
  // from making it the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return {{}, Errorf("unable to read private key file: %w", pathError("open", path, errno))};
  // Declared only after open succeeded, so each return below closes a valid descriptor.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFD{fd};
  struct stat st {};
  // fstat looks at the open descriptor, not the path, so the checks below concern the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return {{}, Errorf("unable to read private key file: %w", pathError("stat", path, errno))};
  }
  if (!S_ISREG(st.st_mode)) return {{}, Errorf("private key file %s is not a regular file", path)};
  const unsigned euid = ::geteuid();
  if (st.st_uid != euid && st.st_uid != 0) {
    return {{},
            Errorf("private key file %s is owned by uid %d, neither this process's user (uid %d) "
                   "nor root",
                   path, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(euid))};
  }
  if (Error err = checkPrivateKeyMode(path, st.st_mode, st.st_uid, euid)) return {{}, err};
  // Exactly 1048576 bytes still pass. The check must precede the allocation, which takes its size
  // from st_size.
  if (st.st_size > kMaxKeyFile) {
    return {{}, Errorf("private key file %s is larger than 1MiB", path)};
  }
  // Read into storage allocated once, so that no copy of the key is left behind by a
  // reallocation; the byte beyond the size shows a file that grew meanwhile.
  std::string key(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  // For a 1700-byte file key has 1701 bytes: got reaches 1700, and the next read, for one byte,
  // returns 0 and ends the loop. If the file grew, got becomes 1701 and the result is refused.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int errnum = errno;
      Wipe(key);
      return {{}, Errorf("unable to read private key file: %w", pathError("read", path, errnum))};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(st.st_size)) {
    Wipe(key);
    return {{}, Errorf("private key file %s changed while it was read", path)};
  }
  // Drops the spare byte; shrinking does not reallocate, so no second copy of the key arises.
  key.resize(got);
  return {std::move(key), {}};
}

// Parses each CERTIFICATE block without headers and returns the first error. Other blocks are
// skipped, and text with no block gives no error, which lets an unset variable pass in
// ParseSSLCertAndKey.
Error validateSSLCert(std::string_view pemText) {
  std::string_view rest = pemText;
  for (;;) {
    pem::DecodeResult d = pem::Decode(rest);
    if (!d.block) return {};
    // Must come before the continue, or a skipped block would be decoded again without end.
    rest = d.rest;
    if (d.block->type != "CERTIFICATE" || !d.block->headers.empty()) continue;
    auto [cert, err] = pem::ParseCertificate(d.block->bytes);
    if (err) return err;
  }
}

// Joins the file's text and the variable's, file first; an empty argument turns its source off.
// Each is validated separately, so the error can name the source at fault.
Result<std::string> ParseSSLCert(std::string_view path, std::string_view certVar) {
  std::string certs;
  if (!path.empty()) {
    auto [data, err] = readFile(std::string(path));
    if (err) return {{}, Errorf("unable to read certificate file: %w", err)};
    if (Error verr = validateSSLCert(data)) {
      return {{}, Errorf("certificate validation failed: %s: %w", path, verr)};
    }
    certs = std::move(data);
  }
  if (!certVar.empty()) {
    if (const char* v = lookupEnv(certVar)) {
      if (Error err = validateSSLCert(v)) {
        return {{}, Errorf("certificate validation failed: %s: %w", certVar, err)};
      }
      certs += v;
    }
  }
  return {std::move(certs), {}};
}

// Takes the key out of the environment, even if the certificate then proves invalid, so a second
// call with the same keyVar finds none. As unsetenv changes the environment, no other thread
// should be using it during the call.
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
    Wipe(r.key);
    return {{}, {}, Errorf("certificate validation failed: %s: %w", certVar, err)};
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
  // Set by the first Certificate call, whether it succeeds or not.
  bool hasParsed = false;
  std::string cert;
  Error err;
};

Flag NewFlag() { return Flag(std::make_shared<Flag::state>()); }

std::string Flag::Description() const { return "The path to the SSL certificate file"; }

std::string Flag::Name() const { return std::string(kFlagName); }

// The path is expanded before the lock is taken, and a failure leaves the earlier path in place.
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
    // Errors are kept as well: later calls return the same outcome without reading again, and a
    // Parse after this point no longer affects it.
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
  std::string certFileFlag;  // the expanded flag values; empty when not given
  std::string keyFileFlag;
  std::string certFile;  // the files Validate read
  std::string keyFile;
  std::string cert;
  std::string key;

  // Runs when the last owner goes. The flags from Set::Flags are owners too, so the key may
  // outlive the Set.
  ~state() { Wipe(key); }
};

namespace {

// The file named by the flag's value, else by the variable naming its default; empty for none.
Result<std::string> keyPairFile(const std::string& flagValue, std::string_view flagName,
                                std::string_view fileVar) {
  // fileFlag::Parse has already expanded this value; only the variable's value still needs
  // expandPath.
  if (!flagValue.empty()) return {flagValue, {}};
  const std::string fromVar = getEnv(fileVar);
  // A variable set to the empty string counts as not given.
  if (fromVar.empty()) return {};
  auto [path, err] = expandPath(fromVar);
  if (err) return {{}, Errorf("-%s: %w", flagName, err)};
  return {std::move(path), {}};
}

}  // namespace

// A file flag of the key pair: the expanded path goes to a member of the set's state. The key
// file's flag carries the usage paragraph of both.
class Set::fileFlag final : public flag::Flag {
 public:
  fileFlag(std::shared_ptr<Set::state> s, std::string Set::state::*path, bool key)
      : s_(std::move(s)), path_(path), key_(key) {}

  std::string Description() const override {
    return Sprintf("The path to the file of the SSL %s, PEM (default: $%s)",
                   key_ ? "private key" : "key certificate", key_ ? kKeyFileEnv : kKeyCertFileEnv);
  }
  std::string Name() const override { return std::string(key_ ? kKeyFileFlag : kKeyCertFileFlag); }
  // Empty text is stored as an empty path, which keyPairFile takes as "not given", so the
  // variable's default applies again.
  Error Parse(std::string_view text) override {
    auto [path, err] = expandPath(text);
    if (err) return err;
    std::lock_guard lock(s_->m);
    (*s_).*path_ = std::move(path);
    return {};
  }
  std::string Usage() const override {
    if (!key_) return {};
    return Sprintf(
        "The flags -%s and -%s name files to read the certificate and the private key from "
        "instead; their defaults come from the environment variables %s (currently %s) and %s "
        "(currently %s). A path may start with $CREDENTIALS_DIRECTORY, the folder of a systemd "
        "service's credentials. Give each of the two one way: a file and its variable together "
        "are an error. The key file must not be accessible by others, nor by its group unless it "
        "is owned by root.",
        kKeyCertFileFlag, kKeyFileFlag, kKeyCertFileEnv, pathState(kKeyCertFileEnv), kKeyFileEnv,
        pathState(kKeyFileEnv));
  }

 private:
  const std::shared_ptr<Set::state> s_;
  std::string Set::state::*const path_;
  const bool key_;
};

Set NewSet() { return Set(std::make_shared<Set::state>()); }

std::vector<std::shared_ptr<flag::Flag>> Set::Flags() const {
  if (!s_) return {};
  return {std::make_shared<fileFlag>(s_, &state::certFileFlag, false),
          std::make_shared<fileFlag>(s_, &state::keyFileFlag, true)};
}

std::string Set::Name() const { return "SSL private key"; }

std::string Set::UsageFooter() const { return {}; }

std::string Set::UsageHeader() const { return SSLCertAndKeyEnvUsage(kKeyCertEnv, kKeyEnv); }

// Nothing is stored until all checks pass, so a failure keeps the earlier values. A missing
// certificate or key is no error here; RequireCertAndKey reports that. Call it once, because the
// key variable is gone after the first run.
Error Set::Validate() {
  if (!s_) return errors::New("flag set is nil");
  CertAndKey r = ParseSSLCertAndKey(kKeyCertEnv, kKeyEnv);
  if (r.err) return r.err;
  std::string certFlag, keyFlag;
  {
    // Held just for the copies, so that getters need not wait for the file reads below.
    std::lock_guard lock(s_->m);
    certFlag = s_->certFileFlag;
    keyFlag = s_->keyFileFlag;
  }
  // From here on r.key may hold the key from the environment, so error returns go through this.
  auto fail = [&](Error err) {
    Wipe(r.key);
    return err;
  };
  auto [certFile, cfErr] = keyPairFile(certFlag, kKeyCertFileFlag, kKeyCertFileEnv);
  if (cfErr) return fail(cfErr);
  auto [keyFile, kfErr] = keyPairFile(keyFlag, kKeyFileFlag, kKeyFileEnv);
  if (kfErr) return fail(kfErr);
  if (!certFile.empty() && !r.cert.empty()) {
    return fail(Errorf("the SSL key certificate is given both by -%s and by %s: give one",
                       kKeyCertFileFlag, kKeyCertEnv));
  }
  if (!keyFile.empty() && !r.key.empty()) {
    return fail(
        Errorf("the SSL key is given both by -%s and by %s: give one", kKeyFileFlag, kKeyEnv));
  }
  if (!certFile.empty()) {
    // The empty variable name limits this to the file; r.cert is known to be empty, so nothing is
    // lost by replacing it.
    auto [cert, err] = ParseSSLCert(certFile, "");
    if (err) return fail(err);
    r.cert = std::move(cert);
  }
  if (!keyFile.empty()) {
    auto [key, err] = ReadPrivateKeyFile(keyFile);
    if (err) return fail(err);
    Wipe(r.key);
    r.key = std::move(key);
  }
  std::lock_guard lock(s_->m);
  s_->certFile = std::move(certFile);
  s_->keyFile = std::move(keyFile);
  s_->cert = std::move(r.cert);
  // Wiped before the assignment, which could otherwise free the old buffer with the previous key
  // still in it.
  Wipe(s_->key);
  s_->key = std::move(r.key);
  // A moved-from string may keep its bytes: short strings are copied, not handed over.
  Wipe(r.key);
  return {};
}

// Empty before Validate succeeds, and also when the certificate came from the variable.
std::string Set::CertificateFile() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->certFile;
}

std::string Set::KeyFile() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->keyFile;
}

std::string Set::Certificate() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->cert;
}

// Returns a copy that the state's destructor does not reach; the caller should Wipe it after use.
std::string Set::Key() const {
  if (!s_) return {};
  std::lock_guard lock(s_->m);
  return s_->key;
}

// Copies both halves under one lock, so they come from the same Validate run. With both missing,
// the certificate is the one reported; on an error the half that exists is still returned, so a
// key may be present beside err.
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
