// TDateTime arithmetic: adding seconds, splitting into calendar and clock
// fields, composing a value from fields.
#include "clock/datetime.h"

#include <chrono>
#include <cmath>

#include "clock/calendar_internal.h"

namespace {

using namespace std::chrono;

// Day 0 of TDateTime. SplitDate refuses dates outside FirstDay to LastDay.
constexpr sys_days DayZero = sys_days{year{1899} / December / 30};
constexpr sys_days FirstDay = sys_days{year{1} / January / 1};
constexpr sys_days LastDay = sys_days{year::max() / December / 31};

// Beyond this many days either way a value is no date at all; it also keeps
// the millisecond count well inside 64 bits.
constexpr long double LargestDayCount = 1.0e9L;

}  // namespace

namespace calendar {

std::optional<DayAndMilliseconds> SplitDayAndMilliseconds(TDateTime value) {
  // NaN, infinities and counts beyond a billion days give nullopt, which SplitDate and SplitTime
  // turn into all-zero fields.
  if (!std::isfinite(value) || std::fabs(static_cast<long double>(value)) > LargestDayCount) {
    return std::nullopt;
  }
  // The default rounding mode rounds to nearest with ties to even.
  const long double count = std::nearbyint(static_cast<long double>(value) * MillisecondsPerDay);
  const auto ms = static_cast<std::int64_t>(count);
  // Splitting the magnitude keeps msOfDay positive for negative values: -1.25 gives -108,000,000
  // ms, so day -1 at 21,600,000 ms (06:00), the reading that FromDayAndMilliseconds turns back
  // into -1.25.
  const std::int64_t magnitude = ms < 0 ? -ms : ms;
  DayAndMilliseconds split;
  split.days = magnitude / MillisecondsPerDay;
  if (ms < 0) split.days = -split.days;
  split.msOfDay = magnitude % MillisecondsPerDay;
  return split;
}

std::int64_t DayNumber(int y, int m, int d) {
  const sys_days date{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
  // Counts from DayZero, so 1900-01-01 gives 2.
  return (date - DayZero).count();
}

bool IsValidDate(int y, int m, int d) {
  // Fields out of range are refused here, and then ok() rejects days the month lacks, such as
  // February 30.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

int DayOfWeek(std::int64_t days) {
  // c_encoding counts from Sunday as 0. Day 0, 1899-12-30, is a Saturday and gives 6.
  return static_cast<int>(weekday{DayZero + std::chrono::days{days}}.c_encoding());
}

}  // namespace calendar

TDateTime AddSeconds(TDateTime t, std::int64_t n) {
  // The sum is taken in seconds with a long double mantissa: 0 plus 1 second gives 1/86400.
  const long double seconds = static_cast<long double>(t) * 86400.0L + static_cast<long double>(n);
  return static_cast<TDateTime>(seconds / 86400.0L);
}

CalendarDate SplitDate(TDateTime value) {
  const auto split = calendar::SplitDayAndMilliseconds(value);
  if (!split) return {};
  const sys_days date = DayZero + days{split->days};
  // Days before 0001-01-01 or after the end of year::max() give zero fields.
  if (date < FirstDay || date > LastDay) return {};
  const year_month_day ymd{date};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

ClockTime SplitTime(TDateTime value) {
  const auto split = calendar::SplitDayAndMilliseconds(value);
  if (!split) return {};
  const std::int64_t ms = split->msOfDay;
  // For example, 45,296,789 ms splits into 12:34:56.789.
  return {static_cast<int>(ms / 3'600'000), static_cast<int>(ms / 60'000 % 60),
          static_cast<int>(ms % 60'000 / 1000), static_cast<int>(ms % 1000)};
}

TDateTime calendar::FromDayAndMilliseconds(std::int64_t days, std::int64_t msOfDay) {
  const double fraction = static_cast<double>(msOfDay) / static_cast<double>(MillisecondsPerDay);
  const auto whole = static_cast<double>(days);
  // Negative days subtract the time, so day -1 at 06:00 gives -1.25.
  return days < 0 ? whole - fraction : whole + fraction;
}

TDateTime ComposeDateTime(const CalendarDate& date, const ClockTime& time) {
  // Unchecked fields carry over: for a non-negative day, hour 24 yields the next day's midnight.
  const std::int64_t msOfDay = std::int64_t{time.hour} * 3'600'000 + std::int64_t{time.minute} * 60'000 +
                               std::int64_t{time.second} * 1000 + time.millisecond;
  return calendar::FromDayAndMilliseconds(calendar::DayNumber(date.year, date.month, date.day), msOfDay);
}
