// Setting the computer's local clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clock/datetime.h"

// The operating system's time record, eight 16-bit fields in this order.
struct SystemTimeFields {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
  friend bool operator==(const SystemTimeFields&, const SystemTimeFields&) = default;
};

// What came of a request to set the local clock.
enum class SetClockOutcome {
  Set,                   // the operating system took the new time
  NotPermitted,          // the user may not change the clock, or declined when asked
  AutomaticSyncOn,       // the system keeps its clock by network time and refuses
  NonexistentLocalTime,  // the local time is skipped in the local time zone
  InvalidTime,           // the system does not take the time it was given
  TimedOut,              // the service that sets the clock did not answer in time
  ServiceMissing,        // no service that sets the clock, and no other way to set it
  SystemError,           // the system refused for a reason of its own (its words in reason)
  Failed,                // anything else; the reason says why, in words for the user
  Unknown,               // the clock may or may not have been changed; the reason says so and how to check
};

struct SetClockResult {
  SetClockOutcome outcome = SetClockOutcome::Failed;
  // Failed: why, in words for the user (UTF-8). Every other outcome: the
  // system's own words, shown only as a detail after ours; may be empty.
  std::string reason;
};

// The moment a clock value was taken, on the clock that does not jump
// (CLOCK_MONOTONIC on Linux, the performance counter on Windows).
using ClockMoment = std::chrono::steady_clock::time_point;

// The operating system's clock: set the local time, and tell the desktop that
// it changed. One implementation per platform; tests use a recording one.
class OsClock {
 public:
  virtual ~OsClock() = default;
  // fields: the local time as it stood at takenAt. The clock is set to
  // fields + (steady now - takenAt) at the moment the change is finally made,
  // however long the operating system first takes to get permission.
  virtual SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) = 0;
  virtual void BroadcastTimeChange() = 0;
};

SystemTimeFields SystemTimeFieldsOf(TDateTime value);

// The local wall-clock fields that stood at takenAt, run on to now (to the
// millisecond; a takenAt after now counts as no time gone). Fields that name no
// date and time come back as they are, for the OS clock to refuse.
SystemTimeFields FieldsAsOf(const SystemTimeFields& fields, ClockMoment takenAt, ClockMoment now);

// Sets the local clock to value as it stands at this call (the steady clock is
// read on entry), and tells the desktop (also after a refusal).
// Raises nothing: an OS clock that throws counts as a failure.
SetClockResult SetLocalClock(TDateTime value, OsClock& os);

// The platform's own clock (osclock_linux.cpp / osclock_windows.cpp).
std::unique_ptr<OsClock> MakeSystemOsClock();
