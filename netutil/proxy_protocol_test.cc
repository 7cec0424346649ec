/*
 * Drives the parser through one table of headers, each built by the helpers below and expected to
 * yield a client address, the socket's own peer or an error. Accepted headers are also measured
 * with ProxyHeaderSize, which ties the two functions together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "netutil/netutil.h"

namespace quelt::netutil {
namespace {

using testing::HasSubstr;

// The explicit length keeps the bytes after the embedded NUL; without it the string would end
// after 4.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version/command, family, the length of body, body.
std::string header(uint8_t verCmd, uint8_t family, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  // Length goes high byte first: 4097 bytes of body become 0x10 0x01. Only 16 bits are written, so
  // a body must stay below 65536 bytes.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

// Takes ints because values such as 0xc8 would be a narrowing error in a list of signed chars.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// 192.0.2.7:51234 -> 10.0.0.1:443.
const std::string kIPv4 = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xc8, 0x22, 0x01, 0xbb});
// [2001:db8::5]:8080 -> [::1]:443.
const std::string kIPv6 =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    5,    0,    0,
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90, 0x01, 0xbb});
// An ALPN TLV and a NOOP TLV.
const std::string kTLVs = bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x01, 0x00});

// Inputs meant to fail on the signature are 16 bytes long; any shorter and the size check would
// answer first.
TEST(ParseProxyHeader, NamesTheClientOrRefusesTheHeader) {
  struct {
    std::string name, in;
    std::string client;  // "" for the socket's own peer
    std::string err;     // "" for none
  } cases[] = {
      {"ipv4", header(0x21, 0x11, kIPv4), "192.0.2.7:51234", ""},
      {"ipv6", header(0x21, 0x21, kIPv6), "[2001:db8::5]:8080", ""},
      {"tlvs skipped", header(0x21, 0x11, kIPv4 + kTLVs), "192.0.2.7:51234", ""},
      {"local", header(0x20, 0x00, ""), "", ""},
      {"local with addresses", header(0x20, 0x11, kIPv4), "", ""},
      {"unix family", header(0x21, 0x31, std::string(216, 'a')), "", ""},
      {"udp over ipv4", header(0x21, 0x12, kIPv4), "", ""},
      {"v1", "PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\r\n", "", "v1 header refused"},
      {"bad signature", kSig.substr(0, 11) + "!" + std::string(4, '\0'), "", "no v2 signature"},
      {"tls hello", bytes({0x16, 3, 1, 0, 0xc8, 1, 0, 0, 0xc4, 3, 3, 0, 0, 0, 0, 0}), "",
       "no v2 signature"},
      {"version 1", header(0x11, 0x11, kIPv4), "", "version 1"},
      {"command 2", header(0x22, 0x11, kIPv4), "", "command 2"},
      {"length over the bound", header(0x21, 0x11, std::string(4097, 'a')), "", "over 4096"},
      {"cut short", header(0x21, 0x11, kIPv4).substr(0, 20), "", "header of 28 bytes, 20 given"},
      {"prefix cut short", kSig + "\x21", "", "are not a header's first 16"},
      {"ipv4 block too short", header(0x21, 0x11, kIPv4.substr(0, 8)), "", "short of 12"},
      {"ipv6 block too short", header(0x21, 0x21, kIPv4), "", "short of 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, err] = ParseProxyHeader(c.in);
    // Expected errors are matched by substring, plus the prefix shared by all the parser's
    // messages.
    if (!c.err.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(c.err));
      EXPECT_THAT(err.Message(), testing::StartsWith("PROXY protocol: "));
      continue;
    }
    // A fatal assertion, so an unexpected error ends the whole test and later cases don't run.
    ASSERT_FALSE(err) << err;
    // A null client compares as "", the table's mark for the socket's own peer.
    EXPECT_EQ(c.client, client ? client->String() : "");
    // The size comes from the first 16 bytes alone.
    EXPECT_EQ(c.in.size(), ProxyHeaderSize(c.in.substr(0, kProxyPrefixBytes)).value);
  }
}

}  // namespace
}  // namespace quelt::netutil
