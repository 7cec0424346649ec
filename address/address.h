#pragma once

// Validated network addresses: a TCP endpoint (host[:port], tcp://host[:port]) or a WebSocket
// endpoint (ws://host[:port]/path); for the servers of an HTTP client also http://host[:port] and
// https://host[:port] (NewHTTP).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/url/url.h"

namespace quelt::address {

// An immutable address, cheap to copy and safe to share between threads. A default-constructed
// Address is absent: every accessor then gives its neutral value (false, 0, "" or "/"). Whether
// the text named a port is recorded; the default port is the holder's choice.
class Address {
 public:
  Address() = default;

  // True for an address made by New, false for an absent one.
  explicit operator bool() const { return s_ != nullptr; }

  // Whether the text named a non-empty port.
  bool HasPort() const;
  // The port (1..65535; 0 for a listening address that asks for any port), or 0 when the text
  // named none.
  int Port() const;
  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // Hostname, then ":" and the port when there is one. A host name holding a colon (IPv6) is
  // put back in square brackets, so the text reads back as the same address: [::1]:8080.
  std::string HostnameAndPort() const;
  // "/" and the percent-encoded path without its leading slashes; "/" for an absent address.
  std::string EscapedPath() const;
  // "tcp" or "ws"; "http" or "https" for an address of NewHTTP that named one.
  std::string Scheme() const;
  bool IsTCP() const;
  // Scheme() + "://" + HostnameAndPort() + EscapedPath(); empty for an absent address.
  std::string URI() const;
  // The port, or when the text named none 80 for a WebSocket and tcpDefault for the others.
  int PortOr(int tcpDefault) const;
  // URI() with the port always present, as PortOr(tcpDefault) gives it: tcp://localhost:12355/.
  std::string URIWithPort(int tcpDefault) const;
  // HostnameAndPort() for a TCP address, URI() for a WebSocket, Scheme() + "://" +
  // HostnameAndPort() for http and https.
  std::string String() const;

  // Equal when every accessor agrees (scheme, hostname, port and whether one was named, escaped
  // path), however the texts were written: New("tcp://h:80/") == New("h:80"), and
  // New(a.String()) == a. Two absent addresses are equal.
  friend bool operator==(const Address& a, const Address& b);

 private:
  struct state {
    bool hasPort = false;
    int port = 0;
    url::URI u;
  };
  explicit Address(std::shared_ptr<const state> s) : s_(std::move(s)) {}
  friend Result<Address> parse(std::string_view text, int minPort, bool web);

  std::shared_ptr<const state> s_;
};

// Parses and validates an address. A text without "://" is read as tcp://text. Errors: the URI
// parser's own error, or "a username or password is not supported", "query values are not
// supported", "a websocket must have a path", "a websocket must not have a path ending in /",
// "a TCP connection must not have a path", "unknown URI scheme: <scheme>", "invalid host
// \"<host>\": it is neither a host name nor an IP address" (the host must be empty, a DNS name,
// an IPv4 address or a bracketed IPv6 address), "unable to parse
// port number: <cause>", "the port number (<n>) must be between 1 and 65535" (checked in that
// order).
Result<Address> New(std::string_view text);

// New for an address to listen on, where port 0 asks the system for a free port: HasPort() is
// then true and Port() 0. The range error reads "between 0 and 65535".
Result<Address> NewListening(std::string_view text);

// New, and also "http://host[:port]" and "https://host[:port]" (a path of "/" at most, as for
// TCP): the address of a web server, whose scheme says whether to speak TLS. A text without
// "://" is still TCP.
Result<Address> NewHTTP(std::string_view text);

// New(hostname + ":" + port): a port outside 1..65535 gets New's range error, and a hostname
// holding "://" is read as a whole URI.
Result<Address> NewTCP(std::string_view hostname, int64_t port);

}  // namespace quelt::address
