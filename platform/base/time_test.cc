/*
 * Checks the time type against literal strings, known second counts and a calendar counted day by
 * day. Most tests walk a table of cases and name the current one with SCOPED_TRACE, so a failure
 * shows which row it came from. Results that depend on the machine's zone are tested through the
 * LocalTime fixture, which changes TZ for the whole process and restores it afterwards. Zones are
 * compared by address, which works because equal name and offset pairs share one object.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt {
namespace {

TEST(Time, ZeroValue) {
  // A default Time starts at kZeroUnix and not at second 0, which is why Unix(0, 0) below is not
  // the zero time.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(Time::kZeroUnix, zero.Unix());
  // The stored zone is null here; ZoneOf has to turn that into the shared UTC object and not a
  // copy.
  EXPECT_EQ(UTC(), &zero.ZoneOf());
  EXPECT_EQ("0001-01-01 00:00:00 +0000 UTC", zero.String());
  EXPECT_EQ(zero, Date(1, 1, 1, 0, 0, 0, 0));
  EXPECT_TRUE(Date(1, 1, 1, 0, 0, 0, 0).IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, String) {
  // Without a name the zone prints its offset in place of an abbreviation, so the expected strings
  // end in the offset twice.
  const Zone* plusOne = FixedZone("", 3600);
  const struct {
    Time t;
    std::string want;
  } cases[] = {
      {Date(2020, 5, 1, 10, 0, 0, 500000000), "2020-05-01 10:00:00.5 +0000 UTC"},
      {Date(2020, 5, 1, 10, 0, 0, 0, plusOne), "2020-05-01 10:00:00 +0100 +0100"},
      {Date(2020, 5, 1, 10, 0, 0, 0, FixedZone("CET", 3600)), "2020-05-01 10:00:00 +0100 CET"},
      {Date(2020, 5, 1, 10, 0, 0, 0, FixedZone("", -(5 * 3600 + 30 * 60))),
       "2020-05-01 10:00:00 -0530 -0530"},
      {Date(2020, 12, 31, 23, 59, 59, 123456789), "2020-12-31 23:59:59.123456789 +0000 UTC"},
      {Date(2020, 12, 31, 23, 59, 59, 100), "2020-12-31 23:59:59.0000001 +0000 UTC"},
      {Date(999, 1, 2, 3, 4, 5, 0), "0999-01-02 03:04:05 +0000 UTC"},
      {Date(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31 23:59:59.999999999 +0000 UTC"},
      {Date(12345, 1, 1, 0, 0, 0, 0), "12345-01-01 00:00:00 +0000 UTC"},
      {Date(0, 12, 31, 0, 0, 0, 0), "0000-12-31 00:00:00 +0000 UTC"},
      {Date(-1, 1, 1, 0, 0, 0, 0), "-0001-01-01 00:00:00 +0000 UTC"},
      // The same instant in another zone shows another wall clock.
      {Date(2020, 1, 1, 0, 30, 0, 0).In(FixedZone("", -3600)), "2019-12-31 23:30:00 -0100 -0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.t.String());
  }
}

TEST(Time, Format) {
  // The values tell similar elements apart: day 3 shows the difference between plain, space-padded
  // and zero-padded, hour 14 differs from its 12-hour form 2, and the nine fraction digits all
  // differ, so a wrong cut shows.
  const Time t = Date(2020, 11, 3, 14, 5, 9, 123456789, FixedZone("CET", 3600));
  // Five past midnight in UTC with no fraction: the hour must print as 12AM, the offset as Z, and
  // .999 must vanish while .000 stays.
  const Time utc = Date(2020, 1, 2, 0, 5, 0, 0);
  const struct {
    Time t;
    std::string layout, want;
  } cases[] = {
      {t, "Mon, 02 Jan 2006 at 15:04:05 MST", "Tue, 03 Nov 2020 at 14:05:09 CET"},
      {t, "Monday January 2 _2 __2 002 1 01", "Tuesday November 3  3 308 308 11 11"},
      {t, "3:4:5 PM pm 03 06 _2006", "2:5:9 PM pm 02 20 _2020"},
      {t, ".000 ,999 .9 .000000000", ".123 ,123 .1 .123456789"},
      {t, "-07 -07:00 -07:00:00 -070000 Z0700 Z07:00 Z07",
       "+01 +01:00 +01:00:00 +010000 +0100 +01:00 +01"},
      // A digit after the run makes it no fraction: "01" in it is the month.
      {t, "Janx Monx 05.0001", "Janx Monx 09.0011"},
      {utc, "Z07:00 Z0700 -0700 MST 3PM __2 .999 .000", "Z Z +0000 UTC 12AM   2  .000"},
      {utc.In(FixedZone("", -(3600 + 1800))), "MST -07:00 Z07:00", "-0130 -01:30 -01:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.want, c.t.Format(c.layout));
  }
  // The fraction of t is dropped here, not rounded, and kept in full on the next line.
  EXPECT_EQ("2020-11-03T14:05:09+01:00", t.FormatRFC3339());
  EXPECT_EQ("2020-11-03T14:05:09.123456789+01:00", t.FormatRFC3339Nano());
  EXPECT_EQ("2020-01-02T00:05:00Z", utc.FormatRFC3339Nano());
  // A zero offset is "Z" whatever the zone's name.
  EXPECT_EQ("2020-01-02T00:05:00Z", utc.In(FixedZone("GMT", 0)).FormatRFC3339Nano());
}

// Tries both ends of each table and one index just outside it, which must give an empty name
// instead of reading past the array.
TEST(Time, NamesOfMonthsAndDays) {
  EXPECT_EQ("January", MonthName(1));
  EXPECT_EQ("December", MonthName(12));
  EXPECT_EQ("", MonthName(0));
  EXPECT_EQ("Sunday", WeekdayName(0));
  EXPECT_EQ("Saturday", WeekdayName(6));
  EXPECT_EQ("", WeekdayName(7));
}

// Walks every day from 0001-01-01 to 9999-12-31 by plain counting and checks both directions
// of the calendar arithmetic against it.
TEST(Time, CalendarMatchesDayCounting) {
  // The month lengths and the leap rule are spelled out again here, so that the expected dates do
  // not come from the code under test.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Midnight at the start of the current day; it moves forward by 86400 together with day, yday
  // and weekday in the inner loop's header.
  int64_t unix = Time::kZeroUnix;
  int weekday = 1;  // 0001-01-01 was a Monday
  for (int year = 1; year <= 9999; year++) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int yday = 1;
    for (int month = 1; month <= 12; month++) {
      const int days = kDays[month - 1] + (month == 2 && leap);
      for (int day = 1; day <= days; day++, yday++, unix += 86400, weekday = (weekday + 1) % 7) {
        // Probes the last second of the day, where an error that moves a day boundary earlier
        // would already show the next date. Date is checked against midnight, so the two
        // directions are tested apart.
        const Time t = Time::Unix(unix + 86399, 0);
        if (t.Year() != year || t.Month() != month || t.Day() != day || t.YearDay() != yday ||
            t.Weekday() != weekday || t.Hour() != 23 || t.Second() != 59 ||
            Date(year, month, day, 0, 0, 0, 0).Unix() != unix) {
          // FAIL leaves the test at the first mismatch; otherwise one mistake could be reported
          // for millions of days.
          FAIL() << year << "-" << month << "-" << day << ": got " << t.String() << " yday "
                 << t.YearDay() << " weekday " << t.Weekday() << ", Date gives "
                 << Date(year, month, day, 0, 0, 0, 0).Unix() << " for " << unix;
        }
      }
    }
  }
  // Confirms that the loop covered the full range: 3652059 days of 86400 seconds after kZeroUnix.
  EXPECT_EQ(253402300800, unix);  // 10000-01-01
}

TEST(Time, KnownInstants) {
  EXPECT_EQ(0, Date(1970, 1, 1, 0, 0, 0, 0).Unix());
  // 2000 is divisible by 400 and so has a February 29th. 1900 on the next line is not, and there
  // March 1st follows the 28th directly.
  EXPECT_EQ(951782400, Date(2000, 2, 29, 0, 0, 0, 0).Unix());
  EXPECT_EQ(-2203891200, Date(1900, 3, 1, 0, 0, 0, 0).Unix());
  EXPECT_EQ(253402300799, Date(9999, 12, 31, 23, 59, 59, 0).Unix());
  EXPECT_EQ(4, Time::Unix(0, 0).Weekday());                   // Thursday
  EXPECT_EQ(2, Date(2020, 11, 3, 0, 0, 0, 0).Weekday());      // Tuesday
  // The day before the epoch has day number -1, and (-1 + 4) % 7 = 3. The case guards the
  // arithmetic below zero.
  EXPECT_EQ(3, Date(1969, 12, 31, 23, 59, 59, 0).Weekday());  // Wednesday
  EXPECT_EQ(5, Date(9999, 12, 31, 0, 0, 0, 0).Weekday());     // Friday
  EXPECT_EQ(366, Date(2020, 12, 31, 0, 0, 0, 0).YearDay());
  // 31 + 29 + 1 in a leap year, against 60 for the same date in 2021.
  EXPECT_EQ(61, Date(2020, 3, 1, 0, 0, 0, 0).YearDay());
  EXPECT_EQ(60, Date(2021, 3, 1, 0, 0, 0, 0).YearDay());
}

TEST(Time, UnixNormalisesNanoseconds) {
  const struct {
    // 64 bits throughout, since inputs such as 2500000000 do not fit 32.
    int64_t sec, nsec, wantSec, wantNsec;
  } cases[] = {
      {0, -500000000, -1, 500000000}, {0, -1, -1, 999999999},         {1, 2500000000, 3, 500000000},
      {5, -3000000000, 2, 0},         {-1, 999999999, -1, 999999999}, {0, 1000000000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + " " + std::to_string(c.nsec));
    const Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(c.wantSec, t.Unix());
    EXPECT_EQ(c.wantNsec, t.Nanosecond());
  }
  // Half a second before the epoch is stored as second -1 plus 500000000 ns, as the nanoseconds
  // are never negative. UnixNano joins them again: -1000000000 + 500000000 = -500000000.
  const Time half = Date(1969, 12, 31, 23, 59, 59, 500000000);
  EXPECT_EQ(-1, half.Unix());
  EXPECT_EQ(500000000, half.Nanosecond());
  EXPECT_EQ(-500000000, half.UnixNano());
  EXPECT_EQ("1969-12-31 23:59:59.5 +0000 UTC", half.String());
}

TEST(Time, ExtremeSecondCounts) {
  // The year no longer fits an int, so this holds only while Format takes it from the 64-bit date
  // and not from Year().
  EXPECT_EQ("292277026596-12-04 15:30:07.999999999 +0000 UTC",
            Time::Unix(INT64_MAX, 999999999).String());
  EXPECT_EQ("-292277022657-01-27 08:29:52 +0000 UTC", Time::Unix(INT64_MIN, 0).String());
  // Adding 3600 to INT64_MAX directly would overflow; the result is right because the day is split
  // off before the offset goes in. The case below does the same at the lower end.
  EXPECT_EQ("292277026596-12-04 16:30:07 +0100 +0100",
            Time::Unix(INT64_MAX, 0).In(FixedZone("", 3600)).String());
  EXPECT_EQ("-292277022657-01-27 07:29:52 -0100 -0100",
            Time::Unix(INT64_MIN, 0).In(FixedZone("", -3600)).String());
}

TEST(Time, DateNormalisesFields) {
  // Several rows carry across more than one unit or downward. Month -12 of 2021 is index -13,
  // which borrows two years and lands on December 2019; day 0 of March 2020 is the last day of
  // February, the 29th.
  const struct {
    Time got;
    std::string want;
  } cases[] = {
      {Date(2020, 13, 1, 0, 0, 0, 0), "2021-01-01 00:00:00 +0000 UTC"},
      {Date(2021, 0, 1, 0, 0, 0, 0), "2020-12-01 00:00:00 +0000 UTC"},
      {Date(2021, -12, 1, 0, 0, 0, 0), "2019-12-01 00:00:00 +0000 UTC"},
      {Date(2020, 2, 30, 0, 0, 0, 0), "2020-03-01 00:00:00 +0000 UTC"},
      {Date(2021, 2, 29, 0, 0, 0, 0), "2021-03-01 00:00:00 +0000 UTC"},
      {Date(2020, 3, 0, 0, 0, 0, 0), "2020-02-29 00:00:00 +0000 UTC"},
      {Date(2020, 1, 1, -1, 0, 0, 0), "2019-12-31 23:00:00 +0000 UTC"},
      {Date(2020, 1, 1, 0, 0, 0, -1), "2019-12-31 23:59:59.999999999 +0000 UTC"},
      {Date(2020, 1, 1, 0, 0, 0, 2000000001), "2020-01-01 00:00:02.000000001 +0000 UTC"},
      {Date(2020, 1, 1, 0, 0, 86400, 0), "2020-01-02 00:00:00 +0000 UTC"},
      {Date(2020, 1, 1, 25, 61, 61, 0), "2020-01-02 02:02:01 +0000 UTC"},
      {Date(2020, 1, 366, 0, 0, 0, 0), "2020-12-31 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.got.String());
  }
}

TEST(Time, ZonesAreInterned) {
  EXPECT_EQ("UTC", UTC()->name);
  EXPECT_EQ(0, UTC()->offset);
  // Holds because the table is created with UTC already registered under this pair.
  EXPECT_EQ(UTC(), FixedZone("UTC", 0));
  EXPECT_EQ(FixedZone("X", 60), FixedZone("X", 60));
  EXPECT_NE(FixedZone("X", 60), FixedZone("X", 61));
  EXPECT_NE(FixedZone("X", 60), FixedZone("Y", 60));
  EXPECT_EQ("X", FixedZone("X", 60)->name);

  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes a slot of its own and the vector needs no lock.
  std::vector<const Zone*> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by value, since the loop changes it while the thread may still be
    // running.
    threads.emplace_back([&got, i] { got[i] = FixedZone("race", 7); });
  }
  // All threads must have finished before got is read, and a thread still joinable at its
  // destruction would end the program.
  for (auto& th : threads) th.join();
  for (const Zone* z : got) EXPECT_EQ(FixedZone("race", 7), z);
}

TEST(Time, InKeepsTheInstant) {
  const Zone* east = FixedZone("EAST", 5 * 3600);
  const Time t = Date(2020, 5, 1, 22, 0, 0, 0);
  const Time shifted = t.In(east);
  // Equality looks at the instant alone, so the two are equal although they print differently.
  EXPECT_EQ(t, shifted);
  EXPECT_EQ(east, &shifted.ZoneOf());
  // 22:00 plus five hours is 03:00 on the following day, so the date has to move along with the
  // hour.
  EXPECT_EQ(2, shifted.Day());
  EXPECT_EQ(3, shifted.Hour());
  EXPECT_EQ(UTC(), &shifted.UTC().ZoneOf());
  EXPECT_EQ(UTC(), &shifted.In(nullptr).ZoneOf());
  // Fields given in a zone are read in its offset.
  EXPECT_EQ(t, Date(2020, 5, 2, 3, 0, 0, 0, east));
  EXPECT_EQ(t.Unix() - 3600, Date(2020, 5, 1, 22, 0, 0, 0, FixedZone("", 3600)).Unix());
}

TEST(Time, AddAndSub) {
  const Time t = Time::Unix(10, 700000000);
  // The fractions add up to 1.2 s, which forces a carry; the next line forces a borrow, 0.7 - 0.8,
  // and ends at 9.9 s.
  EXPECT_EQ(Time::Unix(12, 200000000), t.Add(Duration(1500000000)));
  EXPECT_EQ(Time::Unix(9, 900000000), t.Add(Duration(-800000000)));
  EXPECT_EQ(Time::Unix(-1, 999999999), Time::Unix(0, 0).Add(-kNanosecond));
  EXPECT_EQ(Duration(1500000000), t.Add(Duration(1500000000)).Sub(t));
  EXPECT_EQ(kNanosecond, Time::Unix(1, 0).Sub(Time::Unix(0, 999999999)));
  EXPECT_EQ(-kNanosecond, Time::Unix(0, 999999999).Sub(Time::Unix(1, 0)));
  const Time zoned = t.In(FixedZone("", 3600));
  // The reference refers to the shared zone and not to the temporary that Add returns, so taking
  // its address is fine.
  EXPECT_EQ(&zoned.ZoneOf(), &zoned.Add(kHour).ZoneOf());

  // Sub saturates at the ends of Duration and is exact just inside them.
  const Time first, last = Date(9999, 12, 31, 23, 59, 59, 999999999);
  EXPECT_EQ(Duration(INT64_MAX), last.Sub(first));
  EXPECT_EQ(Duration(INT64_MIN), first.Sub(last));
  // Exact just because the second is borrowed first: 9223372037 s in nanoseconds exceeds
  // INT64_MAX, but 9223372036 s plus 1 ns fits. Two lines further down there is nothing to borrow,
  // and the result saturates.
  EXPECT_EQ(Duration(9223372036000000001), Time::Unix(9223372037, 0).Sub(Time::Unix(0, 999999999)));
  EXPECT_EQ(Duration(-9223372036000000001),
            Time::Unix(0, 999999999).Sub(Time::Unix(9223372037, 0)));
  EXPECT_EQ(Duration(INT64_MAX), Time::Unix(9223372037, 0).Sub(Time::Unix(0, 0)));
  // Here the difference in seconds overflows by itself, before any conversion to nanoseconds.
  EXPECT_EQ(Duration(INT64_MAX), Time::Unix(INT64_MAX, 0).Sub(Time::Unix(INT64_MIN, 0)));

  // Add saturates rather than wrapping the second count.
  EXPECT_EQ(INT64_MAX, Time::Unix(INT64_MAX, 0).Add(kSecond).Unix());
  // -INT64_MAX equals INT64_MIN + 1, so the clamped result is the starting second again.
  EXPECT_EQ(-INT64_MAX, Time::Unix(INT64_MIN + 1, 0).Add(-kSecond * 2).Unix());
}

// Sets TZ for one test and puts the previous value back.
class LocalTime : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    // An empty saved_ records that TZ was not set, which differs from being set to nothing.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // libc keeps the zone it last read, so without this call later tests would still run in the
    // one set here.
    tzset();
  }
  static void setTZ(const char* tz) {
    setenv("TZ", tz, 1);
    // LocalZoneAt calls tzset just once per process, so each later change of TZ needs this call to
    // take effect.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, FollowsTZ) {
  setTZ("UTC0");
  // "UTC0" gives the name UTC and offset 0, the very pair the table starts with, so the pointer is
  // the shared one.
  EXPECT_EQ(UTC(), LocalZoneAt(0));
  EXPECT_EQ("1970-01-01 00:00:00 +0000 UTC", Time::Unix(0, 0).Local().String());
  const Time now = Time::Now();
  EXPECT_EQ(UTC(), &now.ZoneOf());
  // Relies on the machine's clock being set to 2024 or later.
  EXPECT_GE(now.Year(), 2024);

  // A POSIX rule string, in which -1 means one hour east of UTC. Summer time runs from the last
  // Sunday of March to the last Sunday of October, and as the rule is spelled out no zone database
  // is needed.
  setTZ("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ("2020-01-15 13:00:00 +0100 CET", Date(2020, 1, 15, 12, 0, 0, 0).Local().String());
  EXPECT_EQ("2020-07-01 14:00:00 +0200 CEST", Date(2020, 7, 1, 12, 0, 0, 0).Local().String());
  EXPECT_EQ(FixedZone("CEST", 7200), LocalZoneAt(Date(2020, 7, 1, 12, 0, 0, 0).Unix()));
  // Second 0 falls in January, so the name is CET in whatever season the test runs.
  EXPECT_EQ("CET", Time::Now().In(LocalZoneAt(0)).ZoneOf().name);
}

TEST_F(LocalTime, ParsedOffsetTakesTheLocalZoneWhenItMatches) {
  setTZ("CET-1CEST,M3.5.0,M10.5.0/3");
  // In July this rule is at +02:00, so the parsed offset matches and picks up the name CEST.
  auto [summer, err] = ParseRFC3339("2020-07-01T12:00:00+02:00");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ("2020-07-01 12:00:00 +0200 CEST", summer.String());
  // +01:00 is the winter offset of the same rule but not the one in force in July, so the result
  // stays an unnamed zone.
  auto [other, err2] = ParseRFC3339("2020-07-01T12:00:00+01:00");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ("2020-07-01 12:00:00 +0100 +0100", other.String());
}

TEST_F(LocalTime, ParseRFC3339) {
  // Pinned so that the expected strings do not depend on the machine: "+00:00" matches the local
  // zone and prints as UTC, while the other offsets stay unnamed.
  setTZ("UTC0");
  const struct {
    std::string in;
    int64_t unix, nsec;
    std::string string, rfc3339;
  } cases[] = {
      {"2020-11-03T14:05:09Z", 1604412309, 0, "2020-11-03 14:05:09 +0000 UTC",
       "2020-11-03T14:05:09Z"},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, "2006-01-02 15:04:05.5 +0000 UTC",
       "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.123456789+01:00", 1136210645, 123456789,
       "2006-01-02 15:04:05.123456789 +0100 +0100", "2006-01-02T15:04:05.123456789+01:00"},
      {"2006-01-02T15:04:05.1-07:30", 1136241245, 100000000, "2006-01-02 15:04:05.1 -0730 -0730",
       "2006-01-02T15:04:05.1-07:30"},
      {"2006-01-02T15:04:05.000+00:00", 1136214245, 0, "2006-01-02 15:04:05 +0000 UTC",
       "2006-01-02T15:04:05Z"},
      {"2020-02-29T23:59:59Z", 1583020799, 0, "2020-02-29 23:59:59 +0000 UTC",
       "2020-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, "0001-01-01 00:00:00 +0000 UTC",
       "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999,
       "9999-12-31 23:59:59.999999999 +0000 UTC", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = ParseRFC3339(c.in);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.unix, t.Unix());
    EXPECT_EQ(c.nsec, t.Nanosecond());
    EXPECT_EQ(c.string, t.String());
    EXPECT_EQ(c.rfc3339, t.FormatRFC3339Nano());
    // Prints and parses again; the second result must be the same instant down to the nanosecond.
    auto [back, err2] = ParseRFC3339(t.FormatRFC3339Nano());
    EXPECT_FALSE(err2) << err2.Message();
    EXPECT_EQ(t, back);
  }
}

// Needs no fixture, since these inputs fail before the parser looks up the local zone.
TEST(Time, ParseRFC3339Errors) {
  // The middle part shared by the messages about text that does not fit the layout; range errors
  // and extra text do without it.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const struct {
    std::string in, want;
  } cases[] = {
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"2020/01/01T00:00:00Z",
       R"(parsing time "2020/01/01T00:00:00Z")" + as + R"("/01/01T00:00:00Z" as "-")"},
      {"2020-1-01T00:00:00Z",
       R"(parsing time "2020-1-01T00:00:00Z")" + as + R"("1-01T00:00:00Z" as "01")"},
      {"2020-01-01 00:00:00Z",
       R"(parsing time "2020-01-01 00:00:00Z")" + as + R"(" 00:00:00Z" as "T")"},
      {"2020-01-01T00:00Z", R"(parsing time "2020-01-01T00:00Z")" + as + R"("Z" as ":")"},
      {"2020-01-01T00:00:00", R"(parsing time "2020-01-01T00:00:00")" + as + R"("" as "Z07:00")"},
      {"2020-01-01T00:00:00.Z",
       R"(parsing time "2020-01-01T00:00:00.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2020-01-01T00:00:00.1234567891Z",
       R"(parsing time "2020-01-01T00:00:00.1234567891Z")" + as + R"("1Z" as "Z07:00")"},
      {"2020-01-01T00:00:00+0100",
       R"(parsing time "2020-01-01T00:00:00+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2020-01-01T00:00:00z",
       R"(parsing time "2020-01-01T00:00:00z")" + as + R"("z" as "Z07:00")"},
      {"2020-13-01T00:00:00Z", R"(parsing time "2020-13-01T00:00:00Z": month out of range)"},
      {"2020-00-01T00:00:00Z", R"(parsing time "2020-00-01T00:00:00Z": month out of range)"},
      {"2021-02-29T00:00:00Z", R"(parsing time "2021-02-29T00:00:00Z": day out of range)"},
      {"2020-04-31T00:00:00Z", R"(parsing time "2020-04-31T00:00:00Z": day out of range)"},
      {"2020-04-00T00:00:00Z", R"(parsing time "2020-04-00T00:00:00Z": day out of range)"},
      {"2020-01-01T24:00:00Z", R"(parsing time "2020-01-01T24:00:00Z": hour out of range)"},
      {"2020-01-01T00:60:00Z", R"(parsing time "2020-01-01T00:60:00Z": minute out of range)"},
      {"2020-01-01T00:00:60Z", R"(parsing time "2020-01-01T00:00:60Z": second out of range)"},
      {"2020-01-01T00:00:00+25:00",
       R"(parsing time "2020-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2020-01-01T00:00:00Z junk",
       R"(parsing time "2020-01-01T00:00:00Z junk": extra text: " junk")"},
      {"2020-01-01T00:00:00\xc2\xb5",
       R"(parsing time "2020-01-01T00:00:00\xc2\xb5")" + as + R"("\xc2\xb5" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = ParseRFC3339(c.in);
    // In the last row the input holds two raw bytes while the expected raw string spells out their
    // escapes, so the quoting of such bytes is checked as well.
    EXPECT_EQ(c.want, err.Message());
    // A failed parse must hand back the zero time and none of the fields read so far.
    EXPECT_TRUE(t.IsZero());
  }
}

}  // namespace
}  // namespace quelt
