/*
 * Turns DER bytes into certificate and private key handles through OpenSSL, and reads names, times
 * and encodings back out as plain values. The parse functions open an error queue scope first, and
 * the helpers that decode or report errors rely on it. Handles take ownership of the OpenSSL
 * object given to them, and accessors on an empty handle return empty values.
 * KeyMatchesCertificate joins the two kinds of handle by comparing public keys.
 */
#include "platform/pem/x509.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <utility>

namespace quelt::pem {
namespace {

// OpenSSL reports failures through a per-thread queue. Each operation here starts with an empty
// queue and leaves one, so that no stale entry is blamed on a later call.
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  // Runs after the return value is built, so an error text taken from the queue is complete before
  // the queue is emptied.
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The reason of the earliest queued error, which is the root cause ("too long", "wrong tag"); later
// entries only say which enclosing structure failed.
std::string openSSLReason() {
  // Peeking leaves the entry queued; the caller's ErrorQueueScope removes it.
  const unsigned long code = ERR_peek_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Prints the name in RFC 2253 form, which reverses the encoded order: O=b followed by CN=a becomes
// "CN=a,O=b". A failure gives the same empty string as a missing name.
std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string text;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // The pointer is lent by the BIO, so the text must be copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    if (len > 0) text.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return text;
}

Time timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check has to come first, since ASN1_TIME_to_tm takes null to mean the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  // The fields are in UTC; mktime would shift them by the local time zone.
  return Time::Unix(timegm(&tm), 0);
}

// Decodes one DER private key of the given structure ("type-specific" or "PrivateKeyInfo") and
// algorithm (null for any). Only private keys are asked for, so public key encodings fail.
// Returns the key and how many bytes were left after it.
std::pair<EVP_PKEY*, size_t> decodePrivateKey(std::string_view der, const char* structure,
                                              const char* keyType) {
  // The decoder context keeps the address of this variable and stores the key in it on success.
  // The caller then owns that key.
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType,
                                                        EVP_PKEY_PRIVATE_KEY, nullptr, nullptr);
  if (ctx == nullptr) return {nullptr, 0};
  const unsigned char* data = bytesOf(der);
  size_t left = der.size();
  // Moves data forward and lowers left by what was consumed, so a key followed by 3 extra bytes
  // leaves 3.
  const int ok = OSSL_DECODER_from_data(ctx, &data, &left);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1) {
    EVP_PKEY_free(key);
    return {nullptr, 0};
  }
  return {key, left};
}

// Parses the certificate at data and moves data past it.
Result<Certificate> parseNext(const unsigned char*& data, const unsigned char* end) {
  // d2i_X509 takes a long, so a larger remainder is clamped instead of overflowing.
  const long len = end - data > LONG_MAX ? LONG_MAX : static_cast<long>(end - data);
  X509* cert = d2i_X509(nullptr, &data, len);
  if (cert == nullptr) {
    return {{}, errors::New("x509: malformed certificate: " + openSSLReason())};
  }
  return {Certificate(cert), {}};
}

}  // namespace

// Takes over the caller's reference without adding one, so the caller must not free cert
// afterwards.
Certificate::Certificate(X509* cert) {
  if (cert != nullptr) cert_.reset(cert, X509_free);
}

std::string Certificate::Subject() const {
  return cert_ ? nameText(X509_get_subject_name(cert_.get())) : std::string();
}

std::string Certificate::Issuer() const {
  return cert_ ? nameText(X509_get_issuer_name(cert_.get())) : std::string();
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> names;
  if (!cert_) return names;
  ErrorQueueScope scope;
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  // Null covers an absent extension as well as one that cannot be decoded; both give an empty
  // list.
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    // The value is a union, so dNSName may be read only after this check.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The explicit length keeps a name containing a NUL byte whole instead of cutting it there.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

Time Certificate::NotBefore() const {
  return cert_ ? timeOf(X509_get0_notBefore(cert_.get())) : Time();
}

Time Certificate::NotAfter() const {
  return cert_ ? timeOf(X509_get0_notAfter(cert_.get())) : Time();
}

std::string Certificate::Raw() const {
  if (!cert_) return {};
  ErrorQueueScope scope;
  unsigned char* der = nullptr;
  // Because der starts as null, OpenSSL allocates the output buffer, which must be released with
  // OPENSSL_free.
  const int len = i2d_X509(cert_.get(), &der);
  if (len <= 0) return {};
  std::string raw(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return raw;
}

Result<Certificate> ParseCertificate(std::string_view der) {
  ErrorQueueScope scope;
  const unsigned char* data = bytesOf(der);
  const unsigned char* const end = data + der.size();
  auto [cert, err] = parseNext(data, end);
  if (err) return {{}, err};
  // parseNext stops right behind the certificate, so even one extra byte is an error.
  if (data != end) return {{}, errors::New("x509: trailing data")};
  return {std::move(cert), {}};
}

// Reads certificates laid end to end without separators. Empty input gives an empty list and no
// error, while one malformed entry discards those already parsed.
Result<std::vector<Certificate>> ParseCertificates(std::string_view der) {
  ErrorQueueScope scope;
  std::vector<Certificate> certs;
  const unsigned char* data = bytesOf(der);
  const unsigned char* const end = data + der.size();
  while (data != end) {
    auto [cert, err] = parseNext(data, end);
    if (err) return {{}, err};
    certs.push_back(std::move(cert));
  }
  return {std::move(certs), {}};
}

PrivateKey::PrivateKey(EVP_PKEY* key) {
  if (key != nullptr) key_.reset(key, EVP_PKEY_free);
}

std::string PrivateKey::TypeName() const {
  if (!key_) return {};
  const char* name = EVP_PKEY_get0_type_name(key_.get());
  return name != nullptr ? name : std::string();
}

Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  ErrorQueueScope scope;
  struct Form {
    const char* structure;
    const char* keyType;
  };
  // Tried in order until one decodes. The null key type lets the algorithm named inside the PKCS#8
  // structure decide.
  static constexpr Form kForms[] = {
      {"type-specific", "RSA"},     // PKCS#1
      {"PrivateKeyInfo", nullptr},  // PKCS#8
      {"type-specific", "EC"},      // SEC 1
  };
  for (const Form& form : kForms) {
    auto [key, left] = decodePrivateKey(der, form.structure, form.keyType);
    if (key == nullptr) continue;
    // Wrapped before the check on left, so the early return also frees the key.
    PrivateKey parsed(key);
    if (left != 0) return {{}, errors::New("x509: trailing data after private key")};
    return {std::move(parsed), {}};
  }
  return {{}, errors::New("x509: failed to parse private key (not PKCS#1, PKCS#8 or SEC 1 DER)")};
}

bool KeyMatchesCertificate(const Certificate& cert, const PrivateKey& key) {
  if (!cert || !key) return false;
  ErrorQueueScope scope;
  const EVP_PKEY* pub = X509_get0_pubkey(cert.Native());
  // EVP_PKEY_eq returns negative values for differing types or unsupported comparisons, so only
  // exactly 1 counts as a match.
  return pub != nullptr && EVP_PKEY_eq(pub, key.Native()) == 1;
}

}  // namespace quelt::pem
