/*
 * Converts between a second count since 1970 and calendar fields, prints instants through a
 * reference layout and parses RFC 3339 text. The getters and Format shift the stored second by the
 * zone's offset in wallOf and split the resulting day count in civilFromDays. Date goes the other
 * way: it carries overflowing fields upward with norm, counts days with daysFromCivil and takes
 * the offset off again. Zones come from one mutex-guarded table that never drops an entry, which
 * is why a Time can hold a bare pointer. ParseRFC3339 sits on top of Date, Add and LocalZoneAt.
 */
#include "platform/base/time.h"

#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/internal/time_quote.h"

namespace quelt {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Interned zones; entries live until the process ends.
struct ZoneTable {
  std::mutex mu;
  // Each Zone has its own heap block, so a pointer handed out stays valid while the map grows.
  std::map<std::pair<std::string, int>, std::unique_ptr<const Zone>> zones;  // guarded by mu
  // Set once by the constructor and not changed after, so UTC() reads it without taking mu.
  const Zone* utc = nullptr;

  // Registers UTC under its own name and offset, so that FixedZone("UTC", 0) yields the same
  // pointer as UTC(). In() compares against that pointer.
  ZoneTable() {
    auto z = std::make_unique<const Zone>(Zone{"UTC", 0});
    utc = z.get();
    // std::move is just a cast here and emplace takes references, so z->name can still be read
    // whichever argument is evaluated first.
    zones.emplace(std::make_pair(z->name, 0), std::move(z));
  }
};

// The table is allocated once, with the language's thread-safe static initialisation, and never
// deleted, so zones remain usable even in destructors that run at exit.
ZoneTable& zoneTable() {
  static ZoneTable* table = new ZoneTable();
  return *table;
}

// Days since 1970-01-01 of a proleptic Gregorian date; day may lie outside the month and
// counts on linearly. (Howard Hinnant's days_from_civil.)
int64_t daysFromCivil(int64_t y, int m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero; subtracting 399 first makes it round down, so y = -1 gives era
  // -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                            // [0, 399]
  // The days before month m in a year that starts in March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // [0, 146096]
  // 719468 is the day count from 0000-03-01 to 1970-01-01. The day of the month is added last and
  // unchecked, which is what lets it run past the month's end.
  return era * 146097 + doe - 719468 + (d - 1);
}

bool isLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The year is 64 bits wide because the extreme second counts reach years far beyond int. Year 0
// precedes year 1, and negative years continue below it.
struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int yday;   // 1..366
};

// The date of a day count since 1970-01-01. (Howard Hinnant's civil_from_days.)
Civil civilFromDays(int64_t z) {
  z += 719468;
  // Rounds down for negative counts, as in daysFromCivil, so that doe is not negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999, which gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365], from March
  // Inverts the month formula of daysFromCivil: day 30 gives 152 / 153 = 0, still March, and day
  // 31 gives 157 / 153 = 1, April.
  const int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so they get the year added back.
  c.year = yoe + era * 400 + (c.month <= 2);
  // doy counts from March 1st; January and February close the count.
  c.yday = static_cast<int>(c.month <= 2 ? doy - 305 : doy + 60 + isLeap(c.year));
  return c;
}

