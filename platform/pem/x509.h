#pragma once

// X.509 certificates and private keys parsed from DER with OpenSSL. Certificate and PrivateKey
// are handles: copies share one immutable OpenSSL object, which lives as long as its last
// handle; a default-constructed handle is absent and its accessors return empty values. Both
// are safe to share between threads. Every function here leaves the calling thread's OpenSSL
// error queue empty.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::pem {

class Certificate {
 public:
  Certificate() = default;
  // Takes ownership of cert (X509_free when the last handle goes); null makes an absent handle.
  explicit Certificate(X509* cert);

  explicit operator bool() const { return cert_ != nullptr; }

  // Subject and issuer as RFC 2253 text, most specific part first: "CN=example.com,O=Acme".
  std::string Subject() const;
  std::string Issuer() const;
  // The DNS names of the subject alternative name extension, in order.
  std::vector<std::string> DNSNames() const;
  // The validity period; zero times for an absent certificate.
  Time NotBefore() const;
  Time NotAfter() const;
  // The certificate's DER encoding.
  std::string Raw() const;

  // The OpenSSL object, still owned by the handle (null when absent). Do not modify it.
  X509* Native() const { return cert_.get(); }

 private:
  std::shared_ptr<X509> cert_;
};

// Parses one DER certificate; bytes after it are an error ("x509: trailing data"). A
// malformed certificate fails with "x509: malformed certificate: <OpenSSL's reason>".
Result<Certificate> ParseCertificate(std::string_view der);

// Parses a concatenation of DER certificates, in order (none for empty input); the first
// malformed one fails the whole call with ParseCertificate's error.
Result<std::vector<Certificate>> ParseCertificates(std::string_view der);

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of key (EVP_PKEY_free when the last handle goes); null makes an absent
  // handle.
  explicit PrivateKey(EVP_PKEY* key);

  explicit operator bool() const { return key_ != nullptr; }

  // The algorithm's name as OpenSSL gives it ("RSA", "EC", "ED25519"); empty when absent.
  std::string TypeName() const;

  // The OpenSSL object, still owned by the handle (null when absent). Do not modify it.
  EVP_PKEY* Native() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Parses a DER private key in PKCS#1 (RSA), PKCS#8 (any algorithm OpenSSL knows) or SEC 1 (EC)
// form; bytes after the key are an error. Fails with "x509: failed to parse private key (not
// PKCS#1, PKCS#8 or SEC 1 DER)" or "x509: trailing data after private key".
Result<PrivateKey> ParsePrivateKey(std::string_view der);

// Whether key is the private half of the certificate's public key. False when either is absent.
bool KeyMatchesCertificate(const Certificate& cert, const PrivateKey& key);

}  // namespace quelt::pem
