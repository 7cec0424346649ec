#include "address/address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "platform/base/strconv.h"

namespace quelt::address {
namespace {

// Everything an Address shows, for comparing in one assertion.
struct View {
  // view and the tables fill these fields by position, so their order must stay in step: two
  // strings swapped would still compile and compare the wrong values.
  bool hasPort = false;
  int port = 0;
  std::string hostname, hostnameAndPort, escapedPath, scheme;
  bool isTCP = false;
  std::string uri, string;
  friend bool operator==(const View&, const View&) = default;
  friend std::ostream& operator<<(std::ostream& os, const View& v) {
    return os << "{hasPort=" << v.hasPort << " port=" << v.port << " hostname=" << v.hostname
              << " hostnameAndPort=" << v.hostnameAndPort << " escapedPath=" << v.escapedPath
              << " scheme=" << v.scheme << " isTCP=" << v.isTCP << " uri=" << v.uri
              << " string=" << v.string << "}";
  }
};

View view(const Address& a) {
  return {a.HasPort(), a.Port(),  a.Hostname(), a.HostnameAndPort(), a.EscapedPath(),
          a.Scheme(),  a.IsTCP(), a.URI(),      a.String()};
}

TEST(New, Accepted) {
  const std::pair<std::string, View> cases[] = {
      {"localhost",
       {false, 0, "localhost", "localhost", "/", "tcp", true, "tcp://localhost/", "localhost"}},
      {"localhost:",
       {false, 0, "localhost", "localhost", "/", "tcp", true, "tcp://localhost/", "localhost"}},
      {"localhost:12355",
       {true, 12355, "localhost", "localhost:12355", "/", "tcp", true, "tcp://localhost:12355/",
        "localhost:12355"}},
      {"localhost:65535",
       {true, 65535, "localhost", "localhost:65535", "/", "tcp", true, "tcp://localhost:65535/",
        "localhost:65535"}},
      {"localhost:1?",
       {true, 1, "localhost", "localhost:1", "/", "tcp", true, "tcp://localhost:1/",
        "localhost:1"}},
      {"localhost:1?&",
       {true, 1, "localhost", "localhost:1", "/", "tcp", true, "tcp://localhost:1/",
        "localhost:1"}},
      {"tcp://localhost:1/",
       {true, 1, "localhost", "localhost:1", "/", "tcp", true, "tcp://localhost:1/",
        "localhost:1"}},
      {"TCP://:80", {true, 80, "", ":80", "/", "tcp", true, "tcp://:80/", ":80"}},
      {"[::1]:8080",
       {true, 8080, "::1", "[::1]:8080", "/", "tcp", true, "tcp://[::1]:8080/", "[::1]:8080"}},
      {"[::1]", {false, 0, "::1", "[::1]", "/", "tcp", true, "tcp://[::1]/", "[::1]"}},
      {"ws://localhost:8080/metrics",
       {true, 8080, "localhost", "localhost:8080", "/metrics", "ws", false,
        "ws://localhost:8080/metrics", "ws://localhost:8080/metrics"}},
      {"ws://localhost/a/b",
       {false, 0, "localhost", "localhost", "/a/b", "ws", false, "ws://localhost/a/b",
        "ws://localhost/a/b"}},
      {"WS://Localhost:80/p",
       {true, 80, "Localhost", "Localhost:80", "/p", "ws", false, "ws://Localhost:80/p",
        "ws://Localhost:80/p"}},
      {"ws://h//a%2Fb c",
       {false, 0, "h", "h", "/a%2Fb%20c", "ws", false, "ws://h/a%2Fb%20c", "ws://h/a%2Fb%20c"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto [a, err] = New(text);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(a);
    EXPECT_EQ(want, view(a));
  }
}

TEST(New, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:0", "the port number (0) must be between 1 and 65535"},
      {"localhost:65536", "the port number (65536) must be between 1 and 65535"},
      {"localhost:99999999999", "the port number (99999999999) must be between 1 and 65535"},
      {"localhost:99999999999999999999",
       "unable to parse port number: strconv.Atoi: parsing \"99999999999999999999\": value out "
       "of range"},
      {"localhost:abc", "parse \"tcp://localhost:abc\": invalid port \":abc\" after host"},
      {"ws://h/%zz", "parse \"ws://h/%zz\": invalid URL escape \"%zz\""},
      {"tcp://localhost:1/x", "a TCP connection must not have a path"},
      {"localhost//", "a TCP connection must not have a path"},
      {"ws://localhost:8080", "a websocket must have a path"},
      {"ws://localhost:8080/", "a websocket must have a path"},
      {"ws://localhost:8080/a/", "a websocket must not have a path ending in /"},
      {"ws://localhost//", "a websocket must not have a path ending in /"},
      {"wss://localhost/x", "unknown URI scheme: wss"},
      {"HTTP://localhost/x", "unknown URI scheme: http"},
      {"user@localhost", "a username or password is not supported"},
      {"tcp://user:pw@localhost", "a username or password is not supported"},
      {"@localhost:1", "a username or password is not supported"},
      {"localhost:1?a=b", "query values are not supported"},
      {"localhost:1?a", "query values are not supported"},
      // The checks run in a fixed order: the first failing one names the error.
      {"user@localhost:0/x?a=b", "a username or password is not supported"},
      {"localhost:0/x?a=b", "query values are not supported"},
      {"ws://localhost:0/", "a websocket must have a path"},
      {"tcp://localhost:0/x", "a TCP connection must not have a path"},
      {"udp://localhost:0", "unknown URI scheme: udp"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto [a, err] = New(text);
    EXPECT_EQ(message, err.Message());
    EXPECT_FALSE(a);
  }
}

// A host that can be neither resolved nor parsed as an address is refused at once, instead of
// making every later connection attempt fail.
TEST(New, HostIsANameOrAnIPLiteral) {
  const std::string longLabel(63, 'a');
  // The bracketed address with a zone passes because brackets skip the host check; inet_pton would
  // not accept the zone. 1.2.3.example passes because its last label has letters, and ":1" because
  // an empty host is allowed.
  for (const std::string& text : std::vector<std::string>{
           "127.0.0.1:1", "my-host_1.example.com.:1", "xn--bcher-kva.example", "[::ffff:1.2.3.4]:1",
           "[fe80::1%25eth0]:1", "ws://10.0.0.1:80/p", "1.2.3.example", longLabel + ".x", ":1"}) {
    SCOPED_TRACE(text);
    auto [a, err] = New(text);
    EXPECT_FALSE(err) << err.Message();
  }
  // The second value is the host as the message quotes it, without the port, so a list of two
  // endpoints loses just its last ":8087". For ".." the check drops one final dot, and the "."
  // that is left has an empty label.
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.1:8086,127.0.0.1:8087", "127.0.0.1:8086,127.0.0.1"},
      {"db1,db2:8086", "db1,db2"},
      {"256.1.1.1:1", "256.1.1.1"},
      {"1.2.3:1", "1.2.3"},
      {"-db.example:1", "-db.example"},
      {"db-.example:1", "db-.example"},
      {"a..b:1", "a..b"},
      {"..:1", ".."},
      {longLabel + "a.x:1", longLabel + "a.x"},
      {"ws://db$1/p", "db$1"},
  };
  for (const auto& [text, host] : refused) {
    SCOPED_TRACE(text);
    auto [a, err] = New(text);
    EXPECT_EQ("invalid host \"" + host + "\": it is neither a host name nor an IP address",
              err.Message());
    EXPECT_FALSE(a);
  }
  const std::string longest =
      longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'a');  // 253 characters
  // The final dot makes 254 characters but is dropped before the length is checked.
  EXPECT_FALSE(New(longest + ".:1").err);
  // The last label grows to 62 characters, still within its own limit of 63, so it is the total of
  // 254 that is refused.
  EXPECT_TRUE(New(longest + "a:1").err);
}

TEST(New, PortOverflowKeepsCause) {
  auto [a, err] = New("localhost:99999999999999999999");
  // Holds because New wraps the conversion error with %w; formatting only its message would lose
  // the cause.
  EXPECT_TRUE(errors::Is(err, strconv::ErrRange()));
}

TEST(NewTCP, JoinsHostAndPort) {
  auto [a, err] = NewTCP("localhost", 12355);
  ASSERT_FALSE(err);
  auto [b, errB] = New("localhost:12355");
  ASSERT_FALSE(errB);
  // The two addresses hold separate states, so this equality compares contents, not pointers.
  EXPECT_EQ(a, b);
  EXPECT_EQ(view(b), view(a));

  // Joined bare, the text is ::1:8080; the last colon splits off the port and ::1 is then checked
  // as an IPv6 address.
  auto [v6, err6] = NewTCP("::1", 8080);
  ASSERT_FALSE(err6) << err6.Message();
  EXPECT_EQ("::1", v6.Hostname());
  EXPECT_EQ("[::1]:8080", v6.String());

  auto [ws, errWS] = NewTCP("ws://h/p", 80);
  ASSERT_FALSE(errWS) << errWS.Message();
  EXPECT_EQ("ws://h/p:80", ws.String());

  // -1 does not get as far as the range check: the parser refuses ":-1" first.
  const std::pair<int64_t, std::string> refused[] = {
      {0, "the port number (0) must be between 1 and 65535"},
      {-1, "parse \"tcp://localhost:-1\": invalid port \":-1\" after host"},
      {65536, "the port number (65536) must be between 1 and 65535"},
  };
  for (const auto& [port, message] : refused) {
    SCOPED_TRACE(port);
    EXPECT_EQ(message, NewTCP("localhost", port).err.Message());
  }
}

// A listening address may ask for any port; the rest of New's checks stay.
TEST(Address, ListeningTakesPortZero) {
  for (const std::string text : {"localhost:0", "ws://127.0.0.1:0/metrics"}) {
    SCOPED_TRACE(text);
    auto [a, err] = NewListening(text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(a.HasPort());
    EXPECT_EQ(0, a.Port());
    EXPECT_EQ(0, a.PortOr(12355));
    EXPECT_EQ(text, a.String());
  }
  EXPECT_EQ("the port number (65536) must be between 0 and 65535",
            NewListening("localhost:65536").err.Message());
  EXPECT_EQ("a websocket must have a path", NewListening("ws://h:0").err.Message());
  EXPECT_EQ(NewListening("localhost:8080").value, New("localhost:8080").value);
}

// A web server's address may also name its scheme, and so whether to speak TLS; New still
// refuses one, and the rest of New's checks stay.
TEST(NewHTTP, TakesHTTPAndHTTPS) {
  const std::pair<std::string, View> accepted[] = {
      {"db:8086", {true, 8086, "db", "db:8086", "/", "tcp", true, "tcp://db:8086/", "db:8086"}},
      {"https://db:8086",
       {true, 8086, "db", "db:8086", "/", "https", false, "https://db:8086/", "https://db:8086"}},
      {"HTTPS://[::1]/",
       {false, 0, "::1", "[::1]", "/", "https", false, "https://[::1]/", "https://[::1]"}},
      {"http://127.0.0.1:1",
       {true, 1, "127.0.0.1", "127.0.0.1:1", "/", "http", false, "http://127.0.0.1:1/",
        "http://127.0.0.1:1"}},
      {"ws://h/p", {false, 0, "h", "h", "/p", "ws", false, "ws://h/p", "ws://h/p"}},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    auto [a, err] = NewHTTP(text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(want, view(a));
    EXPECT_EQ(a, NewHTTP(a.String()).value);
  }
  EXPECT_EQ(8086, NewHTTP("https://db").value.PortOr(8086));
  EXPECT_NE(NewHTTP("https://db:1").value, NewHTTP("http://db:1").value);
  const std::pair<std::string, std::string> refused[] = {
      {"https://db:8086/write", "an https address must not have a path"},
      {"http://db//", "an http address must not have a path"},
      {"https://u:p@db", "a username or password is not supported"},
      {"https://db?db=x", "query values are not supported"},
      {"https://db:0", "the port number (0) must be between 1 and 65535"},
      {"ftp://db", "unknown URI scheme: ftp"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message, NewHTTP(text).err.Message());
  }
  EXPECT_EQ("unknown URI scheme: https", New("https://db").err.Message());
}

TEST(Address, Absent) {
  Address a;
  EXPECT_FALSE(a);
  // With an empty scheme IsTCP() is false, so String() takes the URI() branch and is empty too.
  EXPECT_EQ((View{false, 0, "", "", "/", "", false, "", ""}), view(a));
  EXPECT_EQ(a, Address());
  EXPECT_NE(a, New("localhost").value);
}

// Equality is that of what the accessors show, whatever was left out of the text; an address
// reads back equal from its own String and URI.
TEST(Address, EqualWhenEveryAccessorAgrees) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"tcp://h:80/", "h:80", true},
      {"tcp://h:80", "h:80", true},
      {"TCP://h:80/", "tcp://h:80", true},
      {"h:", "h", true},
      {"h:080", "h:80", true},
      {"h:1?", "h:1", true},
      {"[::1]:80", "tcp://[::1]:80/", true},
      {"ws://h/a", "WS://h/a", true},
      {"ws://h//a", "ws://h/a", true},
      {"ws://h/a b", "ws://h/a%20b", true},
      {"h", "h:80", false},
      {"h:81", "h:80", false},
      {"H:80", "h:80", false},
      {"ws://h:80/a", "ws://h/a", false},
      {"ws://h/a", "ws://h/b", false},
      {"ws://h/aA", "ws://h/a%41", false},
      {"ws://h:80/p", "tcp://h:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto [a, errA] = New(c.a);
    auto [b, errB] = New(c.b);
    ASSERT_FALSE(errA) << errA.Message();
    ASSERT_FALSE(errB) << errB.Message();
    EXPECT_EQ(c.equal, a == b);
    EXPECT_EQ(c.equal, b == a);
    EXPECT_EQ(c.equal, view(a) == view(b));
    for (const Address& x : {a, b}) {
      EXPECT_EQ(x, New(x.String()).value);
      EXPECT_EQ(x, New(x.URI()).value);
    }
  }
  EXPECT_NE(Address(), New("h:80").value);
}

// The default port of a holder fills in a missing one; a WebSocket's default is 80.
TEST(Address, URIWithPort) {
  // 12354 is passed for every case but shows only where a TCP text names no port; a WebSocket
  // without one gets 80.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "tcp://localhost:12354/"},
      {"localhost:9", "tcp://localhost:9/"},
      {"[::1]", "tcp://[::1]:12354/"},
      {"ws://loghost/log", "ws://loghost:80/log"},
      {"ws://loghost:8080/a%20b", "ws://loghost:8080/a%20b"},
  };
  for (const auto& [text, want] : cases) {
    auto [a, err] = New(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(want, a.URIWithPort(12354)) << text;
  }
  EXPECT_EQ("", Address().URIWithPort(1));
  // An absent address has an empty scheme, not "ws", so the given default is returned.
  EXPECT_EQ(7, Address().PortOr(7));
}

}  // namespace
}  // namespace quelt::address
