/*
 * Implements case folding, trimming and list matching for ASCII text. The list functions all scan
 * through AnyListItem, which trims each item, and their callbacks' return value decides whether
 * the scan goes on.
 */
#include "platform/base/ascii.h"

namespace quelt::ascii {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in bounds below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitList(std::string_view list, char sep) {
  // The items are views into list's characters and must not outlive them.
  std::vector<std::string_view> out;
  AnyListItem(
      list,
      [&](std::string_view item) {
        out.push_back(item);
        // False keeps the scan going to the last item.
        return false;
      },
      sep);
  return out;
}

bool ListContains(std::string_view list, std::string_view token) {
  // Only the items are trimmed: a token " gzip" matches nothing.
  return AnyListItem(list, [&](std::string_view item) { return item == token; });
}

bool ListContainsFold(std::string_view list, std::string_view token) {
  return AnyListItem(list, [&](std::string_view item) { return EqualFold(item, token); });
}

}  // namespace quelt::ascii
