/*
 * Checks the option sets and the process identifier inside the test process itself. Sets are built
 * from a small configuration, their flags are parsed by hand through Parse, and the result is read
 * back through ClientConfig, ToServer, ToStderr and the flag descriptions. No case here calls
 * SetLogger, so the default configuration that several cases compare with is not replaced along
 * the way.
 */
#include "logger/logd/logdflag/logdflag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "ulid/ulid.h"

namespace quelt::logdflag {
namespace {

// Equality covers all three texts, so one comparison of two vectors checks the number of flags,
// their order and their wording together.
struct flagText {
  std::string name;
  std::string description;
  std::string usage;
  bool operator==(const flagText&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of flagText.
void PrintTo(const flagText& f, std::ostream* os) {
  *os << "{" << f.name << " | " << f.description << " | " << f.usage << "}";
}

// The texts are read when this is called, so a description that quotes the current address shows
// the latest parsed value.
std::vector<flagText> texts(const flag::Set& set) {
  std::vector<flagText> out;
  for (const auto& f : set.Flags()) out.push_back({f->Name(), f->Description(), f->Usage()});
  return out;
}

// An address that does not parse fails the running test but does not stop it; the configuration is
// still returned.
std::shared_ptr<logd::ClientConfig> configFor(std::string_view text, std::string cert = "") {
  auto [a, err] = address::New(text);
  EXPECT_FALSE(err) << err;
  auto c = std::make_shared<logd::ClientConfig>();
  c->Address = a;
  c->SSLCert = std::move(cert);
  return c;
}

// A flag without the isBooleaner capability makes the cast give null and counts as not boolean.
bool isBoolean(const flag::Flag& f) {
  auto* b = dynamic_cast<const flag::isBooleaner*>(&f);
  return b != nullptr && b->IsBoolean();
}

TEST(LogSet, FlagsInOrderWithTheirTexts) {
  LogSet set = LogSet::NewLogSet(configFor("loghost:9000"));
  const std::string usage = flag::AddressEnvUsage("log-address", "QUELT_LOG_ADDRESS");
  // The expected usage below comes from the same function as this text, so the variable's name is
  // checked here on its own.
  EXPECT_NE(std::string::npos, usage.find("QUELT_LOG_ADDRESS"));
  const std::vector<flagText> want{
      {"log-address", "The address of the quelt log server (default: \"loghost:9000\")", usage},
      {"log-to-server", "Log to the quelt log server (default: false)", ""},
      {"log-to-stderr", "Log to stderr (default: false)", ""},
  };
  EXPECT_EQ(want, texts(set));
  auto flags = set.Flags();
  EXPECT_FALSE(isBoolean(*flags[0]));
  EXPECT_TRUE(isBoolean(*flags[1]));
  EXPECT_TRUE(isBoolean(*flags[2]));

  EXPECT_EQ("Logging options", set.Name());
  EXPECT_EQ("", set.UsageHeader());
  EXPECT_EQ("", set.UsageFooter());

  // The address set alone has the address flag only.
  Set addressOnly = Set::NewSet(configFor("loghost:9000"));
  EXPECT_EQ(std::vector<flagText>{want[0]}, texts(addressOnly));
  EXPECT_EQ("Logging options", addressOnly.Name());
}

TEST(LogSet, FlagsFillTheSetsOwnCopy) {
  auto given = configFor("loghost:9000", "CERT");
  LogSet set = LogSet::NewLogSet(given);
  EXPECT_FALSE(set.ToServer());
  EXPECT_FALSE(set.ToStderr());

  auto flags = set.Flags();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the value was accepted.
  ASSERT_FALSE(flags[0]->Parse("ws://other/log"));
  ASSERT_FALSE(flags[1]->Parse("true"));
  EXPECT_TRUE(set.ToServer());
  EXPECT_FALSE(set.ToStderr());
  ASSERT_FALSE(flags[2]->Parse("1"));
  EXPECT_TRUE(set.ToStderr());

  auto c = set.ClientConfig();
  EXPECT_EQ("ws://other/log", c->Address.String());
  EXPECT_EQ("CERT", c->SSLCert);
  EXPECT_EQ("The address of the quelt log server (default: \"ws://other/log\")",
            flags[0]->Description());
  // Neither the given configuration nor the set's own changes through a copy handed out.
  EXPECT_EQ("loghost:9000", given->Address.String());
  c->SSLCert = "changed";
  c->Address = {};
  EXPECT_EQ("CERT", set.ClientConfig()->SSLCert);
  EXPECT_TRUE(set.ClientConfig()->Address);

  // A refused value leaves the address as it was.
  EXPECT_TRUE(flags[0]->Parse("ws://other"));
  EXPECT_EQ("ws://other/log", set.ClientConfig()->Address.String());

  // A flag handed out keeps working when the set's handles are gone.
  set = LogSet();
  // With no set left to ask, the flag's own description is what shows that the new address was
  // stored.
  ASSERT_FALSE(flags[0]->Parse("third:1"));
  EXPECT_EQ("The address of the quelt log server (default: \"third:1\")", flags[0]->Description());
}

TEST(LogSet, WithoutConfigurationStartsFromTheDefault) {
  auto def = logd::DefaultConfig();
  LogSet set = LogSet::NewLogSet();
  EXPECT_EQ(def->Address, set.ClientConfig()->Address);
  EXPECT_EQ(def->SSLCert, set.ClientConfig()->SSLCert);
  EXPECT_EQ(Sprintf("The address of the quelt log server (default: \"%s\")", def->Address.String()),
            set.Flags()[0]->Description());
}

TEST(LogSet, Validate) {
  auto noAddress = std::make_shared<logd::ClientConfig>();
  struct testCase {
    std::string name;
    std::function<Error()> validate;
    std::string want;  // empty for success
  } cases[] = {
      {"absent set", [] { return Set().Validate(); }, "flag set is nil"},
      {"absent log set", [] { return LogSet().Validate(); }, "flag set is nil"},
      {"no address", [&] { return Set::NewSet(noAddress).Validate(); },
       "illegal nil configuration data"},
      {"log set without address", [&] { return LogSet::NewLogSet(noAddress).Validate(); },
       "illegal nil configuration data"},
      {"address", [] { return LogSet::NewLogSet(configFor("loghost")).Validate(); }, ""},
      {"default", [] { return LogSet::NewLogSet().Validate(); }, ""},
  };
  // A successful Validate has an empty message, which is why an empty want stands for success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.validate();
    EXPECT_EQ(c.want, err.Message());
    if (c.want == "illegal nil configuration data") {
      // Equal text alone would also accept an unrelated error with the same wording, so the
      // sentinel itself is checked too.
      EXPECT_TRUE(errors::Is(err, logd::ErrNilConfiguration()));
    }
  }
}

TEST(LogSet, AbsentSetsAreNeutral) {
  LogSet absent;
  EXPECT_TRUE(absent.Flags().empty());
  EXPECT_TRUE(Set().Flags().empty());
  EXPECT_FALSE(absent.ToServer());
  EXPECT_FALSE(absent.ToStderr());
  EXPECT_EQ("Logging options", absent.Name());
  auto c = absent.ClientConfig();
  // Stops the test here, since the next line dereferences the pointer.
  ASSERT_TRUE(c);
  EXPECT_EQ(logd::DefaultConfig()->Address, c->Address);
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed array is offered, so the name stays terminated even if
  // gethostname fills all the room it was given.
  EXPECT_EQ(0, ::gethostname(name, sizeof name - 1));
  return name;
}

TEST(DefaultIdentifier, HostAndProcessOncePerProcess) {
  const std::string want = hostName() + "-" + std::to_string(::getpid());
  EXPECT_EQ(want, DefaultIdentifier());

  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // The vector already has its final size, so the references stay valid, and each thread writes
  // only its own element. The joins below come before the elements are read.
  for (auto& s : seen) threads.emplace_back([&s] { s = DefaultIdentifier(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(want, s);
}

TEST(DefaultIdentifier, UlidWithoutHostName) {
  // An empty error marks the lookup as successful: with process id 42 the result is h-42.
  EXPECT_EQ("h-" + std::to_string(::getpid()), identifierFor({"h", {}}));

  std::string a = identifierFor({"", errors::New("no host name")});
  std::string b = identifierFor({"", errors::New("no host name")});
  ulid::ULID parsed;
  EXPECT_FALSE(ulid::parse(a, parsed)) << a;
  // Two failed lookups must give different texts. This shows that identifierFor keeps no result
  // between calls, and that the all-zero fallback, which would be the same both times, was not
  // used.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quelt::logdflag
