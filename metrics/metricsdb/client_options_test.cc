/*
 * Tests validation, printing, copying and the default of a client configuration without opening a
 * connection. Table cases name themselves in the trace, and each credential case begins with a
 * fresh default copy, so it does not see the fields another one set.
 */
#include "metrics/metricsdb/client_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quelt::metricsdb {
namespace {

TEST(ClientConfig, ValidateNeedsAConfigurationAndAnAddress) {
  EXPECT_EQ(ErrNilConfiguration(), ClientConfig::Validate(nullptr));
  // A configuration with a null address gives the same error as no configuration at all.
  EXPECT_EQ(ErrNilConfiguration(), ClientConfig::Validate(std::make_shared<ClientConfig>()));
  EXPECT_EQ("illegal nil configuration data", ErrNilConfiguration().Message());
  EXPECT_FALSE(ClientConfig::Validate(DefaultClientConfig()));
  auto fleet = DefaultClientConfig();
  // Address itself is set, so the refusal can only come from the null second entry.
  fleet->MoreAddresses = {address::New("b:1").value, address::Address()};
  EXPECT_EQ(ErrNilConfiguration(), fleet->Validate());
}

TEST(ClientConfig, ValidateChecksTheClientCredentials) {
  struct Case {
    const char* name;
    std::optional<std::string> cert, key, token;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"certificate and key", "crt", "key", std::nullopt, ""},
      {"certificate without key", "crt", std::nullopt, std::nullopt,
       "the client certificate and its key must be given together"},
      {"key without certificate", std::nullopt, "key", std::nullopt,
       "the client certificate and its key must be given together"},
      {"a token", std::nullopt, std::nullopt, "abc def", ""},
      {"an empty token", std::nullopt, std::nullopt, "", "the auth token must not be empty"},
      {"a token with a line break", std::nullopt, std::nullopt, "abc\r\nx-evil: 1",
       "the auth token holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = DefaultClientConfig();
    cfg->SSLClientCert = c.cert;
    cfg->SSLClientKey = c.key;
    cfg->AuthToken = c.token;
    // A successful result has an empty message, so valid cases compare equal to an empty want.
    EXPECT_EQ(c.want, ClientConfig::Validate(cfg).Message());
  }
}

TEST(ClientConfig, URI) {
  struct Case {
    const char* address;
    const char* want;
  };
  // A port in the address is kept; otherwise tcp gets 12355 and ws gets 80. The escape %20 stays
  // escaped, and an IPv6 host keeps its brackets.
  const Case cases[] = {
      {"localhost", "tcp://localhost:12355/"},
      {"tcp://example.com:99", "tcp://example.com:99/"},
      {"ws://example.com/metrics", "ws://example.com:80/metrics"},
      {"ws://example.com:8080/a%20b", "ws://example.com:8080/a%20b"},
      {"[::1]", "tcp://[::1]:12355/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto [a, err] = address::New(c.address);
    ASSERT_FALSE(err) << err.Message();
    ClientConfig cfg;
    cfg.Address = a;
    EXPECT_EQ(c.want, cfg.URI());
  }
  EXPECT_EQ("", ClientConfig::URI(nullptr));

  ClientConfig fleet;
  fleet.Address = address::New("a").value;
  EXPECT_EQ("tcp://a:12355/", fleet.URIs());
  fleet.MoreAddresses = {address::New("b:1").value, address::New("ws://c/m").value};
  // Each address takes the port of its own scheme: a falls back to 12355, b names 1, c falls back
  // to 80.
  EXPECT_EQ("tcp://a:12355/, tcp://b:1/, ws://c:80/m", fleet.URIs());
}

TEST(ClientConfig, CopySharesTheAddressAndCopiesTheCertificate) {
  auto cfg = DefaultClientConfig();
  EXPECT_FALSE(cfg->Copy()->SSLCert.has_value());
  cfg->SSLCert = "PEM";
  auto copy = cfg->Copy();
  // If the two shared the string, this change would show as PEM-changed in the copy.
  cfg->SSLCert->append("-changed");
  EXPECT_EQ("PEM", *copy->SSLCert);
  EXPECT_EQ(cfg->Address, copy->Address);
  EXPECT_EQ(nullptr, ClientConfig::Copy(nullptr));
}

TEST(DefaultClientConfig, AddressFromTheEnvironment) {
  struct Case {
    const char* env;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "tcp://localhost:12355/"},
      {"ws://metrics.example/in", "ws://metrics.example:80/in"},
      {"other:7", "tcp://other:7/"},
      {"ftp://nowhere", "tcp://localhost:12355/"},
      {"", "tcp://:12355/"},  // the empty text is a valid address: no host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    ClientConfig cfg;
    // Calls the helper directly, because DefaultClientConfig reads the variable just once per
    // process and could not show more than one case.
    cfg.Address = defaultAddress(c.env);
    EXPECT_EQ(c.want, cfg.URI());
  }
}

TEST(DefaultClientConfig, EachCallerGetsItsOwnCopy) {
  auto cfg = DefaultClientConfig();
  EXPECT_FALSE(cfg->SSLCert.has_value());
  cfg->SSLCert = "changed";
  // A second call must still see no certificate: the first caller changed a copy, not the stored
  // default.
  EXPECT_FALSE(DefaultClientConfig()->SSLCert.has_value());
}

}  // namespace
}  // namespace quelt::metricsdb
