#pragma once

// TLS material from the command line and the environment: the -ssl-cert-file flag (certificate
// authorities, more of them from QUELT_SSL_CERT) and the set that reads the process's own
// private key from QUELT_SSL_KEY or the file of -ssl-key-file, and its certificate from
// QUELT_SSL_KEY_CERT or the file of -ssl-key-cert-file.
//
// Certificates and keys are PEM text held as byte strings; every certificate block is checked
// to parse as X.509, keys are passed on unexamined. Every accessor returns a copy, never the
// object's own storage. The private key is never logged or printed: usage texts say only
// whether its variable is set.
//
// Flag and Set are handles: copies share one state, and a default-constructed handle is
// absent (Parse fails with "flag is nil", Validate with "flag set is nil", the other operations
// give empty values and no error). Register a copy with the flag package and keep another:
//
//   sslflag::Flag certs = sslflag::NewFlag();
//   flag::Add({std::make_shared<sslflag::Flag>(certs)});
//
// Both are safe to use from several threads. The functions that read or change the environment
// (the usage texts, ParseSSLCert, ParseSSLCertAndKey, Flag::Certificate, Set::Validate) are as
// safe as getenv and unsetenv: meant for start-up, while no other thread changes the
// environment.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flag/flag.h"
#include "platform/base/error.h"

namespace quelt::sslflag {

// A certificate and its private key. When err is set both are empty.
struct [[nodiscard]] CertAndKey {
  std::string cert;
  std::string key;
  Error err;
};

// The -ssl-cert-file flag: a file of PEM certificates. Its value is home-expanded: "~" alone
// or followed by "/" or "\" stands for $HOME (the result joined and cleaned as a path); "~"
// followed by a user name fails with "cannot expand user-specific home dir"; an unset or empty
// HOME fails with "$HOME is not defined". The certificates are read by the first Certificate()
// call, from the file (when the flag was given) followed by QUELT_SSL_CERT, and that result,
// or its error, is kept for every later call.
class Flag final : public flag::Flag {
 public:
  // An absent flag; NewFlag makes a usable one.
  Flag() = default;

  explicit operator bool() const { return s_ != nullptr; }

  // "The path to the SSL certificate file".
  std::string Description() const override;
  // "ssl-cert-file".
  std::string Name() const override;
  Error Parse(std::string_view text) override;
  // SSLCertEnvUsage("ssl-cert-file", "QUELT_SSL_CERT").
  std::string Usage() const override;

  // The certificates (possibly empty), or ParseSSLCert's error with an empty value. An absent
  // flag gives an empty value and no error.
  Result<std::string> Certificate() const;

 private:
  struct state;
  explicit Flag(std::shared_ptr<state> s) : s_(std::move(s)) {}
  friend Flag NewFlag();

  std::shared_ptr<state> s_;
};

Flag NewFlag();

// The flag set of the private key and its certificate: the flags -ssl-key-cert-file and
// -ssl-key-file, whose defaults are the values of QUELT_SSL_KEY_CERT_FILE and QUELT_SSL_KEY_FILE,
// name files to read them from instead of the variables QUELT_SSL_KEY_CERT and QUELT_SSL_KEY.
// Their paths are expanded by expandPath ($CREDENTIALS_DIRECTORY, "~"). Validate reads each of
// the two from its file or its variable (removing QUELT_SSL_KEY from the environment in every
// case) and keeps both; the key file must pass ReadPrivateKeyFile's checks. The kept key is wiped
// from memory when the last handle goes.
class Set final : public flag::Set {
 public:
  // An absent set; NewSet makes a usable one.
  Set() = default;

  explicit operator bool() const { return s_ != nullptr; }

  // -ssl-key-cert-file and -ssl-key-file.
  std::vector<std::shared_ptr<flag::Flag>> Flags() const override;
  // "SSL private key".
  std::string Name() const override;
  // Empty.
  std::string UsageFooter() const override;
  // SSLCertAndKeyEnvUsage("QUELT_SSL_KEY_CERT", "QUELT_SSL_KEY").
  std::string UsageHeader() const override;
  // ParseSSLCertAndKey("QUELT_SSL_KEY_CERT", "QUELT_SSL_KEY"): its error unchanged; then the
  // certificate from its file when one is named (ParseSSLCert's errors) and the key from its file
  // (ReadPrivateKeyFile's errors), and both kept. A file named together with a non-empty variable
  // for the same thing fails with "the SSL key certificate is given both by -ssl-key-cert-file
  // and by QUELT_SSL_KEY_CERT: give one" (or the same for -ssl-key-file and QUELT_SSL_KEY), as
  // does a path that does not expand ("-ssl-key-file: <expandPath's error>"). An absent set
  // fails with "flag set is nil".
  Error Validate() override;

