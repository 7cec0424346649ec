/*
 * Makes keys and self-signed certificates in memory with OpenSSL, encodes them as DER and checks
 * what the parsers in x509.h return for them. The fixture's keys and certificates are made before
 * its first test and shared by its tests, which only read them. Good input comes from the i2d
 * helpers; bad input is made by cutting a byte off, appending some, or passing a valid encoding of
 * the wrong kind. Error texts are compared in full in the tables, so a change of wording in the
 * parser shows up here.
 */
#include "platform/pem/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "platform/pem/pem.h"

namespace quelt::pem {
namespace {

using testing::StartsWith;

// ASN1_TIME_set writes UTCTime for the years 1950 to 2049 and GeneralizedTime outside them, so one
// certificate with this pair of dates exercises both encodings.
constexpr int64_t kNotBefore = 1700000000;  // 2023-11-14T22:13:20Z, a UTCTime
constexpr int64_t kNotAfter = 2840140800;   // 2060-01-01T00:00:00Z, a GeneralizedTime

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Picks the arguments EVP_PKEY_Q_keygen reads for the type: a bit count for RSA, a curve name for
// EC, nothing more for others such as ED25519.
Key newKey(const std::string& type) {
  EVP_PKEY* key = nullptr;
  if (type == "RSA") {
    // The bit count is a variadic argument that OpenSSL reads back as size_t; a plain int literal
    // would have the wrong type for that.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (type == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str());
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and the test runs on with an empty Key.
  if (key == nullptr) ADD_FAILURE() << "keygen " << type;
  return Key(key);
}

// Takes over a buffer that an i2d function allocated: the bytes are copied into the string and the
// buffer goes back through OPENSSL_free, so callers must not use der afterwards. A length of zero
// or less is how those functions report failure.
std::string toString(unsigned char* der, int len) {
  if (len <= 0) {
    ADD_FAILURE() << "DER encoding failed";
    return {};
  }
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return s;
}

// A self-signed certificate for key with the given common name, DER encoded.
std::string selfSigned(EVP_PKEY* key, const std::string& commonName) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions such
  // as the alternative names added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  ASN1_TIME_set(X509_getm_notBefore(x), kNotBefore);
  ASN1_TIME_set(X509_getm_notAfter(x), kNotAfter);
  X509_set_pubkey(x, key);
  // The name still belongs to x, so the entries below change the subject in place and name must
  // not be freed. O goes in before CN; RFC 2253 text runs in reverse order, which gives
  // "CN=ec.quelt.test,O=Quelt Test".
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quelt Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // This copies the name, so it has to follow both entries; called earlier, the issuer would lack
  // them and differ from the subject.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The IP address stands between the two DNS names so that DNSNames has to skip an entry of
  // another kind and still keep the order.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                            "DNS:localhost,IP:127.0.0.1,DNS:example.test");
  EXPECT_NE(nullptr, san);
  // X509_add_ext stores a copy, so san remains ours to free.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Ed25519 does its own hashing and X509_sign must be given a null digest for it; RSA and EC sign
  // a SHA-256 digest here.
  const bool digestless = EVP_PKEY_is_a(key, "ED25519");
  // Signing comes last because the signature covers the fields set above; a later change would
  // leave it invalid.
  EXPECT_GT(X509_sign(x, key, digestless ? nullptr : EVP_sha256()), 0);
  // A null pointer makes the i2d function allocate the buffer itself, which toString then frees.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  return toString(der, len);
}

// The key in its algorithm's own form: PKCS#1 for RSA, SEC 1 for EC.
std::string typeSpecificDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  return toString(der, len);
}

// Wraps the key in an unencrypted PKCS#8 structure, which names the algorithm beside the key, so
// the same call serves RSA, EC and Ed25519.
std::string pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return toString(der, len);
}

// A SubjectPublicKeyInfo: well-formed DER without a private half, used as input that
// ParsePrivateKey has to refuse.
std::string publicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  return toString(der, len);
}

// One RSA and two EC keys with certificates, made once: RSA key generation is slow.
class X509Test : public testing::Test {
 protected:
  // The keys come first because selfSigned signs with them. release() hands each one to a raw
  // static pointer, so TearDownTestSuite must free it.
  static void SetUpTestSuite() {
    rsa_ = newKey("RSA").release();
    ec_ = newKey("EC").release();
    otherEc_ = newKey("EC").release();
    rsaCert_ = new std::string(selfSigned(rsa_, "rsa.quelt.test"));
    ecCert_ = new std::string(selfSigned(ec_, "ec.quelt.test"));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
    EVP_PKEY_free(otherEc_);
    delete rsaCert_;
    delete ecCert_;
  }

