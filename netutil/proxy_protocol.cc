/*
 * Reads the binary PROXY protocol header in two steps. ProxyHeaderSize checks the fixed prefix and
 * works out the whole header's length, so a caller can learn how much to read before parsing.
 * ParseProxyHeader repeats that check, demands exactly that many bytes, then extracts the source
 * address. A null address with no error is a valid outcome, distinct from a refusal.
 */
#include <arpa/inet.h>

#include <cstring>

#include "netutil/netutil.h"
#include "platform/base/fmt.h"

namespace quelt::netutil {
namespace {

constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
// Spelled out because the signature holds a NUL, where strlen would stop at 4, and sizeof would
// count the terminator.
constexpr size_t kSignatureLen = 12;

// The casts to uint8_t prevent sign extension: 0xc8 0x22 gives 0xc822, 51234.
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

}  // namespace

Result<size_t> ProxyHeaderSize(std::string_view prefix) {
  if (prefix.size() < kProxyPrefixBytes) {
    return {0, Errorf("PROXY protocol: %d bytes are not a header's first 16", prefix.size())};
  }
  // The signature check would refuse this too; testing first gives v1 its own message.
  if (prefix.starts_with("PROXY ")) return {0, Errorf("PROXY protocol: v1 header refused")};
  if (std::memcmp(prefix.data(), kSignature, kSignatureLen) != 0) {
    return {0, Errorf("PROXY protocol: no v2 signature")};
  }
  const auto verCmd = static_cast<uint8_t>(prefix[12]);
  if (verCmd >> 4 != 2) return {0, Errorf("PROXY protocol: version %d", verCmd >> 4)};
  if ((verCmd & 0xf) > 1) return {0, Errorf("PROXY protocol: command %d", verCmd & 0xf)};
  const size_t len = be16(prefix, 14);
  if (len > kProxyMaxAddressBytes) {
    return {0, Errorf("PROXY protocol: header length %d over %d", len, kProxyMaxAddressBytes)};
  }
  return {kProxyPrefixBytes + len, {}};
}

Result<std::shared_ptr<const net::TCPAddr>> ParseProxyHeader(std::string_view header) {
  auto [size, err] = ProxyHeaderSize(header.substr(0, std::min(header.size(), kProxyPrefixBytes)));
  if (err) return {nullptr, err};
  // Trailing bytes are refused as well as missing ones, so payload must not be passed along with
  // the header.
  if (header.size() != size) {
    return {nullptr, Errorf("PROXY protocol: header of %d bytes, %d given", size, header.size())};
  }
  // LOCAL: the balancer's own connection (a health check); the socket's peer stands.
  if ((static_cast<uint8_t>(header[12]) & 0xf) == 0) return {nullptr, {}};
  const std::string_view addrs = header.substr(kProxyPrefixBytes);
  const auto family = static_cast<uint8_t>(header[13]);
  size_t ipLen = 0;
  int af = 0;
  if (family == 0x11) {
    ipLen = 4;
    af = AF_INET;
  } else if (family == 0x21) {
    ipLen = 16;
    af = AF_INET6;
  } else {
    // UNSPEC, UDP, UNIX: nothing a TCP peer address can say; the socket's peer stands.
    return {nullptr, {}};
  }
  // Source and destination addresses, then their ports; TLVs after them are skipped.
  if (addrs.size() < 2 * ipLen + 4) {
    return {nullptr, Errorf("PROXY protocol: %d address bytes, short of %d for family 0x%02x",
                            addrs.size(), 2 * ipLen + 4, family)};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(af, addrs.data(), text, sizeof text) == nullptr) {
    return {nullptr, Errorf("PROXY protocol: unprintable source address")};
  }
  // The source port follows both addresses: offset 8 for IPv4, 32 for IPv6.
  return {std::make_shared<const net::TCPAddr>(text, be16(addrs, 2 * ipLen)), {}};
}

}  // namespace quelt::netutil
