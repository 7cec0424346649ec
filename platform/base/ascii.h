#pragma once

// ASCII text helpers for protocol fields (HTTP header names and list values, gRPC metadata):
// case-folding, trimming and comma-separated token lists. Bytes outside A-Z are never folded, so
// the results do not depend on the locale.

#include <string>
#include <string_view>
#include <vector>

namespace quelt::ascii {

// c with A-Z mapped to a-z; every other byte unchanged.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLower(std::string_view s);

// Whether a and b are equal once A-Z are folded to a-z.
bool EqualFold(std::string_view a, std::string_view b);

// Whether s starts with prefix, A-Z folded.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// s without leading and trailing spaces and tabs (the optional white space of HTTP fields).
std::string_view TrimSpace(std::string_view s);

// The items of a sep-separated list, each trimmed of spaces and tabs; empty items are kept, so
// "" gives one empty item and "a,,b" three.
std::vector<std::string_view> SplitList(std::string_view list, char sep = ',');

// Calls fn with each trimmed item of a sep-separated list, in order, until fn returns true;
// returns whether it did. Allocates nothing.
template <class Fn>
bool AnyListItem(std::string_view list, Fn&& fn, char sep = ',') {
  for (;;) {
    const size_t pos = list.find(sep);
    if (fn(TrimSpace(list.substr(0, pos)))) return true;
    if (pos == std::string_view::npos) return false;
    list.remove_prefix(pos + 1);
  }
}

// Whether the comma-separated list holds token exactly ("gzip, snappy" holds "snappy").
bool ListContains(std::string_view list, std::string_view token);
// Whether the comma-separated list holds token, A-Z folded ("keep-alive, Upgrade" holds
// "upgrade").
bool ListContainsFold(std::string_view list, std::string_view token);

}  // namespace quelt::ascii