// The month must be 1..12, as it indexes the table unchecked; ParseRFC3339 rejects other months
// before it gets here.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Moves whole multiples of base from lo into hi so that lo ends in [0, base).
void norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Subtracting 1 before the division keeps exact multiples from borrowing once too often: with
  // base 60, both -1 and -60 borrow one, leaving 59 and 0. The callers pass int-sized values plus
  // small carries, so -lo cannot overflow.
  if (lo < 0) {
    const int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// The wall clock of an instant shifted by offset: days since 1970 and the second of that day.
struct Wall {
  int64_t days;
  int64_t second;  // [0, 86400)
};

Wall wallOf(int64_t sec, int offset) {
  // Divided before the offset is added, so that no sum can overflow.
  Wall w{sec / kSecondsPerDay, sec % kSecondsPerDay};
  // The remainder takes the sign of sec, so second -1 becomes second 86399 of day -1.
  if (w.second < 0) {
    w.second += kSecondsPerDay;
    w.days--;
  }
  // The offset may push the second past either end of the day, and norm carries that into days:
  // 86399 with offset 3600 becomes second 3599 of the next day.
  w.second += offset;
  norm(w.days, w.second, kSecondsPerDay);
  return w;
}

// Indexed by month - 1. Format takes the first three letters as the short form, here and in the
// weekday names.
constexpr std::string_view kMonthNames[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Starts with Sunday to match the numbering of Time::Weekday.
constexpr std::string_view kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Appends x in decimal, zero-padded to width digits after any sign.
void appendInt(std::string& b, int64_t x, int width) {
  // The magnitude is formed in unsigned arithmetic because INT64_MIN has no positive int64_t
  // counterpart.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = -u;
  }
  // Twenty digits hold the largest uint64_t; the sign is written straight to b.
  char buf[20];
  int i = sizeof buf;
  // Runs at least once, so that zero prints as "0".
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign does not count toward width: -1 at width 4 becomes "-0001". A width of 0 adds no
  // padding.
  for (int w = static_cast<int>(sizeof buf) - i; w < width; w++) b += '0';
  b.append(buf + i, sizeof buf - i);
}

// The elements of a layout.
enum class Std {
  kNone,
  kMonth,                  // Jan
  kLongMonth,              // January
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kWeekDay,                // Mon
  kLongWeekDay,            // Monday
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .000 (digits kept)
  kFracSecond9,            // .999 (trailing zeros dropped)
};

// The views point into the layout passed to nextChunk, so that text must outlive the chunk. With
// kNone the whole remaining text is in prefix and suffix is empty.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  int digits = 0;      // of a fraction
  char separator = 0;  // of a fraction: '.' or ','
};

bool startsWithLowerCase(std::string_view s) { return !s.empty() && 'a' <= s[0] && s[0] <= 'z'; }

// An index past the end counts as no digit, so callers can look ahead without checking the length.
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && '0' <= s[i] && s[i] <= '9'; }

