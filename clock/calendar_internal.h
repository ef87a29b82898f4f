// Small calendar helpers shared by the date-time sources of this folder.
#pragma once

#include <cstdint>
#include <optional>

#include "clock/datetime.h"

namespace calendar {

// A value split into a whole day count and the milliseconds of that day, by
// the rounding rules of SplitDate/SplitTime. Nothing for values that are not
// finite or lie far outside any calendar.
struct DayAndMilliseconds {
  std::int64_t days = 0;
  std::int64_t msOfDay = 0;
};
std::optional<DayAndMilliseconds> SplitDayAndMilliseconds(TDateTime value);

// The day count (days since 1899-12-30) of a calendar date; the date must be valid.
std::int64_t DayNumber(int year, int month, int day);

// True for year 1-9999, month 1-12 and a day within that month.
bool IsValidDate(int year, int month, int day);

// 0 is Sunday.
int DayOfWeek(std::int64_t days);

}  // namespace calendar
