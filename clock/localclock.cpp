// Setting the computer's local clock: the value becomes the operating system's
// time record, the record goes to the OS clock, and the desktop is told.
#include "clock/localclock.h"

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

bool SetLocalClock(TDateTime value, OsClock& os) {
  bool accepted = false;
  try {
    accepted = os.SetLocalTime(SystemTimeFieldsOf(value));
  } catch (...) {
    accepted = false;
  }
  try {
    os.BroadcastTimeChange();
  } catch (...) {
  }
  return accepted;
}
