// Local date-time as days since 1899-12-30 00:00, the fraction being the time
// of day: the form of every time stamp the chat system stores or compares.
// Before that day the whole part counts the days back and the fraction still
// gives the time of day: -1.25 is 1899-12-29 06:00.
#pragma once

#include <ctime>

namespace koru {

using OleDate = double;

// One minute in days as the server has always counted it (not exactly 1/1440).
inline constexpr double kOleMinute = 0.0006944444;

OleDate OleDateNow();
OleDate OleDateFromLocal(const std::tm& local);  // fields of local time, seconds included
// Rounded to the nearest second; NaN reads as 0.0 and dates outside the years
// 100 to 9999 as the nearest end of that range.
std::tm LocalFromOleDate(OleDate date);

}  // namespace koru
