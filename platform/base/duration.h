#pragma once

// Duration: a signed 64-bit count of nanoseconds, printed and parsed in the compact unit form
// (1.5s, 1m30s, 300ms, 1.5µs).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace quelt {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // The compact form: "0s", "1ns", "1.5µs" (U+00B5), "300ms", "1.5s", "1m30s", "2h45m0s",
  // "-1s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  // The arithmetic wraps around on overflow, as two's complement does.
  constexpr Duration operator-() const { return Duration(wrap(0 - bits(ns_))); }
  constexpr Duration operator+(Duration d) const { return Duration(wrap(bits(ns_) + bits(d.ns_))); }
  constexpr Duration operator-(Duration d) const { return Duration(wrap(bits(ns_) - bits(d.ns_))); }
  constexpr Duration operator*(int64_t k) const { return Duration(wrap(bits(ns_) * bits(k))); }
  friend constexpr Duration operator*(int64_t k, Duration d) { return d * k; }
  constexpr Duration& operator+=(Duration d) { return *this = *this + d; }
  constexpr Duration& operator-=(Duration d) { return *this = *this - d; }

 private:
  static constexpr uint64_t bits(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * kSecond.Nanoseconds()};
inline constexpr Duration kHour{60 * kMinute.Nanoseconds()};

// Parses "300ms", "-1.5h", "2h45m", a bare "0"; units ns, us, µs (U+00B5 or U+03BC), ms, s, m,
// h. Errors read as Go's: "time: invalid duration \"x\"", "time: missing unit in duration
// \"1\"", "time: unknown unit \"x\" in duration \"1x\"".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace quelt
