/*
 * Table tests for the URI parser, the accessors of URI and the query splitter. The parser tables
 * compare whole URI values or exact error texts, so a change in a field or a word fails a row. The
 * accessor tests fill in a URI by hand, which keeps them independent of what the parser accepts.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include "platform/base/strconv.h"

namespace quelt::url {
namespace {

TEST(ParseRequestURI, Parts) {
  struct Case {
    std::string text;
    // The rows fill this by position, in the order URI declares its members, so a member added in
    // the middle shifts them.
    URI want;
  };
  const Case cases[] = {
      {"tcp://localhost", {"tcp", false, "", "localhost", "", ""}},
      {"WS://Localhost:80/p", {"ws", false, "", "Localhost:80", "/p", ""}},
      {"tcp://localhost:", {"tcp", false, "", "localhost:", "", ""}},
      {"ws://[::1]:8080/a/b?x=1&y", {"ws", false, "", "[::1]:8080", "/a/b", "x=1&y"}},
      {"ws://[fe80::1%25en0]/a", {"ws", false, "", "[fe80::1%25en0]", "/a", ""}},
      {"tcp://[::ffff:1.2.3.4]", {"tcp", false, "", "[::ffff:1.2.3.4]", "", ""}},
      {"tcp://u:p@h:1/", {"tcp", true, "u:p", "h:1", "/", ""}},
      {"tcp://@h", {"tcp", true, "", "h", "", ""}},
      {"tcp://a@b@h", {"tcp", true, "a@b", "h", "", ""}},
      {"tcp://h:1?", {"tcp", false, "", "h:1", "", ""}},
      {"ws://h/a%2Fb#frag?q", {"ws", false, "", "h", "/a%2Fb#frag", "q"}},
      {"ws://h/caf%C3%A9", {"ws", false, "", "h", "/caf%C3%A9", ""}},
      {"tcp://", {"tcp", false, "", "", "", ""}},
      {"tcp:/x", {"tcp", false, "", "", "/x", ""}},
      {"/just/a/path?q", {"", false, "", "", "/just/a/path", "q"}},
      {"//not-a-host/x", {"", false, "", "", "//not-a-host/x", ""}},
      {"*", {"", false, "", "", "*", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = ParseRequestURI(c.text);
    // Ends the whole test at the first row that fails to parse, as there is then no URI to
    // compare.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.want, u);
  }
}

TEST(ParseRequestURI, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty url"},
      {"tcp://localhost:abc", "invalid port \":abc\" after host"},
      {"tcp://localhost:1x", "invalid port \":1x\" after host"},
      {"tcp://[::1]x/", "invalid port \"x\" after host"},
      {"tcp://[::1:80", "missing ']' in host"},
      {"tcp://a[::1]", "invalid IP-literal"},
      {"tcp://[127.0.0.1]:80", "invalid IP-literal"},
      {"tcp://[zz]", "invalid host: \"zz\" is not an IPv6 address"},
      {"ws://[fe80::1%25]/a", "invalid host: empty IPv6 zone"},
      {"ws://h/a%zz", "invalid URL escape \"%zz\""},
      {"ws://h/a%4", "invalid URL escape \"%4\""},
      {"tcp://h%41st", "invalid URL escape \"%41\""},
      {"tcp://ho st", "invalid character \" \" in host name"},
      {"tcp://h#x", "invalid character \"#\" in host name"},
      {"ws://[fe80::1%25%2F]/a", "invalid URL escape \"%2F\""},
      {"tcp://us er@h", "net/url: invalid userinfo"},
      {"tcp://u%zz@h", "invalid URL escape \"%zz\""},
      {"tcp://h\n", "net/url: invalid control character in URL"},
      {"://h", "missing protocol scheme"},
      {"1tcp://h", "invalid URI for request"},
      {"localhost:80", "invalid URI for request"},
      {"tcp:foo://h", "invalid URI for request"},
  };
  for (const auto& [text, cause] : cases) {
    SCOPED_TRACE(text);
    auto [u, err] = ParseRequestURI(text);
    ASSERT_TRUE(err);
    // Quotes the text with the same function as URLError::Message, so the row with a line break
    // needs no special case.
    EXPECT_EQ("parse " + strconv::Quote(text) + ": " + cause, err.Message());
    const auto* e = errors::As<URLError>(err);
    // Must stop the test on null, since the lines below read through e.
    ASSERT_NE(nullptr, e);
    EXPECT_EQ("parse", e->Op);
    EXPECT_EQ(text, e->URL);
    EXPECT_EQ(cause, e->Err.Message());
  }
}

TEST(URI, EscapedPath) {
  // Valid encodings come back unchanged. One bad byte sends the path through the rewriting loop,
  // which still keeps good escapes: in the row with "%41" only the two high bytes are encoded.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/a/b", "/a/b"},
      {"/a%2fb", "/a%2fb"},  // written escapes stay as written
      {"/a:b@c;d=e+f,g$h&i!j'k(l)m*n[o]p~q", "/a:b@c;d=e+f,g$h&i!j'k(l)m*n[o]p~q"},
      {"/a b", "/a%20b"},
      {"/a#b", "/a%23b"},
      {"/caf\xc3\xa9%41", "/caf%C3%A9%41"},
      {"/50%", "/50%25"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    URI u;
    // Set directly because ParseRequestURI refuses some of these paths, such as "" and "/50%".
    u.RawPath = raw;
    EXPECT_EQ(want, u.EscapedPath());
  }
}

TEST(URI, HostnameAndPort) {
  // A missing port and an empty one read alike: "localhost" and "localhost:" both give "". The row
  // "[::1]" checks that a colon inside brackets is not taken for the port's.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"localhost", "localhost", ""},
      {"localhost:80", "localhost", "80"},
      {"localhost:", "localhost", ""},
      {"[::1]:8080", "::1", "8080"},
      {"[::1]", "::1", ""},
      {"", "", ""},
  };
  for (const auto& [host, hostname, port] : cases) {
    SCOPED_TRACE(host);
    URI u;
    u.Host = host;
    EXPECT_EQ(hostname, u.Hostname());
    EXPECT_EQ(port, u.Port());
  }
}

TEST(ParseQuery, Keys) {
  struct Case {
    std::string query;
    Values want;
    // The expected message, empty for a query that parses without an error.
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"&", {}, ""},
      {"&&", {}, ""},
      {"a", {{"a", {""}}}, ""},
      {"a=b", {{"a", {"b"}}}, ""},
      {"=b", {{"", {"b"}}}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"a+b=c%20d", {{"a b", {"c d"}}}, ""},
      {"a;b=1", {}, "invalid semicolon separator in query"},
      {"x=%zz&y=1", {{"y", {"1"}}}, "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [values, err] = ParseQuery(c.query);
    // Compared in the failing rows too, since the good pairs are returned beside the error:
    // "x=%zz&y=1" still gives y.
    EXPECT_EQ(c.want, values);
    EXPECT_EQ(c.err, err.Message());
  }
}

}  // namespace
}  // namespace quelt::url
