// Local date-time as days since 1899-12-30 00:00, the fraction being the time
// of day: the form of every time stamp the chat system stores or compares.
#pragma once

#include <ctime>

namespace koru {

using OleDate = double;

// One minute in days as the server has always counted it (not exactly 1/1440).
inline constexpr double kOleMinute = 0.0006944444;

OleDate OleDateNow();
OleDate OleDateFromLocal(const std::tm& local);  // fields of local time, seconds included
std::tm LocalFromOleDate(OleDate date);          // rounded to the nearest second

}  // namespace koru
