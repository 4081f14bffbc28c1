/*
 * Tests the conversion between a broken-down local time (std::tm) and an OLE date. An OLE date is
 * a double counting days from midnight 1899-12-30, with the time of day as the fraction. Known
 * pairs are checked in both directions. LocalFromOleDate must round to the nearest second, and
 * must turn any double, including NaN and the infinities, into a valid date within the years 100
 * to 9999. OleDateNow is bracketed by the clock read just before and just after the call.
 */
#include "ole_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace koru {
namespace {

// Builds a std::tm from calendar numbers: tm_year counts from 1900 and tm_mon from 0. tm_isdst is
// -1, marking daylight saving as unknown.
std::tm Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

// Formats only the date and time fields, so two tm values compare equal whatever a conversion
// leaves in fields such as tm_wday or tm_isdst.
std::string Show(const std::tm& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Far below the resolution of one second (1.16e-5 days).
constexpr double kTolerance = 1e-9;

// One local time and the OLE date it must convert to and from.
struct KnownDate {
  std::tm Local;
  double Ole;
};
// Example: 2003-05-17 14:03:09 is day 37758 plus (14*3600 + 3*60 + 9)/86400 = 50589/86400, which
// is about 0.58552083, giving 37758.58552083333.
const KnownDate kKnownDates[] = {
    {Local(1899, 12, 30), 0.0},
    {Local(1899, 12, 30, 6), 0.25},
    {Local(1899, 12, 31), 1.0},
    {Local(1900, 1, 1), 2.0},
    {Local(1900, 2, 28), 60.0},
    {Local(1900, 3, 1), 61.0},  // 1900 was no leap year
    {Local(1970, 1, 1), 25569.0},
    {Local(1999, 12, 31, 23, 59, 59), 36525.99998842592},
    {Local(2000, 2, 29, 12), 36585.5},
    {Local(2003, 5, 17, 14, 3, 9), 37758.58552083333},
    {Local(2038, 1, 19, 3, 14, 8), 50424.13481481482},  // past 32-bit time_t
    {Local(9999, 12, 31, 23, 59, 59), 2958465.999988426},
    // Before the epoch the whole days count back and the fraction is still the
    // time of day, added to the day's distance from the epoch.
    {Local(1899, 12, 29), -1.0},
    {Local(1899, 12, 29, 6), -1.25},
    {Local(1899, 12, 29, 18), -1.75},
    {Local(1800, 1, 1, 12), -36522.5},
    {Local(100, 1, 1), -657434.0},
};

TEST(OleDate, KnownDatesConvertBothWays) {
  for (const auto& d : kKnownDates) {
    SCOPED_TRACE(Show(d.Local));
    EXPECT_NEAR(OleDateFromLocal(d.Local), d.Ole, kTolerance);
    // The reverse direction compares text, so the double must come back to exactly the same
    // second.
    EXPECT_EQ(Show(LocalFromOleDate(d.Ole)), Show(d.Local));
  }
}

// 0.4 second above noon rounds down and 0.6 second rounds up; a value 0.3 second short of a whole
// day rounds up to that day's midnight.
TEST(OleDate, LocalFromOleDateRoundsToTheNearestSecond) {
  const struct {
    double Ole;
    std::tm Local;
  } cases[] = {
      {0.5 + 0.4 / 86400, Local(1899, 12, 30, 12, 0, 0)},
      {0.5 + 0.6 / 86400, Local(1899, 12, 30, 12, 0, 1)},
      {0.5 - 0.4 / 86400, Local(1899, 12, 30, 12, 0, 0)},
      {37758.585520, Local(2003, 5, 17, 14, 3, 9)},       // a value cut to six decimals
      {1.0 - 0.3 / 86400, Local(1899, 12, 31, 0, 0, 0)},  // rounds into the next day
      {36525.99999999, Local(2000, 1, 1, 0, 0, 0)},
      {-1.0 - 0.4 / 86400, Local(1899, 12, 29, 0, 0, 0)},
      {-1.99999999, Local(1899, 12, 30, 0, 0, 0)},  // the end of Dec 29 rounds to midnight
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.Local));
    EXPECT_EQ(Show(LocalFromOleDate(c.Ole)), Show(c.Local));
  }
}

TEST(OleDate, EverySecondStepOfADayRoundTrips) {
  for (const int year : {1900, 2003, 2999}) {
    // Steps of 7 seconds give 12343 points per day, from 0 up to 86394. ASSERT stops at the first
    // mismatch instead of reporting thousands of them.
    for (int second = 0; second < 86400; second += 7) {
      const std::tm t = Local(year, 6, 15, second / 3600, second / 60 % 60, second % 60);
      const std::tm back = LocalFromOleDate(OleDateFromLocal(t));
      ASSERT_EQ(Show(back), Show(t));
    }
  }
}

TEST(OleDate, AnyDoubleGivesAValidDate) {
  // A record read from a damaged file may hold any bit pattern in its dates.
  const double cases[] = {
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      1e300,
      -1e300,
      1e19,
      -1e19,
      std::numeric_limits<double>::denorm_min(),
  };
  for (const double ole : cases) {
    SCOPED_TRACE(ole);
    // Only the range of each field is checked; which date a damaged value maps to is left open.
    const std::tm t = LocalFromOleDate(ole);
    EXPECT_GE(t.tm_year + 1900, 100);
    EXPECT_LE(t.tm_year + 1900, 9999);
    EXPECT_GE(t.tm_mon, 0);
    EXPECT_LE(t.tm_mon, 11);
    EXPECT_GE(t.tm_mday, 1);
    EXPECT_LE(t.tm_mday, 31);
    EXPECT_GE(t.tm_hour, 0);
    EXPECT_LE(t.tm_hour, 23);
    EXPECT_GE(t.tm_min, 0);
    EXPECT_LE(t.tm_min, 59);
    EXPECT_GE(t.tm_sec, 0);
    EXPECT_LE(t.tm_sec, 59);
  }
}

TEST(OleDate, NowIsTheLocalTimeOfTheClock) {
  // Converts through localtime_r so that both bounds are local times, like OleDateNow.
  auto oleOf = [](std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return OleDateFromLocal(local);
  };
  const std::time_t before = std::time(nullptr);
  const double now = OleDateNow();
  const std::time_t after = std::time(nullptr);
  const double second = 1.0 / 86400;
  // The margin of one second allows for the clock ticking between the reads and for rounding
  // inside the conversion.
  EXPECT_GE(now, oleOf(before) - second);
  EXPECT_LE(now, oleOf(after) + second);
}

}  // namespace
}  // namespace koru