  // The expanded paths of the files the certificate and the key were read from by Validate;
  // empty for the one that came from its variable, and for an absent set.
  std::string CertificateFile() const;
  std::string KeyFile() const;

  // The kept certificate and key (empty before a successful Validate, or for an absent set).
  std::string Certificate() const;
  std::string Key() const;
  // Both, always, and an error when one is missing: "an SSL key certificate must be provided"
  // when the certificate is empty (whatever the key), else "an SSL key must be provided" when
  // the key is empty.
  CertAndKey RequireCertAndKey() const;

 private:
  struct state;
  class fileFlag;
  explicit Set(std::shared_ptr<state> s) : s_(std::move(s)) {}
  friend Set NewSet();

  std::shared_ptr<state> s_;
};

Set NewSet();

// The contents of the file at path (when path is not empty) followed by the value of the
// environment variable certVar (when certVar is not empty; nothing when unset). Errors:
// "unable to read certificate file: <cause>" and "certificate validation failed: <path or
// certVar>: <cause>"
// (see validateSSLCert), each with an empty value.
Result<std::string> ParseSSLCert(std::string_view path, std::string_view certVar);

// Overwrites the whole buffer of s, including what a shorter value or a move left behind in it,
// and empties s: for keys, before their memory is given back.
void Wipe(std::string& s);

// The contents of the private key file at path (read whole, at most 1 MiB). The file must be a
// regular file owned by the process's effective user or by root, and checkPrivateKeyMode must
// accept its mode. Errors: "unable to read private key file: <cause>" (such as "open <path>: no
// such file or directory"), "private key file <path> is not a regular file", "private key file
// <path> is larger than 1MiB", "private key file <path> is owned by uid <n>, neither this
// process's user (uid <m>) nor root", and checkPrivateKeyMode's. What was read is wiped on error.
Result<std::string> ReadPrivateKeyFile(const std::string& path);

// Null when a key file of this mode, owned by uid, may be used by a process of effective user
// euid: no permission for others in any case; none for the group either when the file is owned
// by euid; read alone for the group when it is owned by root and euid is not root (root decides
// who is in the group; systemd hands a service its credentials this way: root's file, read
// access for the service's user through an ACL, which the group bits show). Otherwise
// "permissions 0644 for private key file <path> are too open: it must not be accessible by
// others, nor by the group unless owned by root (and then only readable)".
Error checkPrivateKeyMode(const std::string& path, unsigned mode, unsigned uid, unsigned euid);

// The values of the variables certVar and keyVar (each empty when its name is empty or the
// variable unset). keyVar is removed from the environment before the call returns, whatever
// its result. The certificate is checked by validateSSLCert ("certificate validation failed:
// <certVar>: <cause>", with both values empty); the key is not examined.
CertAndKey ParseSSLCertAndKey(std::string_view certVar, std::string_view keyVar);

// "The flag -<flagName> can be used to specify the path to a file from which to read SSL
// certificates. SSL certificates will also be read from the environment variable <certVar>
// (currently <state>).", the state being "unset", "set, but empty", "set, but invalid" or "set".
std::string SSLCertEnvUsage(std::string_view flagName, std::string_view certVar);

// "The SSL private key will be read from the environment variable <keyVar> (currently
// <state>), and the corresponding certificate will be read from the environment variable
// <certVar> (currently <state>).": the certificate's state as in SSLCertEnvUsage, the key's
// "unset", "set, but empty" or "set" (its content is not examined).
std::string SSLCertAndKeyEnvUsage(std::string_view certVar, std::string_view keyVar);

// Checks every "CERTIFICATE" block without header lines in PEM text: each must parse as a DER
// X.509 certificate, and the first that does not gives the parser's error unchanged. Other
// blocks, and text outside blocks, are skipped, so empty text and text without any PEM block
// are valid.
Error validateSSLCert(std::string_view pemText);

}  // namespace quelt::sslflag
