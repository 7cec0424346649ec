/*
 * Checks how certificates and keys are gathered from files and environment variables, how paths
 * are expanded, and which private key files are accepted. The helpers at the top make throwaway
 * certificates, set variables for the length of a scope and provide temporary folders. Most tests
 * then walk a table of cases, one trace label each, and compare error texts or returned values.
 * The environment belongs to the whole process and reading the key removes its variable, so each
 * case that needs a variable sets it again in its own scope. Two tests do part or all of their
 * work only when run as root.
 */
#include "sslflag/sslflag.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/pem/pem.h"
#include "sslflag/path.h"

namespace quelt::sslflag {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A self-signed EC certificate with the given common name, as PEM.
std::string selfSignedPEM(const std::string& commonName) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    // ADD_FAILURE records the failure and lets the function go on to return a value; the ASSERT
    // macros return without one and so would not compile here.
    ADD_FAILURE() << "keygen";
    return {};
  }
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Both ends of the validity period are fixed counts of seconds since the epoch, so the
  // certificate does not depend on the clock. The later one, 2840140800, is above 2147483647 and
  // needs a time_t wider than 32 bits.
  ASN1_TIME_set(X509_getm_notBefore(x), 1700000000);
  ASN1_TIME_set(X509_getm_notAfter(x), 2840140800);
  X509_set_pubkey(x, key);
  // This is the certificate's own name object, not a copy, so the entry added to it lands directly
  // in the subject.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Using the subject as issuer as well is what makes the certificate self-signed; the name must
  // be complete by now, because OpenSSL copies it here.
  X509_set_issuer_name(x, name);
  // Signing comes after every field is set, since the signature covers them. X509_sign returns the
  // signature's size, or 0 when it fails.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  // A null pointer makes i2d_X509 allocate the buffer itself; it is given back below with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  // Both objects are released before the length is looked at, so the failure return below leaks
  // neither.
  X509_free(x);
  EVP_PKEY_free(key);
  if (len <= 0) {
    ADD_FAILURE() << "DER encoding failed";
    return {};
  }
  // The length is passed explicitly because DER is binary and may contain zero bytes.
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return pem::Encode({"CERTIFICATE", {}, bytes});
}

// Built once, on first use. A new key is generated by each call of selfSignedPEM, so a second call
// would give different text, and tests that compare certA() with what was read back would fail.
const std::string& certA() {
  static const std::string pem = selfSignedPEM("a.example.test");
  return pem;
}
const std::string& certB() {
  static const std::string pem = selfSignedPEM("b.example.test");
  return pem;
}
// Well-formed PEM around bytes that are not DER: it gets through the PEM decoding and fails only
// when the block is parsed as X.509.
const std::string kGarbageCert = pem::Encode({"CERTIFICATE", {}, "not a certificate"});

// Sets (or, with nullopt, unsets) an environment variable and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied into a string before apply runs, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    apply(value);
  }
  // A copy would restore the variable a second time, possibly after a later scope had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Nested scopes for one variable unwind correctly because locals are destroyed in reverse order:
  // the inner one puts back the outer one's value, then the outer one puts back the original.
  ~ScopedEnv() { apply(old_); }

 private:
  // An empty string sets the variable to empty, while nullopt removes it; the tests rely on these
  // being two different states.
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  // Stays nullopt when the variable did not exist at construction, so that the destructor unsets
  // it instead of leaving it empty.
  std::optional<std::string> old_;
};

// Unlike a plain string, the result keeps "unset" (nullopt) apart from "set, but empty".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// A fresh directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sslflag-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the contents are in the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }

 private:
  std::string path_;
};

TEST(ValidateSSLCert, Blocks) {
  // The body is garbage on purpose: the case can pass only if the block is skipped because of its
  // header line, not parsed.
  const std::string withHeaders =
      pem::Encode({"CERTIFICATE", {{"Proc-Type", "4,ENCRYPTED"}}, "not a certificate"});
  const std::string otherType = pem::Encode({"PRIVATE KEY", {}, "not a key either"});
  // There is no END line, so the decoder finds no block here and nothing is left to check.
  const std::string unterminated = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  const struct {
    std::string name, text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"no PEM block", "just some text\n", true},
      {"one certificate", certA(), true},
      {"two certificates with text around them", "intro\n" + certA() + "middle\n" + certB(), true},
      {"garbage with headers is skipped", withHeaders + certA(), true},
      {"other block types are skipped", otherType, true},
      {"an unterminated block is no block", unterminated, true},
      {"garbage certificate", kGarbageCert, false},
      {"garbage after a good certificate", certA() + kGarbageCert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = validateSSLCert(c.text);
    if (c.valid) {
      EXPECT_FALSE(err) << err;
    } else {
      // Only the prefix is compared, as the rest is the parser's own reason. A missing error fails
      // here too, since its message is empty.
      EXPECT_THAT(err.Message(), StartsWith("x509: malformed certificate: "));
    }
  }
}

