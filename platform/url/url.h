#pragma once

// Parsing of absolute URIs as they appear in HTTP request lines, and of query strings, with the
// behaviour and error texts of Go's net/url (ParseRequestURI, ParseQuery).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace quelt::url {

// The parts of a request URI. A plain value: copy and share it freely.
struct URI {
  // Lower case; empty for a URI that is only a path ("/x" or "*").
  std::string Scheme;
  // Whether an "@" came before the host, even with an empty name and password.
  bool HasUserinfo = false;
  // The text before that "@", as written.
  std::string Userinfo;
  // The host as written, with any ":port" and the square brackets of an IPv6 literal.
  std::string Host;
  // The path as written, percent escapes included ("#" is part of it: there is no fragment).
  std::string RawPath;
  // The text after the first "?", undecoded; empty when there is none or nothing follows it.
  std::string RawQuery;

  // The path in percent-encoded form: RawPath when it is a valid encoding, otherwise RawPath
  // with the bytes that may not appear unescaped in a path (space, '"', '#', non-ASCII, ...)
  // percent-encoded. Escapes that were written are kept as written.
  std::string EscapedPath() const;
  // Host without its port and without the brackets of an IPv6 literal. A trailing colon
  // followed by digits, or by nothing, separates the port.
  std::string Hostname() const;
  // The digits after that colon; empty when there are none.
  std::string Port() const;

  friend bool operator==(const URI&, const URI&) = default;
};

// A failed operation on a URL: Op + " " + Quote(URL) + ": " + the cause, as in
// `parse "tcp://h:x": invalid port ":x" after host`. errors::As finds it; Unwrap gives the cause.
class URLError final : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, Error cause)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(cause)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Err; }
  std::string TypeName() const override { return "*url.Error"; }

  const std::string Op;
  const std::string URL;
  const Error Err;
};

// Parses text as an absolute URI ("scheme://[userinfo@]host[:port][/path][?query]",
// "scheme:/path") or an absolute path ("/path", "*"). A port, when present, must be digits;
// percent escapes must be well formed; control characters are refused. A "scheme:" followed
// by anything but "/" is refused, as an opaque URI cannot name a request target. Every error
// is a URLError with the op "parse".
Result<URI> ParseRequestURI(std::string_view text);

// Query values by key, each key's values in the order they appear.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits a query at "&" and each pair at its first "=", and decodes both halves ("+" is a
// space). Empty pairs are skipped, so "" and "&" give no keys while "a" gives the key "a" with
// one empty value and "=b" the empty key. A pair with a ";" or a bad escape is skipped and
// makes the error; value then holds every pair that did parse.
Result<Values> ParseQuery(std::string_view query);

// Decodes percent escapes and "+" (a space) as in a query component.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace quelt::url
