#pragma once

// Time: an instant with nanosecond precision over the years 1 to 9999, carrying a zone that only
// affects how it prints. A few words in size: the zone is shared and never freed.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt {

// A fixed zone: an abbreviation and an offset east of UTC in seconds. Zones are interned for the
// life of the process; compare them by pointer.
struct Zone {
  std::string name;
  int offset = 0;
};

// The UTC zone.
const Zone* UTC();
// A fixed zone with this name and offset (the same pointer for the same pair).
const Zone* FixedZone(std::string_view name, int offsetSeconds);
// The machine's local zone in effect at the given Unix second (libc's localtime_r).
const Zone* LocalZoneAt(int64_t unixSeconds);

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC (nsec may be outside
  // 0..999999999; it is normalised), in UTC.
  static Time Unix(int64_t sec, int64_t nsec);
  // The wall clock now, in the local zone.
  static Time Now();

  // Seconds since 1970 (rounded toward negative infinity) and the nanoseconds within it.
  constexpr int64_t Unix() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970; outside about the years 1678 to 2262 the count wraps around and
  // means nothing.
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u +
                                static_cast<uint64_t>(nsec_));
  }
  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  const Zone& ZoneOf() const;  // UTC when none was set
  Time In(const Zone* zone) const;
  Time UTC() const;
  Time Local() const;

  // Calendar fields in the time's own zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 (Sunday) ..6
  int YearDay() const;  // 1..366

  Time Add(Duration d) const;
  // this - other, saturated at the extremes of Duration.
  Duration Sub(const Time& other) const;

  // "2006-01-02 15:04:05.999999999 -0700 MST": the fraction without trailing zeros, none when
  // zero.
  std::string String() const;
  // RFC 3339 with nanoseconds, trailing zeros dropped: "2006-01-02T15:04:05.5Z",
  // "2006-01-02T15:04:05+01:00".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without the fraction of a second: "2006-01-02T15:04:05Z".
  std::string FormatRFC3339() const;
  // The text of a Go reference layout, such as "Mon, 02 Jan 2006 at 15:04:05 MST": the elements
  // of Go's time.Format (Jan, January, Mon, Monday, 1, 01, 2, 02, _2, 002, __2, 06, 2006, 15, 3,
  // 03, 4, 04, 5, 05, PM, pm, MST, -0700, -07:00, -07, -070000, -07:00:00 and their Z forms,
  // .000/.999 and ,000/,999) are replaced, everything else is copied.
  std::string Format(std::string_view layout) const;

  // Instants compare by time only, not by zone.
  friend constexpr bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend constexpr std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  const Zone* zone_ = nullptr;  // null means UTC
};

// The instant of the given calendar fields in zone (UTC when null). Fields out of range are
// normalised as Go's time.Date does.
Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
          const Zone* zone = nullptr);

// English names: MonthName(1) is "January", WeekdayName(0) is "Sunday"; "" when out of range.
std::string_view MonthName(int month);
std::string_view WeekdayName(int weekday);

// Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); the offset becomes a fixed zone
// ("" name) or UTC for "Z".
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quelt
