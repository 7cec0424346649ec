#pragma once

// Throw-away TLS certificates for tests and benchmarks, made with OpenSSL when asked for.

#include <string>
#include <vector>

namespace quelt::grpctest {

// A new certificate authority and a server certificate signed by it, all PEM encoded.
struct TestCerts {
  std::string caPem;     // the authority's certificate: what a client trusts
  std::string certPem;   // the server's certificate alone
  std::string chainPem;  // the server's certificate followed by the authority's
  std::string keyPem;    // the server's private key (PKCS#8)
};

// Makes an authority and a server certificate for the given DNS names and IP addresses (EC
// P-256 keys, valid from an hour ago for two days). Panics if OpenSSL fails: only tests use it.
// extendedKeyUsage "clientAuth" makes a client's certificate instead.
TestCerts NewCerts(const std::vector<std::string>& dnsNames = {"localhost"},
                   const std::vector<std::string>& ipAddresses = {"127.0.0.1", "::1"},
                   const std::string& extendedKeyUsage = "serverAuth");

// One set for localhost, 127.0.0.1 and ::1, made at first use and kept for the process.
// Safe from any thread.
const TestCerts& LocalhostCerts();

}  // namespace quelt::grpctest
