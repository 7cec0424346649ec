/*
 * Splits a request URI into its parts and decodes percent escapes and query strings.
 * ParseRequestURI wraps parse, which cuts scheme, query, authority and path apart in that order.
 * Host, userinfo and path are checked by a trial unescape whose decoded text is not stored: the
 * URI keeps them as written, and only the scheme is changed, to lower case. The encoding mode lets
 * one decoder apply the rules of each part. EscapedPath, Hostname and Port work later from the
 * stored fields.
 */
#include "platform/url/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/base/strconv.h"

namespace quelt::url {
namespace {

// Where a piece of text sits in a URI: it decides which bytes may stand unescaped.
enum class encoding { kPath, kHost, kZone, kUserPassword, kQueryComponent };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a digit that isHex accepts, as anything else falls through to the last line. 'f' gives 102
// - 97 + 10 = 15.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether c must be percent-encoded in the given part (RFC 3986, with the liberties that Go's
// net/url takes: a host may hold its ":port" and brackets, a path any reserved byte but "?").
bool shouldEscape(unsigned char c, encoding mode) {
  if (isAlnum(static_cast<char>(c)) || in("-_.~", c)) return false;
  if ((mode == encoding::kHost || mode == encoding::kZone) && in("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (mode == encoding::kPath && in("$&+,/:;=@", c)) return false;
  // '%' is in none of the sets above, so it counts as needing an escape in every mode.
  return true;
}

Error escapeError(std::string_view s) {
  return errors::New("invalid URL escape " + strconv::Quote(s));
}

// Decodes the percent escapes of s (and "+" in a query component), refusing malformed escapes
// and, in a host, escaped ASCII and bytes a host may not hold.
Result<std::string> unescape(std::string_view s, encoding mode) {
  std::string out;
  out.reserve(s.size());
  // The step is 3 for an escape and 1 for any other byte, so the branches advance i themselves.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there. In "/a%4" the '%' is at 2 and 2 + 2 >= 4, so it is refused;
      // substr stops at the end of the text and the error quotes "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return {{}, escapeError(s.substr(i, 3))};
      }
      std::string_view esc = s.substr(i, 3);
      // The first digit is the high half: "%C3" gives 12 << 4 | 3 = 195.
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape only non-ASCII bytes, and "%25" introduces an IPv6 zone; a zone may
      // escape only what it could hold unescaped (and the space Windows puts there).
      if (mode == encoding::kHost && v < 0x80 && esc != "%25") return {{}, escapeError(esc)};
      if (mode == encoding::kZone && esc != "%25" && v != ' ' && shouldEscape(v, encoding::kHost)) {
        return {{}, escapeError(esc)};
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up may stand unescaped in a host; only ASCII is held to the set.
    if ((mode == encoding::kHost || mode == encoding::kZone) && u < 0x80 && shouldEscape(u, mode)) {
      return {{},
              errors::New("invalid character " + strconv::Quote(s.substr(i, 1)) + " in host name")};
    }
    // "+" is a space in a query component alone; in a path it stays a plus.
    out += (c == '+' && mode == encoding::kQueryComponent) ? ' ' : c;
    i++;
  }
  return {std::move(out), {}};
}

// An empty text, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes as well, since all_of is true for an empty range.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error invalidPort(std::string_view colonPort) {
  return errors::New("invalid port " + strconv::Quote(colonPort) + " after host");
}

Error validateHost(std::string_view host) {
  size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return errors::New("invalid IP-literal");
  if (open == 0) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    std::string_view literal = host.substr(1, close - 1);
    // Without a zone this is npos, and substr(0, npos) takes the whole literal. "fe80::1%25en0"
    // splits at 7 into the address "fe80::1" and the zone "%25en0".
    size_t zone = literal.find("%25");
    auto [addr, err] = unescape(literal.substr(0, zone), encoding::kHost);
    if (err) return err;
    if (zone != std::string_view::npos) {
      auto [zoneText, zoneErr] = unescape(literal.substr(zone), encoding::kZone);
      if (zoneErr) return zoneErr;
      // The zone text still begins with "%25", which decodes to "%", so "%" alone means that no
      // name followed.
      if (zoneText == "%") return errors::New("invalid host: empty IPv6 zone");
    }
    // Only an IPv6 address may stand in brackets (an IPv4-mapped one included).
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return {};
    // An IPv4 address is refused either way; this second try only picks the error text.
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return errors::New("invalid IP-literal");
    return errors::New("invalid host: " + strconv::Quote(addr) + " is not an IPv6 address");
  }
  if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, encoding::kHost).err;
}

// A check of its own is needed because unescape lets any unescaped byte of a userinfo through. '%'
// is allowed here, and whether its digits are well formed is left to validateUserinfo.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || in("-._:~!$&'()*+,;=%@", static_cast<unsigned char>(c));
  });
}

