// Setting the computer's local clock: the value becomes the operating system's
// time record, the record goes to the OS clock with the moment it was taken,
// and the desktop is told.
#include "clock/localclock.h"

#include <exception>

SystemTimeFields SystemTimeFieldsOf(TDateTime value) {
  const CalendarDate date = SplitDate(value);
  const ClockTime time = SplitTime(value);
  SystemTimeFields fields;
  fields.wYear = static_cast<std::uint16_t>(date.year);
  fields.wMonth = static_cast<std::uint16_t>(date.month);
  fields.wDayOfWeek = 0;  // the local-time service ignores it
  fields.wDay = static_cast<std::uint16_t>(date.day);
  fields.wHour = static_cast<std::uint16_t>(time.hour);
  fields.wMinute = static_cast<std::uint16_t>(time.minute);
  fields.wSecond = static_cast<std::uint16_t>(time.second);
  fields.wMilliseconds = static_cast<std::uint16_t>(time.millisecond);
  return fields;
}

SystemTimeFields FieldsAsOf(const SystemTimeFields& f, ClockMoment takenAt, ClockMoment now) {
  using namespace std::chrono;
  const year_month_day date{year{f.wYear}, month{f.wMonth}, day{f.wDay}};
  if (f.wYear < 1 || f.wYear > 9999 || !date.ok() || f.wHour > 23 || f.wMinute > 59 || f.wSecond > 59 ||
      f.wMilliseconds > 999) {
    return f;
  }
  // Wall-clock arithmetic on the local reading, blind to the zone: across a
  // daylight-saving change it is off by that change (the Linux clock adds the
  // time to the moment the fields name instead).
  const local_time<milliseconds> then = local_days{date} + hours{f.wHour} + minutes{f.wMinute} +
                                        seconds{f.wSecond} + milliseconds{f.wMilliseconds};
  // A takenAt centuries away from now (no clock of ours gives one) is no value to run on.
  steady_clock::rep goneTicks = 0;
  if (now > takenAt && __builtin_sub_overflow(now.time_since_epoch().count(), takenAt.time_since_epoch().count(),
                                              &goneTicks)) {
    return f;
  }
  const milliseconds gone = round<milliseconds>(steady_clock::duration{goneTicks});
  const local_time<milliseconds> later = then + gone;
  const local_days laterDay = floor<days>(later);
  const year_month_day laterDate{laterDay};
  const hh_mm_ss<milliseconds> laterTime{later - laterDay};
  SystemTimeFields fields;
  fields.wYear = static_cast<std::uint16_t>(static_cast<int>(laterDate.year()));
  fields.wMonth = static_cast<std::uint16_t>(static_cast<unsigned>(laterDate.month()));
  fields.wDayOfWeek = f.wDayOfWeek;
  fields.wDay = static_cast<std::uint16_t>(static_cast<unsigned>(laterDate.day()));
  fields.wHour = static_cast<std::uint16_t>(laterTime.hours().count());
  fields.wMinute = static_cast<std::uint16_t>(laterTime.minutes().count());
  fields.wSecond = static_cast<std::uint16_t>(laterTime.seconds().count());
  fields.wMilliseconds = static_cast<std::uint16_t>(laterTime.subseconds().count());
  return fields;
}

SetClockResult SetLocalClock(TDateTime value, OsClock& os) {
  const ClockMoment takenAt = std::chrono::steady_clock::now();
  SetClockResult result;
  try {
    result = os.SetLocalTime(SystemTimeFieldsOf(value), takenAt);
  } catch (const std::exception& e) {
    result = {SetClockOutcome::Failed, e.what()};
  } catch (...) {
    result = {SetClockOutcome::Failed, {}};
  }
  try {
    os.BroadcastTimeChange();
  } catch (...) {
  }
  return result;
}