// The literal text before the first layout element, the element, and the rest.
Chunk nextChunk(std::string_view layout) {
  // substr clips at the end of the layout, so a word that does not fit compares unequal. The index
  // itself must not exceed the size.
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  auto chunk = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  for (size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          // The long word is tested first because "Jan" is its beginning. A lower-case letter
          // after "Jan" makes it ordinary text, so "Janx" is copied as it stands.
          if (at(i, "January")) return chunk(i, Std::kLongMonth, 7);
          if (!startsWithLowerCase(layout.substr(i + 3))) return chunk(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(i, Std::kLongWeekDay, 6);
          if (!startsWithLowerCase(layout.substr(i + 3))) return chunk(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return chunk(i, Std::kTZ, 3);
        break;
      case '0':
        // Covers 01 to 06; the second digit minus '1' indexes the table. "002" has a 0 in second
        // place and so falls through to its own test.
        if (i + 1 < layout.size() && '1' <= layout[i + 1] && layout[i + 1] <= '6') {
          static constexpr Std kZeroX[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                           Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return chunk(i, kZeroX[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return chunk(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tried before the bare "1", or the hour would read as a month followed by
        // a 5.
        if (at(i, "15")) return chunk(i, Std::kHour, 2);
        return chunk(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return chunk(i, Std::kLongYear, 4);
        return chunk(i, Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and the year.
          if (at(i, "_2006"))
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 5)};
          return chunk(i, Std::kUnderDay, 2);
        }
        // Found at the first underscore, where "_2" does not match because the second character is
        // another underscore. Left to the next step, the scan would take "_2" and pad to two
        // places.
        if (at(i, "__2")) return chunk(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return chunk(i, Std::kHour12, 1);
      case '4':
        return chunk(i, Std::kMinute, 1);
      case '5':
        return chunk(i, Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return chunk(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(i, Std::kpm, 2);
        break;
      case '-':
        // Longer forms come before their own beginnings. Were "-0700" tried first, "-070000" would
        // print the hour and minute followed by a literal 00. The Z forms below follow the same
        // order.
        if (at(i, "-070000")) return chunk(i, Std::kNumSecondsTZ, 7);
        if (at(i, "-07:00:00")) return chunk(i, Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return chunk(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return chunk(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return chunk(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(i, Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return chunk(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return chunk(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return chunk(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return chunk(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // Only a run of one digit that ends here is a fraction.
          if (!isDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9,
                    layout.substr(j)};
            // The length of the digit run, without the separator: 3 for ".000".
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, Std::kNone, {}};
}

void appendFraction(std::string& b, int nanos, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nanos == 0)) return;
  char digits[9];
  // Fills all nine places from the right, so small values keep their leading zeros: 100 becomes
  // "000000100".
  for (int i = 8, n = nanos; i >= 0; i--, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
  // Cutting the digits off truncates and does not round: 123456789 with three digits gives 123.
  size_t len = c.digits < 9 ? static_cast<size_t>(c.digits) : 9;
  if (trim) {
    while (len > 0 && digits[len - 1] == '0') len--;
    // The kept places can be all zero although nanos is not, as with 100 under ".999"; the
    // separator is then left out too.
    if (len == 0) return;
  }
  b += c.separator;
  b.append(digits, len);
}

void appendOffset(std::string& b, int offset, Std std) {
  const bool iso = std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ ||
                   std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ ||
                   std == Std::kISO8601ColonSecondsTZ;
  // Just the Z forms shorten a zero offset to "Z"; the numeric forms print +00 or longer.
  if (iso && offset == 0) {
    b += 'Z';
    return;
  }
  // Whole minutes east of UTC. An offset of -5400 gives -90, which prints as "-", "01" and "30".
  int zone = offset / 60;
  int absOffset = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    absOffset = -absOffset;
  } else {
    b += '+';
  }
  appendInt(b, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kISO8601ColonSecondsTZ ||
                     std == Std::kNumColonTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b += ':';
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) appendInt(b, zone % 60, 2);
  const bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kISO8601ColonSecondsTZ ||
                       std == Std::kNumSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (seconds) {
    if (colon) b += ':';
    appendInt(b, absOffset % 60, 2);
  }
}

}  // namespace

const Zone* UTC() {
  static const Zone* const utc = zoneTable().utc;
  return utc;
}

// Search and insertion happen under one lock, so threads asking for the same pair at the same
// moment get the same pointer.
const Zone* FixedZone(std::string_view name, int offsetSeconds) {
  ZoneTable& table = zoneTable();
  std::lock_guard lock(table.mu);
  auto key = std::make_pair(std::string(name), offsetSeconds);
  auto it = table.zones.find(key);
  if (it == table.zones.end()) {
    // The zone copies its name out of key before the next line moves key away; the two steps
    // cannot be swapped.
    auto zone = std::make_unique<const Zone>(Zone{key.first, offsetSeconds});
    it = table.zones.emplace(std::move(key), std::move(zone)).first;
  }
  return it->second.get();
}

const Zone* LocalZoneAt(int64_t unixSeconds) {
  // localtime_r need not read TZ itself; tzset reads it, and a later tzset reads it again.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  // localtime_r fails when the year does not fit struct tm, which extreme second counts can cause;
  // such instants fall back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return UTC();
  const char* name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  const int offset = static_cast<int>(tm.tm_gmtoff);
  // Remembers this thread's last answer, so repeated calls skip the table's lock. The pointer
  // cannot dangle, as zones are not freed, and a change of name or offset, as at the start of
  // summer time, leads to a fresh lookup.
  thread_local const Zone* last = nullptr;
  if (last == nullptr || last->offset != offset || last->name != name) {
    last = FixedZone(name, offset);
  }
  return last;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Division truncates toward zero, so a negative nsec may leave a negative remainder that
    // borrows one more second: sec 0 and nsec -500000000 become -1 and 500000000.
    const int64_t n = nsec / kNanosPerSecond;
    // Added as unsigned, so that a carry past the ends wraps instead of being undefined.
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(n));
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = static_cast<int64_t>(static_cast<uint64_t>(sec) - 1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The zone is chosen for this one instant; a later Add keeps it even when the sum falls on the
  // other side of a clock change.
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

// The qualified name is needed because the member Time::UTC hides the free function.
const Zone& Time::ZoneOf() const { return zone_ != nullptr ? *zone_ : *quelt::UTC(); }

Time Time::In(const Zone* zone) const {
  Time t = *this;
  // UTC is stored as null, so the two ways of asking for it give one representation. The pointer
  // is kept as it is, so the zone must outlive each Time that carries it.
  t.zone_ = zone == quelt::UTC() ? nullptr : zone;
  return t;
}

Time Time::UTC() const { return In(nullptr); }

Time Time::Local() const { return In(LocalZoneAt(sec_)); }

// Works the date out afresh from sec_ and the zone, as the getters below do; a Time caches no
// fields.
int Time::Year() const {
  return static_cast<int>(civilFromDays(wallOf(sec_, ZoneOf().offset).days).year);
}

int Time::Month() const { return civilFromDays(wallOf(sec_, ZoneOf().offset).days).month; }

int Time::Day() const { return civilFromDays(wallOf(sec_, ZoneOf().offset).days).day; }

int Time::YearDay() const { return civilFromDays(wallOf(sec_, ZoneOf().offset).days).yday; }

int Time::Hour() const { return static_cast<int>(wallOf(sec_, ZoneOf().offset).second / 3600); }

int Time::Minute() const {
  return static_cast<int>(wallOf(sec_, ZoneOf().offset).second % 3600 / 60);
}

int Time::Second() const { return static_cast<int>(wallOf(sec_, ZoneOf().offset).second % 60); }

int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  int64_t w = (wallOf(sec_, ZoneOf().offset).days + 4) % 7;
  // Days before 1970 can leave a negative remainder: day -5 gives -1, which becomes 6, a Saturday.
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  // nsec_ is in [0, 1e9) and the remainder in (-1e9, 1e9), so one carry or borrow is enough.
  // Adding -0.8 s to 10.7 s gives -100000000 here and ends as 9 s and 900000000 ns.
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.nsec_ = static_cast<int32_t>(nsec);
  // Saturates rather than wrapping past the ends of the second count.
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) {
    // The failed addition has left a wrapped value in t.sec_, which is replaced here. The lower
    // limit is -INT64_MAX, one above INT64_MIN.
    t.sec_ = dsec > 0 ? INT64_MAX : -INT64_MAX;
  }
  return t;
}

Duration Time::Sub(const Time& other) const {
  int64_t dsec = 0, ns = 0, d = 0;
  int64_t dnsec = int64_t{nsec_} - other.nsec_;
  bool overflow = __builtin_sub_overflow(sec_, other.sec_, &dsec);
  // With both parts of one sign, the product overflows only if the difference does.
  if (dsec > 0 && dnsec < 0) {
    // Borrows a second to bring the signs together: 1 s minus 0.999999999 s starts as 1 and
    // -999999999 and ends as 0 and 1.
    dsec--;
    dnsec += kNanosPerSecond;
  } else if (dsec < 0 && dnsec > 0) {
    dsec++;
    dnsec -= kNanosPerSecond;
  }
  overflow = overflow || __builtin_mul_overflow(dsec, kNanosPerSecond, &ns) ||
             __builtin_add_overflow(ns, dnsec, &d);
  if (!overflow) return Duration(d);
  // Compares the operands themselves, since dsec may have wrapped and its sign then says nothing
  // about the direction.
  return Duration(*this < other ? INT64_MIN : INT64_MAX);
}

std::string Time::Format(std::string_view layout) const {
  const Zone& zone = ZoneOf();
  const Wall wall = wallOf(sec_, zone.offset);
  const Civil date = civilFromDays(wall.days);
  const int hour = static_cast<int>(wall.second / 3600);
  const int min = static_cast<int>(wall.second % 3600 / 60);
  const int sec = static_cast<int>(wall.second % 60);

  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk c = nextChunk(layout);
    b += c.prefix;
    // No element is left, and the prefix just added was the rest of the layout.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        // The sign is dropped first, so that year -5 prints as "05".
        appendInt(b, (date.year < 0 ? -date.year : date.year) % 100, 2);
        break;
      case Std::kLongYear:
        appendInt(b, date.year, 4);
        break;
      case Std::kMonth:
        b += kMonthNames[date.month - 1].substr(0, 3);
        break;
      case Std::kLongMonth:
        b += kMonthNames[date.month - 1];
        break;
      case Std::kNumMonth:
        appendInt(b, date.month, 0);
        break;
      case Std::kZeroMonth:
        appendInt(b, date.month, 2);
        break;
      case Std::kWeekDay:
        b += kWeekdayNames[Weekday()].substr(0, 3);
        break;
      case Std::kLongWeekDay:
        b += kWeekdayNames[Weekday()];
        break;
      case Std::kDay:
        appendInt(b, date.day, 0);
        break;
      case Std::kUnderDay:
        if (date.day < 10) b += ' ';
        appendInt(b, date.day, 0);
        break;
      case Std::kZeroDay:
        appendInt(b, date.day, 2);
        break;
      case Std::kUnderYearDay:
        // Pads with spaces to three places: day 2 becomes "  2" and day 45 " 45".
        if (date.yday < 100) b += date.yday < 10 ? "  " : " ";
        appendInt(b, date.yday, 0);
        break;
      case Std::kZeroYearDay:
        appendInt(b, date.yday, 3);
        break;
      case Std::kHour:
        appendInt(b, hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        // Noon is 12PM, midnight 12AM.
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      case Std::kMinute:
        appendInt(b, min, 0);
        break;
      case Std::kZeroMinute:
        appendInt(b, min, 2);
        break;
      case Std::kSecond:
        appendInt(b, sec, 0);
        break;
      case Std::kZeroSecond:
        appendInt(b, sec, 2);
        break;
      case Std::kPM:
        b += hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        // A zone without a name prints its offset instead, so String() shows such an offset twice,
        // as in "+0100 +0100".
        if (!zone.name.empty()) {
          b += zone.name;
        } else {
          appendOffset(b, zone.offset, Std::kNumTZ);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        appendFraction(b, nsec_, c);
        break;
      // What remains are the offset elements. A new Std value without a case of its own would also
      // end up here and print as an offset.
      default:
        appendOffset(b, zone.offset, c.std);
        break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::string Time::FormatRFC3339Nano() const {
  return Format("2006-01-02T15:04:05.999999999Z07:00");
}

std::string Time::FormatRFC3339() const { return Format("2006-01-02T15:04:05Z07:00"); }

std::string_view MonthName(int month) {
  return month >= 1 && month <= 12 ? kMonthNames[month - 1] : std::string_view();
}

std::string_view WeekdayName(int weekday) {
  return weekday >= 0 && weekday <= 6 ? kWeekdayNames[weekday] : std::string_view();
}

Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, const Zone* zone) {
  // Widened to 64 bits before any arithmetic, so neither month - 1 nor the carries below can
  // overflow.
  int64_t y = year, m = int64_t{month} - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  norm(y, m, 12);
  // The carries run from the smallest unit up, because each one may push the next out of range:
  // 25:61:61 on January 1st becomes 02:02:01 on the 2nd. The day is not normalised, since
  // daysFromCivil counts past the month's end, but the month must be, hence the call above.
  norm(s, ns, kNanosPerSecond);
  norm(mi, s, 60);
  norm(h, mi, 60);
  norm(d, h, 24);
  const int64_t days = daysFromCivil(y, static_cast<int>(m) + 1, d);
  const int offset = zone != nullptr ? zone->offset : 0;
  // The fields are wall clock in the zone, so an eastern offset is subtracted: 22:00 at +3600 is
  // 21:00 UTC.
  const int64_t unix = days * kSecondsPerDay + h * 3600 + mi * 60 + s - offset;
  return Time::Unix(unix, ns).In(zone);
}

namespace {

// Quoted in error messages; the parser itself follows its field table.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// text is the whole input, valueElem what was left when parsing stopped, and layoutElem the layout
// piece expected there.
Error cannotParse(std::string_view text, std::string_view valueElem, std::string_view layoutElem) {
  return errors::New("parsing time " + internal::TimeQuote(text) + " as " +
                     internal::TimeQuote(kRFC3339) + ": cannot parse " +
                     internal::TimeQuote(valueElem) + " as " + internal::TimeQuote(layoutElem));
}

Error badField(std::string_view text, std::string_view message) {
  return errors::New("parsing time " + internal::TimeQuote(text) + ": " + std::string(message));
}

// Reads exactly n digits from the front of s.
bool takeDigits(std::string_view& s, size_t n, int& v) {
  // On failure s is left untouched, so the error message can show the field from its first
  // character; v may already have been overwritten.
  if (s.size() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isDigitAt(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool takeLiteral(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, nsec = 0;

  struct Field {
    int* value;
    std::string_view layout;
    char before;            // the separator in front of the field, 0 for none
    std::string_view name;  // of a range-checked field
    int low, high;
  };
  // Parsed in this order, and the first failure is the one reported. The day has no name and so no
  // range check here, because its limit depends on the month and year.
  const Field fields[] = {
      {&year, "2006", 0, "", 0, 0},       {&month, "01", '-', "month", 1, 12},
      {&day, "02", '-', "", 0, 0},        {&hour, "15", 'T', "hour", 0, 23},
      {&min, "04", ':', "minute", 0, 59}, {&sec, "05", ':', "second", 0, 59},
  };
  for (const Field& f : fields) {
    if (f.before != 0 && !takeLiteral(s, f.before)) {
      return {Time(), cannotParse(text, s, std::string_view(&f.before, 1))};
    }
    if (!takeDigits(s, f.layout.size(), *f.value)) {
      return {Time(), cannotParse(text, s, f.layout)};
    }
    if (!f.name.empty() && (*f.value < f.low || *f.value > f.high)) {
      return {Time(), badField(text, std::string(f.name) + " out of range")};
    }
  }

  // A dot without a digit after it is not consumed; the zone step then fails on it and reports it.
  if (s.size() >= 2 && s[0] == '.' && isDigitAt(s, 1)) {
    size_t n = 1;
    int scale = kNanosPerSecond;
    // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000000. At most nine digits
    // are taken, and a tenth stays in s, where the zone step rejects it.
    for (; n <= 9 && isDigitAt(s, n); n++) {
      scale /= 10;
      nsec += (s[n] - '0') * scale;
    }
    s.remove_prefix(n);
  }

  int offset = 0;
  bool utc = false;
  const std::string_view zoneText = s;
  if (takeLiteral(s, 'Z')) {
    utc = true;
  } else {
    int hh = 0, mm = 0;
    // The length is tested first, so that the indexing stays inside s.
    const bool ok = s.size() >= 6 && (s[0] == '+' || s[0] == '-') && s[3] == ':';
    const char sign = ok ? s[0] : 0;
    std::string_view hours = ok ? s.substr(1, 2) : std::string_view();
    std::string_view minutes = ok ? s.substr(4, 2) : std::string_view();
    if (!ok || !takeDigits(hours, 2, hh) || !takeDigits(minutes, 2, mm)) {
      return {Time(), cannotParse(text, zoneText, "Z07:00")};
    }
    s.remove_prefix(6);
    if (hh > 24) return {Time(), badField(text, "time zone offset hour out of range")};
    if (mm > 60) return {Time(), badField(text, "time zone offset minute out of range")};
    offset = (hh * 60 + mm) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!s.empty()) {
    return {Time(), badField(text, "extra text: " + internal::TimeQuote(s))};
  }
  // Done last because it needs the year for February, and after the loop has limited month to
  // 1..12 as daysIn requires.
  if (day < 1 || day > daysIn(month, year)) {
    return {Time(), badField(text, "day out of range")};
  }

  // Reads the fields as if they were UTC; the offset is taken off below, so 15:04:05+01:00 becomes
  // 14:04:05 UTC.
  Time t = Date(year, month, day, hour, min, sec, nsec);
  if (utc) return {t, Error()};
  // Widened before multiplying, as even one hour in nanoseconds does not fit an int.
  t = t.Add(Duration(-int64_t{offset} * kNanosPerSecond));
  // An offset that the local zone has at that instant reads as the local zone.
  const Zone* local = LocalZoneAt(t.Unix());
  return {t.In(local->offset == offset ? local : FixedZone("", offset)), Error()};
}

}  // namespace quelt
