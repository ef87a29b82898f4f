// The computer's current local time, by the C library's time zone.
#include <chrono>
#include <ctime>

#include "clock/datetime.h"

TDateTime CurrentLocalTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Before 1970 the count is negative and so is its remainder: -1,500 gives -500, lifted to 500 on
  // the next line.
  int ms = static_cast<int>(sinceEpoch % 1000);
  if (ms < 0) ms += 1000;
  // A leap second (tm_sec 60) is held at 59 so the time stays inside the day.
  return ComposeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday},
                         {local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, ms});
}
