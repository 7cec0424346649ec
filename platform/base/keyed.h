#pragma once

// Lists of keyed entries read from outside, where a key may repeat.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quelt {

// Sorts entries by key(entry) and keeps the last entry of each key, as a map does when a key is
// set again. O(n log n); a short list, usually in order already, takes an insertion sort (a
// comparison per entry and, unlike stable_sort, no buffer). Both keep equal keys in order.
template <class Entry, class KeyOf>
void SortKeepingLastOfEachKey(std::vector<Entry>& entries, KeyOf key) {
  if (entries.size() < 2) return;
  const auto less = [&](const Entry& a, const Entry& b) { return key(a) < key(b); };
  constexpr size_t kInsertionSortMax = 32;
  if (entries.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!less(entries[i], entries[i - 1])) continue;
      Entry e = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && less(e, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(e);
    }
  } else if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && key(entries[i + 1]) == key(entries[i])) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

}  // namespace quelt