  static Certificate mustParse(const std::string& der) {
    auto [cert, err] = ParseCertificate(der);
    EXPECT_FALSE(err) << err.Message();
    return cert;
  }
  static PrivateKey mustParseKey(const std::string& der) {
    auto [key, err] = ParsePrivateKey(der);
    EXPECT_FALSE(err) << err.Message();
    return key;
  }

  static inline EVP_PKEY* rsa_ = nullptr;
  static inline EVP_PKEY* ec_ = nullptr;
  static inline EVP_PKEY* otherEc_ = nullptr;
  static inline std::string* rsaCert_ = nullptr;
  static inline std::string* ecCert_ = nullptr;
};

// Follows a pair from PEM text to matching handles. The prose line before the first block has to
// be skipped, and the second Decode starts from the remainder the first returned.
TEST_F(X509Test, KeyPairThroughPem) {
  const std::string text = "A key pair for the tests.\n" + Encode({"CERTIFICATE", {}, *ecCert_}) +
                           Encode({"PRIVATE KEY", {}, pkcs8Der(ec_)});

  auto [certBlock, afterCert] = Decode(text);
  ASSERT_TRUE(certBlock);
  ASSERT_EQ("CERTIFICATE", certBlock->type);
  auto [keyBlock, afterKey] = Decode(afterCert);
  ASSERT_TRUE(keyBlock);
  ASSERT_EQ("PRIVATE KEY", keyBlock->type);
  EXPECT_EQ("", afterKey);

  const Certificate cert = mustParse(certBlock->bytes);
  ASSERT_TRUE(cert);
  EXPECT_EQ("CN=ec.quelt.test,O=Quelt Test", cert.Subject());
  EXPECT_EQ(cert.Subject(), cert.Issuer());
  EXPECT_EQ((std::vector<std::string>{"localhost", "example.test"}), cert.DNSNames());
  EXPECT_EQ(Time::Unix(kNotBefore, 0), cert.NotBefore());
  EXPECT_EQ(Time::Unix(kNotAfter, 0), cert.NotAfter());
  EXPECT_EQ(*ecCert_, cert.Raw());
  ASSERT_NE(nullptr, cert.Native());

  const PrivateKey key = mustParseKey(keyBlock->bytes);
  ASSERT_TRUE(key);
  EXPECT_EQ("EC", key.TypeName());
  EXPECT_TRUE(KeyMatchesCertificate(cert, key));
}

