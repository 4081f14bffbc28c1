#include "ole_date.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace koru {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kOleEpochFromUnix = -25569;  // 1899-12-30 counted from 1970-01-01

}  // namespace

OleDate OleDateFromLocal(const std::tm& t) {
  const long long days = DaysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) - kOleEpochFromUnix;
  const double time = (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) / 86400.0;
  // Before the epoch the time of day is added to the distance from it:
  // 1899-12-29 06:00 is -1.25, not -0.75.
  return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}

OleDate OleDateNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const double fraction =
      duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000 / 1e6 / 86400.0;
  return OleDateFromLocal(local) + fraction;
}

std::tm LocalFromOleDate(OleDate date) {
  // Any eight bytes of a record may arrive here: NaN is taken as the epoch, and
  // values outside the years 100 to 9999 as the nearest end of that range.
  constexpr double kFirst = -(657434.0 + 86399.0 / 86400);  // 0100-01-01 23:59:59
  constexpr double kLast = 2958465.0 + 86399.0 / 86400;     // 9999-12-31 23:59:59
  if (std::isnan(date)) date = 0.0;
  date = std::clamp(date, kFirst, kLast);
  // The whole part is the day, the fraction's magnitude the time of day (also
  // before the epoch, where -1.25 is 1899-12-29 06:00).
  const double whole = std::trunc(date);
  long long days = static_cast<long long>(whole);
  long long seconds = std::llround(std::fabs(date - whole) * 86400.0);
  if (seconds >= 86400) ++days, seconds -= 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + kOleEpochFromUnix + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  std::tm t{};
  t.tm_year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2)) - 1900;
  t.tm_mon = static_cast<int>(m) - 1;
  t.tm_mday = static_cast<int>(d);
  t.tm_hour = static_cast<int>(seconds / 3600);
  t.tm_min = static_cast<int>(seconds / 60 % 60);
  t.tm_sec = static_cast<int>(seconds % 60);
  t.tm_isdst = -1;
  return t;
}

}  // namespace koru
