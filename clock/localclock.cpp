// Setting the computer's local clock: the value becomes the operating system's
// time record, the record goes to the OS clock, and the desktop is told.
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