TEST_F(X509Test, PrivateKeyForms) {
  Key ed25519 = newKey("ED25519");
  const std::string edCert = selfSigned(ed25519.get(), "ed.quelt.test");
  struct Case {
    const char* name;
    std::string der;
    const char* type;
    // Points at a string owned elsewhere: the fixture's certificates or the local edCert, which
    // therefore has to outlive the table.
    const std::string* cert;
  };
  const Case cases[] = {
      {"PKCS#1 RSA", typeSpecificDer(rsa_), "RSA", rsaCert_},
      {"PKCS#8 RSA", pkcs8Der(rsa_), "RSA", rsaCert_},
      {"SEC 1 EC", typeSpecificDer(ec_), "EC", ecCert_},
      {"PKCS#8 EC", pkcs8Der(ec_), "EC", ecCert_},
      {"PKCS#8 Ed25519", pkcs8Der(ed25519.get()), "ED25519", &edCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateKey key = mustParseKey(c.der);
    EXPECT_EQ(c.type, key.TypeName());
    EXPECT_TRUE(KeyMatchesCertificate(mustParse(*c.cert), key));
    // Picks a certificate of another algorithm by comparing pointers: the RSA rows get the EC
    // certificate, the EC and Ed25519 rows the RSA one.
    const std::string* other = c.cert == rsaCert_ ? ecCert_ : rsaCert_;
    EXPECT_FALSE(KeyMatchesCertificate(mustParse(*other), key));
  }
}

// Both EC keys are on P-256, so a match that compared just the algorithm and curve would wrongly
// pass; the public points have to differ.
TEST_F(X509Test, KeyOfTheSameAlgorithmDoesNotMatch) {
  const Certificate cert = mustParse(*ecCert_);
  EXPECT_FALSE(KeyMatchesCertificate(cert, mustParseKey(pkcs8Der(otherEc_))));
  EXPECT_FALSE(KeyMatchesCertificate(cert, PrivateKey()));
  EXPECT_FALSE(KeyMatchesCertificate(Certificate(), mustParseKey(pkcs8Der(ec_))));
}

// The public keys and the certificate are valid DER of the wrong kind, and the last three rows add
// one byte to each accepted form, which must give the separate trailing data error.
TEST_F(X509Test, BadPrivateKeys) {
  const std::string sec1 = typeSpecificDer(ec_);
  const std::string parseFailure =
      "x509: failed to parse private key (not PKCS#1, PKCS#8 or SEC 1 DER)";
  struct Case {
    const char* name;
    std::string der;
    std::string error;
  };
  const Case cases[] = {
      {"garbage", "not a key", parseFailure},
      {"empty", "", parseFailure},
      {"truncated", sec1.substr(0, sec1.size() - 1), parseFailure},
      {"public key", publicKeyDer(ec_), parseFailure},
      {"RSA public key", publicKeyDer(rsa_), parseFailure},
      {"certificate", *ecCert_, parseFailure},
      {"PKCS#1 and more", typeSpecificDer(rsa_) + "x", "x509: trailing data after private key"},
      {"PKCS#8 and more", pkcs8Der(ec_) + "x", "x509: trailing data after private key"},
      {"SEC 1 and more", sec1 + "x", "x509: trailing data after private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, err] = ParsePrivateKey(c.der);
    EXPECT_EQ(c.error, err.Message());
    EXPECT_FALSE(key);
  }
}

TEST_F(X509Test, BadCertificates) {
  // The texts after the prefix are OpenSSL's reasons for the innermost failure.
  struct Case {
    const char* name;
    std::string der;
    std::string error;
  };
  // For garbage, the second byte is read as a length: 'o' is 111, but 15 of the 17 bytes remain,
  // hence "too long". Dropping the last byte of a real certificate breaks its outer length the
  // same way. A PKCS#8 key opens with a sequence too, but an integer follows where a certificate
  // has another sequence, hence "wrong tag".
  const Case cases[] = {
      {"garbage", "not a certificate", "x509: malformed certificate: too long"},
      {"empty", "", "x509: malformed certificate: too small"},
      {"truncated", ecCert_->substr(0, ecCert_->size() - 1),
       "x509: malformed certificate: too long"},
      {"a private key", pkcs8Der(ec_), "x509: malformed certificate: wrong tag"},
      {"trailing data", *ecCert_ + "x", "x509: trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cert, err] = ParseCertificate(c.der);
    EXPECT_EQ(c.error, err.Message());
    EXPECT_FALSE(cert);
  }
}

TEST_F(X509Test, ConcatenatedCertificates) {
  auto [certs, err] = ParseCertificates(*rsaCert_ + *ecCert_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(2u, certs.size());
  EXPECT_EQ("CN=rsa.quelt.test,O=Quelt Test", certs[0].Subject());
  EXPECT_EQ("CN=ec.quelt.test,O=Quelt Test", certs[1].Subject());

  auto [none, noneErr] = ParseCertificates("");
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.empty());

  // The first certificate is good, yet the result must be empty: a failure gives back no partial
  // list.
  auto [bad, badErr] = ParseCertificates(*rsaCert_ + "junk");
  EXPECT_THAT(badErr.Message(), StartsWith("x509: malformed certificate: "));
  EXPECT_TRUE(bad.empty());
}

TEST(Certificate, AbsentHandleIsEmpty) {
  const Certificate cert;
  EXPECT_FALSE(cert);
  EXPECT_EQ("", cert.Subject());
  EXPECT_EQ("", cert.Issuer());
  EXPECT_TRUE(cert.DNSNames().empty());
  EXPECT_TRUE(cert.NotBefore().IsZero());
  EXPECT_EQ("", cert.Raw());
  EXPECT_EQ(nullptr, cert.Native());
  EXPECT_EQ("", PrivateKey().TypeName());
}

}  // namespace
}  // namespace quelt::pem
