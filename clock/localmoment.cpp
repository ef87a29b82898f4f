// Local fields to a moment: mktime once as standard time and once as daylight
// saving time, and keep the readings that come back to the same fields. Two
// such readings mean the time occurs twice; none means the zone skips it. Asking
// mktime with tm_isdst = -1 instead would leave an ambiguous time to whatever
// mktime happened to see last, and quietly move a skipped one.
#include "clock/localmoment.h"

#include <chrono>
#include <ctime>
#include <optional>

namespace {

bool IsValidTimeRecord(const SystemTimeFields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.wYear}, month{f.wMonth}, day{f.wDay}};
  return f.wYear >= 1 && f.wYear <= 9999 && date.ok() && f.wHour < 24 && f.wMinute < 60 && f.wSecond < 60 &&
         f.wMilliseconds < 1000;
}

// The seconds since the epoch of the fields read with the given daylight saving
// flag, when that reading gives the same fields back.
std::optional<std::time_t> SecondsReadAs(const SystemTimeFields& f, int isDst) {
  std::tm local{};
  local.tm_year = f.wYear - 1900;
  local.tm_mon = f.wMonth - 1;
  local.tm_mday = f.wDay;
  local.tm_hour = f.wHour;
  local.tm_min = f.wMinute;
  local.tm_sec = f.wSecond;
  local.tm_isdst = isDst;
  local.tm_wday = -1;  // mktime fills it in on success; -1 is also a valid instant
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && local.tm_wday == -1) return std::nullopt;

  std::tm back{};
  if (localtime_r(&seconds, &back) == nullptr) return std::nullopt;
  if (back.tm_year != f.wYear - 1900 || back.tm_mon != f.wMonth - 1 || back.tm_mday != f.wDay ||
      back.tm_hour != f.wHour || back.tm_min != f.wMinute || back.tm_sec != f.wSecond) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

LocalMoment LocalMomentOf(const SystemTimeFields& fields) {
  if (!IsValidTimeRecord(fields)) return {};
  tzset();
  const std::optional<std::time_t> standard = SecondsReadAs(fields, 0);
  const std::optional<std::time_t> summer = SecondsReadAs(fields, 1);
  if (!standard && !summer) return {LocalMoment::Kind::Nonexistent, 0};
  std::time_t seconds = standard ? *standard : *summer;
  if (standard && summer && *summer < seconds) seconds = *summer;
  return {LocalMoment::Kind::Moment, static_cast<std::int64_t>(seconds) * 1'000'000 +
                                         static_cast<std::int64_t>(fields.wMilliseconds) * 1000};
}
