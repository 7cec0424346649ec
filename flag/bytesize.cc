/*
 * Reads and writes byte counts using one table of unit suffixes and their factors. ParseByteSize
 * accepts every suffix in it, while FormatByteSize picks only from its last three entries, so the
 * order of the table matters.
 */
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "flag/flag.h"
#include "platform/base/fmt.h"

namespace quelt::flag {
namespace {

struct unit {
  std::string_view name;
  int64_t factor;
};

constexpr unit kUnits[] = {
    {"", 1},
    {"B", 1},
    {"KB", 1000},
    {"MB", 1000 * 1000},
    {"GB", 1000 * 1000 * 1000},
    {"KiB", int64_t{1} << 10},
    {"MiB", int64_t{1} << 20},
    {"GiB", int64_t{1} << 30},
};

}  // namespace

Result<int64_t> ParseByteSize(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view suffix = text.substr(digits);
  const unit* u = nullptr;
  for (const unit& candidate : kUnits) {
    if (candidate.name == suffix) u = &candidate;
  }
  if (digits == 0 || u == nullptr) return {0, Errorf("invalid byte size %q", text)};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : text.substr(0, digits)) {
    const int d = c - '0';
    // Tests before multiplying, so n * 10 + d cannot overflow. With n at 922337203685477580, a
    // digit 7 still fits and an 8 is refused.
    if (n > (kMax - d) / 10) return {0, Errorf("byte size %q is too large", text)};
    n = n * 10 + d;
  }
  if (n > kMax / u->factor) return {0, Errorf("byte size %q is too large", text)};
  return {n * u->factor, {}};
}

std::string FormatByteSize(int64_t n) {
  // Visits GiB, MiB, then KiB. 1048576 gives "1MiB"; 1536 divides by none and stays "1536".
  for (size_t i = std::size(kUnits); i-- > std::size(kUnits) - 3;) {
    const unit& u = kUnits[i];
    if (n != 0 && n % u.factor == 0) return Sprintf("%d%s", n / u.factor, u.name);
  }
  return Sprintf("%d", n);
}

}  // namespace quelt::flag
