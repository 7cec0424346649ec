#include "address/address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::address {
namespace {

bool isIPv4(const std::string& s) {
  in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a;
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A DNS name: dot-separated labels of letters, digits, '-' and '_' (1 to 63 characters, no '-'
// at either end), at most 253 characters, an optional final dot, and a last label that is not
// all digits (which would be a malformed IPv4 address).
bool isHostName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool lastAllDigits = false;
  // With <= a dot left at the end gets its own empty label: "a.." is cut to "a.", the second pass
  // starts at 2, which is the size, and the empty label refuses the name.
  for (size_t start = 0; start <= s.size();) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastAllDigits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    start = dot + 1;
  }
  return !lastAllDigits;
}

// An empty host (every interface, for a listener), a host name, an IPv4 address, or an IPv6
// address: in brackets the URI parser has checked it already; bare as NewTCP joins it.
bool validHost(const url::URI& u) {
  const std::string h = u.Hostname();
  if (h.empty() || u.Host.starts_with('[')) return true;
  // One match is enough. A dotted IPv4 address needs isIPv4, as its all-digit last label fails
  // isHostName.
  return isIPv4(h) || isHostName(h) || isIPv6(h);
}

}  // namespace

bool Address::HasPort() const { return s_ && s_->hasPort; }

int Address::Port() const { return s_ ? s_->port : 0; }

std::string Address::Hostname() const { return s_ ? s_->u.Hostname() : std::string(); }

std::string Address::HostnameAndPort() const {
  std::string host = Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (HasPort()) host += ":" + strconv::FormatInt(s_->port);
  return host;
}

std::string Address::EscapedPath() const {
  if (!s_) return "/";
  std::string p = s_->u.EscapedPath();
  // A path that is empty or all slashes gives npos here; min turns it into the size, since substr
  // throws on a start past the end. "//a" becomes "/a".
  return "/" + p.substr(std::min(p.find_first_not_of('/'), p.size()));
}

std::string Address::Scheme() const { return s_ ? s_->u.Scheme : std::string(); }

bool Address::IsTCP() const { return Scheme() == "tcp"; }

std::string Address::URI() const {
  if (!s_) return {};
  return Scheme() + "://" + HostnameAndPort() + EscapedPath();
}

int Address::PortOr(int tcpDefault) const {
  if (HasPort()) return Port();
  return Scheme() == "ws" ? 80 : tcpDefault;
}

std::string Address::URIWithPort(int tcpDefault) const {
  if (!s_) return {};
  std::string host = Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Scheme() + "://" + host + ":" + strconv::FormatInt(PortOr(tcpDefault)) + EscapedPath();
}

std::string Address::String() const {
  if (IsTCP()) return HostnameAndPort();
  if (Scheme() == "http" || Scheme() == "https") return Scheme() + "://" + HostnameAndPort();
  return URI();
}

bool operator==(const Address& a, const Address& b) {
  if (!a.s_ || !b.s_) return a.s_ == b.s_;
  // The parts as the accessors give them, not the parsed text: "tcp://h:80/" and "h:80" differ
  // only in what was left out.
  return a.s_->hasPort == b.s_->hasPort && a.s_->port == b.s_->port && a.Scheme() == b.Scheme() &&
         a.Hostname() == b.Hostname() && a.EscapedPath() == b.EscapedPath();
}

Result<Address> parse(std::string_view text, int minPort, bool web) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "tcp://" + full;
  auto [u, err] = url::ParseRequestURI(full);
  if (err) return {{}, err};
  if (u.HasUserinfo) return {{}, errors::New("a username or password is not supported")};
  if (!url::ParseQuery(u.RawQuery).value.empty()) {
    return {{}, errors::New("query values are not supported")};
  }
  std::string p = u.EscapedPath();
  if (u.Scheme == "ws") {
    if (p.empty() || p == "/") return {{}, errors::New("a websocket must have a path")};
    if (p.ends_with('/')) return {{}, errors::New("a websocket must not have a path ending in /")};
  } else if (u.Scheme == "tcp") {
    if (!p.empty() && p != "/") return {{}, errors::New("a TCP connection must not have a path")};
  } else if (web && (u.Scheme == "http" || u.Scheme == "https")) {
    if (!p.empty() && p != "/") {
      return {{}, Errorf("an %s address must not have a path", u.Scheme)};
    }
  } else {
    return {{}, Errorf("unknown URI scheme: %s", u.Scheme)};
  }
  if (!validHost(u)) {
    return {{},
            Errorf("invalid host %q: it is neither a host name nor an IP address", u.Hostname())};
  }
  auto s = std::make_shared<Address::state>();
  if (std::string portText = u.Port(); !portText.empty()) {
    auto [port, err] = strconv::Atoi(portText);
    if (err) return {{}, Errorf("unable to parse port number: %w", err)};
    if (port < minPort || port > 65535) {
      return {{}, Errorf("the port number (%d) must be between %d and 65535", port, minPort)};
    }
    s->hasPort = true;
    s->port = static_cast<int>(port);
  }
  s->u = std::move(u);
  return {Address(std::move(s)), {}};
}

Result<Address> New(std::string_view text) { return parse(text, 1, false); }

Result<Address> NewListening(std::string_view text) { return parse(text, 0, false); }

Result<Address> NewHTTP(std::string_view text) { return parse(text, 1, true); }

Result<Address> NewTCP(std::string_view hostname, int64_t port) {
  return New(std::string(hostname) + ":" + strconv::FormatInt(port));
}

}  // namespace quelt::address
