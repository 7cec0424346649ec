/*
 * Builds a throw-away certificate authority and one leaf certificate signed by it, and returns
 * them as PEM text. NewCerts drives the work: a key and a self-signed certificate for the
 * authority come first, because the leaf takes its issuer name, key identifier and signature from
 * them. OpenSSL objects are held in owning pointers until they have been serialized through memory
 * BIOs, so callers only ever handle strings. LocalhostCerts caches one such set for the whole
 * process.
 */
#include "platform/grpc/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/base/error.h"

namespace quelt::grpctest {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) Panic(std::string("test certificates: ") + what + " failed");
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Adds the extension nid, parsed from OpenSSL's configuration syntax in value. For a self-signed
// certificate, issuer and cert are the same object.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid" are computed from, so the public
  // key of cert, and for a leaf the issuer's own key identifier, must already be in place.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy at the end of the list (-1), so ext is still ours to free.
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A certificate for key, named commonName, signed by issuerKey (issuer null: self-signed).
CertPtr newCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                bool isCA, const std::string& subjectAltName,
                const std::string& extendedKeyUsage = "serverAuth") {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions count from zero: 2 means v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clears the top bit, so the serial stays positive within 16 bytes: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quelt tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be complete before it is
  // copied below.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
        "X509_set_issuer_name");
  if (isCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, extendedKeyUsage);
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (!subjectAltName.empty()) {
      addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence > 0 and not == 1.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so loading it takes no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

}  // namespace

TestCerts NewCerts(const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses,
                   const std::string& extendedKeyUsage) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), "quelt test authority", nullptr, nullptr, true, "");
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  KeyPtr key = newKey();
  CertPtr leaf = newCert(key.get(), dnsNames.empty() ? "server" : dnsNames.front(), ca.get(),
                         caKey.get(), false, san, extendedKeyUsage);
  TestCerts certs;
  certs.caPem = certPem(ca.get());
  certs.certPem = certPem(leaf.get());
  // The leaf goes first, the order in which a TLS server presents its chain.
  certs.chainPem = certs.certPem + certs.caPem;
  certs.keyPem = keyPem(key.get());
  return certs;
}

const TestCerts& LocalhostCerts() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const TestCerts* certs = new TestCerts(NewCerts());
  return *certs;
}

}  // namespace quelt::grpctest
