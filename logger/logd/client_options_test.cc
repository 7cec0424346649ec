// The client configuration, its process default, and the wire form of a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "logger/logd/internal/logdrpc/logd_pb.h"
#include "logger/logd/logd.h"

namespace quelt::logd {
namespace {

// Panics on a text that is no address, so a mistake in a test shows at once.
std::shared_ptr<ClientConfig> configAt(const std::string& text) {
  auto [a, err] = address::New(text);
  if (err) Panic(err.Message());
  auto c = std::make_shared<ClientConfig>();
  c->Address = a;
  return c;
}

// Parts missing from the address are filled in: "loghost" gains the tcp scheme, port 12354 and a
// slash. A ws address without a port gets 80 instead, and one without a path is refused, so the
// built-in localhost remains.
TEST(ClientConfig, DefaultAndURI) {
  struct Case {
    const char* env;  // QUELT_LOG_ADDRESS; null: not set
    std::string uri;
  };
  const Case cases[] = {
      {nullptr, "tcp://localhost:12354/"},
      {"loghost", "tcp://loghost:12354/"},
      {"tcp://loghost:999", "tcp://loghost:999/"},
      {"ws://loghost/log", "ws://loghost:80/log"},
      {"ws://loghost:8080/a/b", "ws://loghost:8080/a/b"},
      {"[::1]:7", "tcp://[::1]:7/"},
      // An empty value is an address too: any host.
      {"", "tcp://:12354/"},
      // Values that are no address leave the built-in default.
      {"ws://loghost", "tcp://localhost:12354/"},
      {"http://loghost:1", "tcp://localhost:12354/"},
      {"loghost:99999", "tcp://localhost:12354/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(not set)");
    auto cfg = defaultConfigFrom(c.env);
    ASSERT_NE(cfg, nullptr);
    EXPECT_FALSE(cfg->Validate());
    EXPECT_EQ(cfg->URI(), c.uri);
    EXPECT_EQ(cfg->SSLCert, "");
  }
}

// Holds as long as no earlier test leaves another default behind, which is why the
// SetDefaultConfig test puts the old one back.
TEST(ClientConfig, ProcessDefaultComesFromTheEnvironment) {
  EXPECT_EQ(DefaultConfig()->URI(), defaultConfigFrom(std::getenv("QUELT_LOG_ADDRESS"))->URI());
}

TEST(ClientConfig, AbsentOrWithoutAddress) {
  const std::shared_ptr<const ClientConfig> none;
  EXPECT_TRUE(errors::Is(ClientConfig::Validate(none), ErrNilConfiguration()));
  EXPECT_EQ(ClientConfig::Validate(none).Message(), "illegal nil configuration data");
  EXPECT_TRUE(
      errors::Is(ClientConfig::Validate(std::make_shared<ClientConfig>()), ErrNilConfiguration()));
  EXPECT_EQ(ClientConfig::URI(none), "");
  EXPECT_EQ(ClientConfig::Copy(none), nullptr);

  // A configuration without an address is refused before any connection is tried, and the client
  // returned with the error is empty.
  auto [client, err] = NewClient(Background(), std::make_shared<ClientConfig>());
  EXPECT_TRUE(errors::Is(err, ErrNilConfiguration()));
  EXPECT_FALSE(client);
  EXPECT_TRUE(errors::Is(NewClient(Background(), none).err, ErrNilConfiguration()));
}

TEST(SetDefaultConfig, StoresACopyAndReturnsThePrevious) {
  auto mine = configAt("ws://loghost:81/log");
  mine->SSLCert = "-----BEGIN CERTIFICATE-----\n";
  // Kept as text, to check both the returned previous default and the restored one.
  const std::string before = DefaultConfig()->URI();

  auto previous = SetDefaultConfig(mine);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->URI(), before);

  auto got = DefaultConfig();
  EXPECT_EQ(got->Address, mine->Address);
  EXPECT_EQ(got->SSLCert, mine->SSLCert);
  // Different buffers show that the text itself was copied.
  EXPECT_NE(got->SSLCert.data(), mine->SSLCert.data());
  // Changes to the copy handed out and to the one handed in must both leave the stored default as
  // it was.
  got->SSLCert[0] = 'x';
  mine->SSLCert[1] = 'y';
  EXPECT_EQ(DefaultConfig()->SSLCert, "-----BEGIN CERTIFICATE-----\n");

  // Puts the first default back for the other tests, and checks that the replaced one is returned.
  EXPECT_EQ(SetDefaultConfig(previous)->URI(), "ws://loghost:81/log");
  EXPECT_EQ(DefaultConfig()->URI(), before);
  EXPECT_THROW((void)SetDefaultConfig(nullptr), PanicError);
}

// Data travels as JSON text, so a string arrives with its quotes. NaN has no JSON form; the
// message is still converted, with an error object in place of the value.
TEST(FromMessage, CopiesTheTextsAndEncodesTheData) {
  const Any number = int64_t{42}, text = std::string("up"), nan = std::nan("");
  struct Case {
    std::string desc;
    // Points at the values declared above, which outlive the table.
    const Any* data;  // null: none attached
    std::string wire;
  };
  const Case cases[] = {
      {"no data", nullptr, ""},
      {"a number", &number, "42"},
      {"a text", &text, "\"up\""},
      {"a value without JSON form", &nan, "{\"error\":\"Unable to convert data to JSON\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    logger::Message m;
    m.Identifier = "host-42";
    m.LogName = "quelt-zavazadira";
    m.Message = "started";
    // Left unset for a null pointer, which differs from attaching an empty value.
    if (c.data) m.Data = *c.data;
    const logdrpc::WireMessage w = FromMessage(m);
    EXPECT_EQ(w.identifier(), "host-42");
    EXPECT_EQ(w.log_name(), "quelt-zavazadira");
    EXPECT_EQ(w.log_message(), "started");
    EXPECT_EQ(w.data(), c.wire);
  }
}

// Each text breaks another step: parsing or the missing scheme, the choice of scheme, splitting
// off the port, or reading it as a number. An unknown scheme is named alone in the message, while
// the other failures quote the whole URI.
TEST(createDialFunc, RefusesWhatNoAddressCanGive) {
  struct Case {
    std::string uri, panic;
  };
  const Case cases[] = {
      {"loghost:1", "invalid URI: loghost:1"},
      {"/log", "invalid URI: /log"},
      {"http://loghost:1/", "unsupported URI scheme: http"},
      {"ftp://loghost/x", "unsupported URI scheme: ftp"},
      {"tcp://loghost/", "invalid URI: tcp://loghost/"},
      {"tcp://loghost:x/", "invalid URI: tcp://loghost:x/"},
      {"no uri", "invalid URI: no uri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    try {
      (void)createDialFunc(c.uri, nullptr);
      // Reached only if the call returns, so a URI that is wrongly accepted fails the test.
      ADD_FAILURE() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.Message(), c.panic);
    }
  }
  // Both supported schemes give an option when the address is complete, even without a logger.
  EXPECT_TRUE(createDialFunc("tcp://loghost:1/", nullptr));
  EXPECT_TRUE(createDialFunc("ws://loghost:80/log", nullptr));
}

}  // namespace
}  // namespace quelt::logd