Error validateUserinfo(std::string_view userinfo) {
  if (!validUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  // The first colon ends the name, so a password may hold more of them. With no colon, substr(0,
  // npos) checks the whole text as a name.
  if (auto r = unescape(userinfo.substr(0, colon), encoding::kUserPassword); r.err) return r.err;
  if (colon == std::string_view::npos) return {};
  return unescape(userinfo.substr(colon + 1), encoding::kUserPassword).err;
}

// Changes u only after both halves have passed. The host is checked first, so its error is the one
// reported when both are bad.
Error parseAuthority(std::string_view authority, URI& u) {
  // The last '@' ends the userinfo: "a@b@h" gives "a@b" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Error err = validateHost(host)) return err;
  if (at != std::string_view::npos) {
    if (Error err = validateUserinfo(authority.substr(0, at))) return err;
    u.HasUserinfo = true;
    u.Userinfo = authority.substr(0, at);
  }
  u.Host = host;
  return {};
}

// The scheme before the first ":", or none when the text does not start with one. A scheme is
// a letter followed by letters, digits, "+", "-" and ".".
Result<std::string_view> getScheme(std::string_view text, std::string_view& rest) {
  // Stays the whole text unless a scheme is found, so that parse can go on to read it as a path.
  rest = text;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {{}, errors::New("missing protocol scheme")};
      rest = text.substr(i + 1);
      return {text.substr(0, i), {}};
    }
    return {};
  }
  return {};
}

Result<URI> parse(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return {{}, errors::New("net/url: invalid control character in URL")};
  }
  if (text.empty()) return {{}, errors::New("empty url")};
  URI u;
  // Handled early because it would fail the test for a leading '/' below.
  if (text == "*") {
    u.RawPath = "*";
    return {std::move(u), {}};
  }
  std::string_view rest;
  auto [scheme, err] = getScheme(text, rest);
  if (err) return {{}, err};
  u.Scheme = scheme;
  // Changes ASCII letters only, whatever the locale: 'W' is 87, and 87 + 32 = 119 is 'w'.
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // "localhost:80" ends here: it reads as the scheme "localhost" with the rest "80".
  if (!rest.starts_with('/')) return {{}, errors::New("invalid URI for request")};
  // Without a scheme, a leading "//" is part of the path and names no host.
  if (!u.Scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // An authority with no '/' after it leaves the path empty.
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return {{}, err};
  }
  if (auto r = unescape(rest, encoding::kPath); r.err) return {{}, r.err};
  u.RawPath = rest;
  return {std::move(u), {}};
}

// The bytes a path may hold unescaped, percent escapes included.
bool pathByteAsIs(unsigned char c) {
  // Lets '%' through without looking at its digits, so callers have to check the escape
  // themselves.
  return in("!$&'()*+,;=:@[]%", c) || !shouldEscape(c, encoding::kPath);
}

// "host:port" split at a last colon followed by digits or nothing; brackets dropped.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // In "[::1]" the last colon is followed by "1]", which is not all digits, so nothing is cut off.
  // "[::1]:8080" loses ":8080" here and its brackets below.
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URLError::Message() const {
  return Op + " " + strconv::Quote(URL) + ": " + Err.Message();
}

Result<URI> ParseRequestURI(std::string_view text) {
  auto r = parse(text);
  // The error owns a copy of the text, as the view need not outlive the call.
  if (r.err) return {{}, errors::Make<URLError>("parse", std::string(text), r.err)};
  return r;
}

std::string URI::EscapedPath() const {
  // Two tests are needed: "/50%" passes the first, which allows '%', and fails the second.
  if (std::all_of(RawPath.begin(), RawPath.end(),
                  [](char c) { return pathByteAsIs(static_cast<unsigned char>(c)); }) &&
      !unescape(RawPath, encoding::kPath).err) {
    return RawPath;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < RawPath.size(); i++) {
    auto c = static_cast<unsigned char>(RawPath[i]);
    // A '%' without two hex digits is escaped itself, so "/50%" becomes "/50%25". In a good escape
    // the '%' is copied here and its digits follow as ordinary bytes.
    bool goodEscape =
        c == '%' && i + 2 < RawPath.size() && isHex(RawPath[i + 1]) && isHex(RawPath[i + 2]);
    if (goodEscape || (c != '%' && pathByteAsIs(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so both indexes stay within 0 to 15. A space, 0x20, gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string URI::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URI::Port() const { return std::string(splitHostPort(Host).second); }

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, encoding::kQueryComponent);
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  Error err;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advanced before any continue below, so a skipped pair is not read again. The last pair
    // leaves query empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // Replaces an error already held, while a bad escape below is recorded only when there is
      // none.
      err = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // The test for npos matters: npos + 1 wraps to 0, and "a" would get itself as its value.
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key.err || value.err) {
      if (!err) err = key.err ? key.err : value.err;
      continue;
    }
    values[std::move(key.value)].push_back(std::move(value.value));
  }
  return {std::move(values), err};
}

}  // namespace quelt::url