// The result is a plain concatenation, file first, so the order of the two certificates shows
// which source was read first.
TEST(ParseSSLCert, FileComesBeforeEnvironment) {
  TempDir dir;
  const std::string path = dir.Write("ca.pem", certA());
  ScopedEnv e("QUELT_SSL_CERT", certB());
  auto [certs, err] = ParseSSLCert(path, "QUELT_SSL_CERT");
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(certA() + certB(), certs);

  // Without a variable name, only the file counts.
  auto [fileOnly, err2] = ParseSSLCert(path, "");
  ASSERT_FALSE(err2) << err2;
  EXPECT_EQ(certA(), fileOnly);
}

TEST(ParseSSLCert, NothingGivenIsEmpty) {
  ScopedEnv e("QUELT_SSL_CERT", std::nullopt);
  auto [certs, err] = ParseSSLCert("", "QUELT_SSL_CERT");
  EXPECT_FALSE(err) << err;
  EXPECT_EQ("", certs);
}

TEST(ParseSSLCert, Failures) {
  TempDir dir;
  const std::string good = dir.Write("good.pem", certA());
  const std::string bad = dir.Write("bad.pem", kGarbageCert);
  ScopedEnv e("QUELT_SSL_CERT", std::nullopt);
  // The folder case can be opened but not read, hence "read" in its message where the missing file
  // has "open". The last case has a good file, and still nothing of it may be returned.
  const struct {
    std::string name, path, env, message;
  } cases[] = {
      {"missing file", dir.Path() + "/missing.pem", "",
       "unable to read certificate file: open " + dir.Path() +
           "/missing.pem: no such file or directory"},
      {"directory", dir.Path(), "",
       "unable to read certificate file: read " + dir.Path() + ": is a directory"},
      {"bad file", bad, "",
       "certificate validation failed: " + bad + ": x509: malformed certificate: "},
      {"bad environment after a good file", good, kGarbageCert,
       "certificate validation failed: QUELT_SSL_CERT: x509: malformed certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the outer unset variable for one case. An empty c.env makes it set but empty, which
    // adds nothing to the file's contents.
    ScopedEnv value("QUELT_SSL_CERT", c.env);
    auto [certs, err] = ParseSSLCert(c.path, "QUELT_SSL_CERT");
    EXPECT_THAT(err.Message(), StartsWith(c.message));
    EXPECT_EQ("", certs);
  }
}

TEST(CleanPath, Cases) {
  // Cleaning works on the text alone. In "abc/def/../../.." the first two ".." cancel "def" and
  // "abc" and the third has nothing left to cancel, so ".." remains; in "/../abc" it is dropped,
  // because the root has no parent. Names that merely start with dots, such as "..abc", are
  // ordinary.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"//abc//def//", "/abc/def"},
      {"./abc/./def/.", "abc/def"},
      {"abc/../def", "def"},
      {"abc/..", "."},
      {"abc/def/../../..", ".."},
      {"../../abc/../..", "../../.."},
      {"/../abc", "/abc"},
      {"/abc/../../def/..", "/"},
      {"..abc/...", "..abc/..."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(want, cleanPath(in)) << in;
  }
}

TEST(ExpandHome, Cases) {
  // The trailing slash is deliberate: the expected "/home/someone" shows that the joined path is
  // cleaned.
  ScopedEnv home("HOME", "/home/someone/");
  // Only paths starting with "~" are cleaned: "relative/./x/../certs.pem" comes back as it is, and
  // an empty path stays empty instead of becoming ".". After "~\" only the tilde is replaced, so
  // the backslash stays in the result as a character of the file name.
  const struct {
    std::string in, want, err;
  } cases[] = {
      {"~", "/home/someone", ""},
      {"~/", "/home/someone", ""},
      {"~/certs.pem", "/home/someone/certs.pem", ""},
      {"~//a/./b/../certs.pem", "/home/someone/a/certs.pem", ""},
      {"~/../other/certs.pem", "/home/other/certs.pem", ""},
      {"~\\certs.pem", "/home/someone/\\certs.pem", ""},
      {"~someone/certs.pem", "", "cannot expand user-specific home dir"},
      {"~~", "", "cannot expand user-specific home dir"},
      {"", "", ""},
      {"relative/./x/../certs.pem", "relative/./x/../certs.pem", ""},
      {"/etc/a~/certs.pem", "/etc/a~/certs.pem", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [path, err] = expandHome(c.in);
    EXPECT_EQ(c.err, err.Message());
    EXPECT_EQ(c.want, path);
  }
}

TEST(ExpandPath, Cases) {
  ScopedEnv home("HOME", "/home/q");
  ScopedEnv creds("CREDENTIALS_DIRECTORY", "/run/credentials/q.service");
  // The variable is replaced only at the start of the path and only when its name ends there: a
  // following "X" makes it another name, which is left as text, and so is the variable in the
  // middle of a path.
  const struct {
    std::string in, want;
  } cases[] = {
      {"$CREDENTIALS_DIRECTORY/key.pem", "/run/credentials/q.service/key.pem"},
      {"${CREDENTIALS_DIRECTORY}/a/../key.pem", "/run/credentials/q.service/key.pem"},
      {"$CREDENTIALS_DIRECTORY", "/run/credentials/q.service"},
      {"$CREDENTIALS_DIRECTORYX/key.pem", "$CREDENTIALS_DIRECTORYX/key.pem"},
      {"/etc/$CREDENTIALS_DIRECTORY/k", "/etc/$CREDENTIALS_DIRECTORY/k"},
      {"~/key.pem", "/home/q/key.pem"},
      {"key.pem", "key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, err] = expandPath(c.in);
    EXPECT_FALSE(err);
    EXPECT_EQ(c.want, out);
  }
  // Unset and empty count alike; otherwise an empty value would turn "${CREDENTIALS_DIRECTORY}/k"
  // into "/k", a path at the root.
  for (std::optional<std::string> v :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("CREDENTIALS_DIRECTORY", v);
    EXPECT_EQ("$CREDENTIALS_DIRECTORY is not defined",
              expandPath("${CREDENTIALS_DIRECTORY}/k").err.Message());
  }
}

TEST(ExpandHome, NeedsHome) {
  // An empty HOME is refused just like an unset one.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    auto [path, err] = expandHome("~/certs.pem");
    EXPECT_EQ("$HOME is not defined", err.Message());
    // Paths that need no home directory do not fail for want of one.
    auto [plain, err2] = expandHome("/certs.pem");
    EXPECT_FALSE(err2) << err2;
    EXPECT_EQ("/certs.pem", plain);
  }
}

TEST(Flag, Texts) {
  ScopedEnv e("QUELT_SSL_CERT", std::nullopt);
  // The second handle is absent: the texts do not depend on the shared state, so they must match
  // those of a usable flag.
  for (const Flag& f : {NewFlag(), Flag()}) {
    EXPECT_EQ("ssl-cert-file", f.Name());
    EXPECT_EQ("The path to the SSL certificate file", f.Description());
    EXPECT_EQ(SSLCertEnvUsage("ssl-cert-file", "QUELT_SSL_CERT"), f.Usage());
  }
}

TEST(Flag, ReadsFileUnderHome) {
  TempDir dir;
  dir.Write("certs.pem", certA());
  ScopedEnv home("HOME", dir.Path());
  ScopedEnv e("QUELT_SSL_CERT", certB());
  Flag f = NewFlag();
  ASSERT_FALSE(f.Parse("~/certs.pem"));
  auto [certs, err] = f.Certificate();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(certA() + certB(), certs);
}

TEST(Flag, RefusesUserHome) {
  Flag f = NewFlag();
  EXPECT_EQ("cannot expand user-specific home dir", f.Parse("~someone/certs.pem").Message());
}

TEST(Flag, NotGivenReadsOnlyTheEnvironment) {
  {
    ScopedEnv e("QUELT_SSL_CERT", std::nullopt);
    auto [certs, err] = NewFlag().Certificate();
    EXPECT_FALSE(err) << err;
    EXPECT_EQ("", certs);
  }
  {
    // Text without a PEM block passes validation and is handed back unchanged, not filtered out.
    ScopedEnv e("QUELT_SSL_CERT", "no PEM here");
    auto [certs, err] = NewFlag().Certificate();
    EXPECT_FALSE(err) << err;
    EXPECT_EQ("no PEM here", certs);
  }
}

TEST(Flag, KeepsTheFirstResult) {
  TempDir dir;
  ScopedEnv e("QUELT_SSL_CERT", std::nullopt);

  // A failure stays, even once the file exists.
  Flag missing = NewFlag();
  ASSERT_FALSE(missing.Parse(dir.Path() + "/certs.pem"));
  const Error first = missing.Certificate().err;
  EXPECT_THAT(first.Message(), StartsWith("unable to read certificate file: open "));
  dir.Write("certs.pem", certA());
  auto [certs, err] = missing.Certificate();
  // The file exists by now, so an equal error shows that the first result was kept and the file
  // not read again.
  EXPECT_EQ(first, err);
  EXPECT_EQ("", certs);

  // A success stays, whatever the environment says later.
  Flag good = NewFlag();
  ASSERT_FALSE(good.Parse(dir.Path() + "/certs.pem"));
  ASSERT_EQ(certA(), good.Certificate().value);
  // Reading afresh would fail on this garbage, so the success below can only be the kept result.
  ScopedEnv later("QUELT_SSL_CERT", kGarbageCert);
  auto [again, err2] = good.Certificate();
  EXPECT_FALSE(err2) << err2;
  EXPECT_EQ(certA(), again);
  // Copies of the handle share the result.
  Flag copy = good;
  // The copy is made after the read and the variable still holds garbage, so the value has to come
  // from the state both handles share.
  EXPECT_EQ(certA(), copy.Certificate().value);
}

TEST(Flag, InvalidCertificate) {
  ScopedEnv e("QUELT_SSL_CERT", certA() + kGarbageCert);
  auto [certs, err] = NewFlag().Certificate();
  EXPECT_THAT(err.Message(), StartsWith("certificate validation failed: QUELT_SSL_CERT: x509: "
                                        "malformed certificate: "));
  EXPECT_EQ("", certs);
}

TEST(Flag, Absent) {
  ScopedEnv e("QUELT_SSL_CERT", certA());
  Flag f;
  EXPECT_FALSE(f);
  EXPECT_EQ("flag is nil", f.Parse("/certs.pem").Message());
  auto [certs, err] = f.Certificate();
  EXPECT_FALSE(err) << err;
  EXPECT_EQ("", certs);
}

TEST(SSLCertEnvUsage, States) {
  // Text without any PEM block counts as "set", not as invalid, because the validation finds
  // nothing in it to reject.
  const struct {
    std::optional<std::string> value;
    std::string state;
  } cases[] = {
      {std::nullopt, "unset"}, {"", "set, but empty"},     {kGarbageCert, "set, but invalid"},
      {"no PEM here", "set"},  {certA() + certB(), "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ScopedEnv e("QUELT_TEST_CERT", c.value);
    EXPECT_EQ(
        "The flag -cert-file can be used to specify the path to a file from which to read SSL "
        "certificates. SSL certificates will also be read from the environment variable "
        "QUELT_TEST_CERT (currently " +
            c.state + ").",
        SSLCertEnvUsage("cert-file", "QUELT_TEST_CERT"));
  }
}

TEST(SSLCertAndKeyEnvUsage, States) {
  const struct {
    std::optional<std::string> cert, key;
    std::string certState, keyState;
  } cases[] = {
      {std::nullopt, std::nullopt, "unset", "unset"},
      {"", "", "set, but empty", "set, but empty"},
      {kGarbageCert, "secret-key-text", "set, but invalid", "set"},
      {certA(), "secret-key-text", "set", "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certState + " / " + c.keyState);
    ScopedEnv cert("QUELT_TEST_KEY_CERT", c.cert);
    ScopedEnv key("QUELT_TEST_KEY", c.key);
    const std::string usage = SSLCertAndKeyEnvUsage("QUELT_TEST_KEY_CERT", "QUELT_TEST_KEY");
    EXPECT_EQ(
        "The SSL private key will be read from the environment variable QUELT_TEST_KEY "
        "(currently " +
            c.keyState +
            "), and the corresponding certificate will be read from the environment variable "
            "QUELT_TEST_KEY_CERT (currently " +
            c.certState + ").",
        usage);
    // Every string contains the empty string, so without this guard the check would fail for the
    // empty key.
    if (c.key && !c.key->empty()) {
      EXPECT_THAT(usage, testing::Not(HasSubstr(*c.key)));
    }
    // Reporting reads the key without removing it.
    EXPECT_EQ(c.key, env("QUELT_TEST_KEY"));
  }
}

TEST(ParseSSLCertAndKey, RemovesTheKeyOnEveryPath) {
  const struct {
    std::string name;
    std::optional<std::string> cert;
    std::string message;
  } cases[] = {
      {"valid", certA(), ""},
      {"invalid", kGarbageCert,
       "certificate validation failed: QUELT_TEST_KEY_CERT: x509: malformed certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set anew for each case, since the call under test removes the key.
    ScopedEnv cert("QUELT_TEST_KEY_CERT", c.cert);
    ScopedEnv key("QUELT_TEST_KEY", "the key");
    auto [certOut, keyOut, err] = ParseSSLCertAndKey("QUELT_TEST_KEY_CERT", "QUELT_TEST_KEY");
    EXPECT_EQ(std::nullopt, env("QUELT_TEST_KEY"));
    // Only the key is taken out of the environment; the certificate's variable stays, valid or
    // not.
    EXPECT_EQ(c.cert, env("QUELT_TEST_KEY_CERT"));
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(*c.cert, certOut);
      EXPECT_EQ("the key", keyOut);
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.message));
      EXPECT_EQ("", certOut);
      // The key is withheld as well when only the certificate is bad.
      EXPECT_EQ("", keyOut);
    }
  }
}

TEST(ParseSSLCertAndKey, EmptyNamesReadNothing) {
  ScopedEnv key("QUELT_TEST_KEY", "the key");
  auto [cert, keyOut, err] = ParseSSLCertAndKey("", "");
  EXPECT_FALSE(err) << err;
  EXPECT_EQ("", cert);
  EXPECT_EQ("", keyOut);
  // With an empty name there is no variable to remove, so the key set above must still be there.
  EXPECT_EQ("the key", env("QUELT_TEST_KEY"));
}

TEST(Set, Texts) {
  ScopedEnv cert("QUELT_SSL_KEY_CERT", certA());
  ScopedEnv key("QUELT_SSL_KEY", "the key");
  for (const Set& s : {NewSet(), Set()}) {
    EXPECT_EQ("SSL private key", s.Name());
    EXPECT_EQ("", s.UsageFooter());
    EXPECT_EQ(SSLCertAndKeyEnvUsage("QUELT_SSL_KEY_CERT", "QUELT_SSL_KEY"), s.UsageHeader());
  }
}

TEST(Set, FileFlags) {
  EXPECT_TRUE(Set().Flags().empty());
  ScopedEnv keyFile("QUELT_SSL_KEY_FILE", "/etc/k.pem");
  ScopedEnv certFile("QUELT_SSL_KEY_CERT_FILE", std::nullopt);
  const auto flags = NewSet().Flags();
  // ASSERT stops the test here if the count is wrong, before the elements are indexed. The order,
  // certificate first and key second, is what the other Set tests index by.
  ASSERT_EQ(2u, flags.size());
  EXPECT_EQ("ssl-key-cert-file", flags[0]->Name());
  EXPECT_EQ(
      "The path to the file of the SSL key certificate, PEM (default: $QUELT_SSL_KEY_CERT_FILE)",
      flags[0]->Description());
  EXPECT_EQ("ssl-key-file", flags[1]->Name());
  // The path of the key file may appear in a usage text; it is the key's content that may not.
  EXPECT_THAT(flags[1]->Usage(), HasSubstr("QUELT_SSL_KEY_CERT_FILE (currently unset) and "
                                           "QUELT_SSL_KEY_FILE (currently \"/etc/k.pem\")"));
}

// The key pair from files named by the flags or by the variables of their defaults, and every
// way of giving it wrongly.
TEST(Set, KeyPairFromFiles) {
  TempDir dir;
  const std::string cert = dir.Write("cert.pem", certA());
  // The mode is narrowed to 0400 below because the permissions the file was created with depend on
  // the umask and could be refused.
  const std::string key = dir.Write("key.pem", "the key");
  ::chmod(key.c_str(), 0400);
  const std::string open = dir.Write("open.pem", "the key");
  ::chmod(open.c_str(), 0644);
  const std::string missing = dir.Path() + "/missing.pem";
  ScopedEnv creds("CREDENTIALS_DIRECTORY", dir.Path());
  const struct {
    std::string name;
    std::string certFlag, keyFlag;  // flag values; empty: not given
    // nullopt leaves the variable unset and "" sets it to empty. Beside a file both count as not
    // given, so only a non-empty value causes the "given both" errors.
    std::optional<std::string> certFileVar, keyFileVar, certVar, keyVar;
    std::string wantErr;  // empty: the pair of cert.pem and key.pem, or certA() and "var key"
  } cases[] = {
      {"both flags", cert, key, {}, {}, {}, {}, ""},
      {"through the credentials folder",
       "$CREDENTIALS_DIRECTORY/cert.pem",
       "${CREDENTIALS_DIRECTORY}/key.pem",
       {},
       {},
       {},
       {},
       ""},
      {"defaults from the variables", "", "", cert, "$CREDENTIALS_DIRECTORY/key.pem", {}, {}, ""},
      {"the flag wins over its default", cert, key, missing, missing, {}, {}, ""},
      {"certificate by variable, key by file", "", key, {}, {}, certA(), {}, ""},
      {"empty variables beside files", cert, key, {}, {}, "", "", ""},
      {"certificate file and variable",
       cert,
       key,
       {},
       {},
       certA(),
       {},
       "the SSL key certificate is given both by -ssl-key-cert-file and by QUELT_SSL_KEY_CERT: "
       "give one"},
      {"key file and variable",
       cert,
       "",
       {},
       key,
       {},
       "var key",
       "the SSL key is given both by -ssl-key-file and by QUELT_SSL_KEY: give one"},
      {"key readable by others",
       cert,
       open,
       {},
       {},
       {},
       {},
       "permissions 0644 for private key file " + open +
           " are too open: it must not be accessible by others, nor by the group unless owned by "
           "root (and then only readable)"},
      {"missing key",
       cert,
       missing,
       {},
       {},
       {},
       {},
       "unable to read private key file: open " + missing + ": no such file or directory"},
      {"missing certificate",
       "",
       key,
       missing,
       {},
       {},
       {},
       "unable to read certificate file: open " + missing + ": no such file or directory"},
      {"key file is a folder",
       cert,
       dir.Path(),
       {},
       {},
       {},
       {},
       "private key file " + dir.Path() + " is not a regular file"},
      {"credentials folder in a variable's path, unset",
       "",
       "",
       {},
       "$CREDENTIALS_DIRECTORY/k",
       {},
       {},
       "-ssl-key-file: $CREDENTIALS_DIRECTORY is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are in place before NewSet is called, because the first two supply the
    // defaults of the file flags.
    ScopedEnv certFileVar("QUELT_SSL_KEY_CERT_FILE", c.certFileVar);
    ScopedEnv keyFileVar("QUELT_SSL_KEY_FILE", c.keyFileVar);
    ScopedEnv certVar("QUELT_SSL_KEY_CERT", c.certVar);
    ScopedEnv keyVar("QUELT_SSL_KEY", c.keyVar);
    std::optional<ScopedEnv> noCreds;
    // The case is picked by the end of its name, so renaming it would leave the folder defined and
    // change its outcome. The optional ends with the iteration and so restores the variable for
    // the next case.
    if (c.name.ends_with("unset")) noCreds.emplace("CREDENTIALS_DIRECTORY", std::nullopt);
    Set s = NewSet();
    // These flag objects work on the state of s: what is parsed through them is what s.Validate()
    // uses.
    const auto flags = s.Flags();
    // An empty entry means the flag was not on the command line, so it is not parsed and the
    // default from its variable applies.
    if (!c.certFlag.empty()) {
      ASSERT_FALSE(flags[0]->Parse(c.certFlag));
    }
    if (!c.keyFlag.empty()) {
      ASSERT_FALSE(flags[1]->Parse(c.keyFlag));
    }
    const Error err = s.Validate();
    // Checked before looking at the error: the key must be gone from the environment even when
    // Validate fails over a file.
    EXPECT_EQ(std::nullopt, env("QUELT_SSL_KEY"));
    EXPECT_EQ(c.wantErr, err.Message());
    if (err) {
      // A failed Validate keeps no key, even where the key itself could be read, as in the missing
      // certificate case.
      EXPECT_EQ("", s.Key());
      continue;
    }
    EXPECT_EQ(certA(), s.Certificate());
    EXPECT_EQ("the key", s.Key());
    // The certificate text is the same from either source, so the path tells them apart:
    // "certificate by variable, key by file" expects an empty path, and the empty variable in
    // "empty variables beside files" still expects that of cert.pem.
    EXPECT_EQ(c.certVar.value_or("").empty() ? cert : "", s.CertificateFile());
    // In each case that succeeds the key comes from key.pem, and the path is reported expanded,
    // even when it was given through $CREDENTIALS_DIRECTORY.
    EXPECT_EQ(key, s.KeyFile());
  }
}

TEST(Set, FlagRefusesAnUnexpandablePath) {
  ScopedEnv creds("CREDENTIALS_DIRECTORY", std::nullopt);
  // Given on the command line, the path is refused by Parse itself, without the "-ssl-key-file: "
  // prefix that Validate puts before the same error for a path from the variable.
  EXPECT_EQ("$CREDENTIALS_DIRECTORY is not defined",
            NewSet().Flags()[1]->Parse("$CREDENTIALS_DIRECTORY/key.pem").Message());
}

TEST(CheckPrivateKeyMode, Cases) {
  // The leading 0100000 is the regular-file type, as stat reports it. Mode 0640 shows how
  // ownership decides: owned by user 1000 and used by 1000 it is refused for the group's read bit,
  // owned by root and used by 1000 it passes. When root uses its own file, 0440 is refused too, as
  // the exception is for other users only.
  const struct {
    unsigned mode, uid, euid;
    bool ok;
  } cases[] = {
      {0100600, 1000, 1000, true},  {0100400, 1000, 1000, true},  {0100640, 1000, 1000, false},
      {0100604, 1000, 1000, false}, {0100440, 0, 1000, true},     {0100640, 0, 1000, true},
      {0100460, 0, 1000, false},    {0100444, 0, 1000, false},    {0100440, 0, 0, false},
      {0100400, 0, 0, true},        {0100610, 1000, 1000, false}, {0100700, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("mode %o uid %d euid %d", c.mode, static_cast<int64_t>(c.uid),
                         static_cast<int64_t>(c.euid)));
    const Error err = checkPrivateKeyMode("/k", c.mode, c.uid, c.euid);
    EXPECT_EQ(c.ok, !err) << err.Message();
    if (err) {
      // The message shows the permissions without the file type: 0100640 & 07777 gives 0640.
      EXPECT_THAT(err.Message(),
                  StartsWith(Sprintf("permissions %04o for private key file /k are too open",
                                     c.mode & 07777)));
    }
  }
}

TEST(ReadPrivateKeyFile, OwnerAndSize) {
  TempDir dir;
  // One byte over the limit, 1048577; the file of exactly 1048576 bytes below must be accepted.
  const std::string big = dir.Write("big.pem", std::string((1 << 20) + 1, 'k'));
  ::chmod(big.c_str(), 0600);
  EXPECT_EQ("private key file " + big + " is larger than 1MiB",
            ReadPrivateKeyFile(big).err.Message());
  const std::string fits = dir.Write("fits.pem", std::string(1 << 20, 'k'));
  ::chmod(fits.c_str(), 0600);
  EXPECT_EQ(size_t{1} << 20, ReadPrivateKeyFile(fits).value.size());
  // The size checks above have already run for any user; only the part that gives a file away is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Mode 0600 would pass the permission rules, so the refusal can come only from the owner, who is
  // neither root nor this process's user.
  const std::string other = dir.Write("other.pem", "the key");
  ::chmod(other.c_str(), 0600);
  ASSERT_EQ(0, ::chown(other.c_str(), 4321, 4321));
  EXPECT_EQ("private key file " + other + " is owned by uid 4321, neither this process's user " +
                "(uid 0) nor root",
            ReadPrivateKeyFile(other).err.Message());
}

// As a process of another user: root's key readable by that user's group passes (a credential
// of systemd, or a key of Debian's ssl-cert group), the same key readable by all does not, nor
// does one of the user's own that its group may read.
TEST(ReadPrivateKeyFile, AsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  // mkdtemp creates the folder for its owner alone; 0755 lets the other user reach the files
  // inside.
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool ok;
  } cases[] = {
      {"root's, group-readable", 0, 0440, true},
      {"root's, readable by all", 0, 0444, false},
      {"the user's own, group-readable", kNobody, 0440, false},
      {"the user's own", kNobody, 0400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label doubles as the file name, so it must not contain a slash.
    const std::string key = dir.Write(c.name, "the key");
    // The group is the other user's in each case, so the group's read bit really lets the child
    // open root's file, and a refusal there comes from the check and not from the system.
    ASSERT_EQ(0, ::chown(key.c_str(), c.owner, kNobody));
    ASSERT_EQ(0, ::chmod(key.c_str(), c.mode));
    // Giving up root cannot be undone, so it happens in a child, while the parent keeps the rights
    // it needs for the next case and for cleaning up.
    const pid_t pid = ::fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      // Groups go before the user: once the user is no longer root, the process may not change
      // them. Clearing the supplementary groups keeps root's memberships from granting access.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(3);
      }
      // The child answers by exit status: 0 for the key read, 1 for a mode refused as too open, 2
      // for any other outcome, 3 when it could not change user. It leaves by _exit so that no
      // destructor removes the folder the parent still uses.
      auto [text, err] = ReadPrivateKeyFile(key);
      ::_exit(err ? (err.Message().find("are too open") != std::string::npos ? 1 : 2)
                  : (text == "the key" ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    // A child killed by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    // Statuses 2 and 3 match neither expectation, so a failure for some other reason is not
    // mistaken for the refusal.
    EXPECT_EQ(c.ok ? 0 : 1, WEXITSTATUS(status));
  }
}

TEST(Set, ValidateAndRequire) {
  // Validate accepts each of these, as a missing half is not its concern; RequireCertAndKey
  // reports it, the certificate first. So "both empty" names the certificate and not the key.
  const struct {
    std::string name;
    std::optional<std::string> cert, key;
    std::string requireError;
  } cases[] = {
      {"both", certA(), "the key", ""},
      {"key only", std::nullopt, "the key", "an SSL key certificate must be provided"},
      {"both empty", "", "", "an SSL key certificate must be provided"},
      {"neither", std::nullopt, std::nullopt, "an SSL key certificate must be provided"},
      {"certificate only", certA(), std::nullopt, "an SSL key must be provided"},
      {"certificate without PEM", "no PEM here", "", "an SSL key must be provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv cert("QUELT_SSL_KEY_CERT", c.cert);
    ScopedEnv key("QUELT_SSL_KEY", c.key);
    Set s = NewSet();
    ASSERT_FALSE(s.Validate());
    EXPECT_EQ(std::nullopt, env("QUELT_SSL_KEY"));
    const std::string wantCert = c.cert.value_or(""), wantKey = c.key.value_or("");
    EXPECT_EQ(wantCert, s.Certificate());
    EXPECT_EQ(wantKey, s.Key());
    auto [certOut, keyOut, err] = s.RequireCertAndKey();
    EXPECT_EQ(c.requireError, err.Message());
    // The values come back even beside an error: "key only" yields the error together with "the
    // key".
    EXPECT_EQ(wantCert, certOut);
    EXPECT_EQ(wantKey, keyOut);
  }
}

TEST(Set, InvalidCertificate) {
  ScopedEnv cert("QUELT_SSL_KEY_CERT", kGarbageCert);
  ScopedEnv key("QUELT_SSL_KEY", "the key");
  Set s = NewSet();
  EXPECT_THAT(s.Validate().Message(),
              StartsWith("certificate validation failed: QUELT_SSL_KEY_CERT: "
                         "x509: malformed certificate: "));
  EXPECT_EQ(std::nullopt, env("QUELT_SSL_KEY"));
  EXPECT_EQ("", s.Certificate());
  EXPECT_EQ("", s.Key());
  // With the key gone from the environment, the usage text now reports it unset.
  EXPECT_THAT(s.UsageHeader(), HasSubstr("QUELT_SSL_KEY (currently unset)"));
  // The certificate's variable is never removed, so the usage text still finds the bad value in
  // it.
  EXPECT_THAT(s.UsageHeader(), HasSubstr("QUELT_SSL_KEY_CERT (currently set, but invalid)"));
}

TEST(Set, Absent) {
  ScopedEnv cert("QUELT_SSL_KEY_CERT", certA());
  ScopedEnv key("QUELT_SSL_KEY", "the key");
  Set s;
  EXPECT_FALSE(s);
  EXPECT_EQ("flag set is nil", s.Validate().Message());
  // An absent set fails before touching the environment, so here the key stays in its variable.
  EXPECT_EQ("the key", env("QUELT_SSL_KEY"));
  EXPECT_EQ("", s.Certificate());
  EXPECT_EQ("", s.Key());
  auto [certOut, keyOut, err] = s.RequireCertAndKey();
  EXPECT_EQ("an SSL key certificate must be provided", err.Message());
  EXPECT_EQ("", certOut);
  EXPECT_EQ("", keyOut);
}

}  // namespace
}  // namespace quelt::sslflag
