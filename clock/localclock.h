// Setting the computer's local clock.
#pragma once

#include <cstdint>
#include <memory>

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

// The operating system's clock: set the local time, and tell the desktop that
// it changed. One implementation per platform; tests use a recording one.
class OsClock {
 public:
  virtual ~OsClock() = default;
  // True when the operating system accepted the new local time.
  virtual bool SetLocalTime(const SystemTimeFields& fields) = 0;
  virtual void BroadcastTimeChange() = 0;
};

SystemTimeFields SystemTimeFieldsOf(TDateTime value);

// Sets the local clock to value and tells the desktop (also after a refusal).
// True when the operating system accepted the change. Raises nothing.
bool SetLocalClock(TDateTime value, OsClock& os);

// The platform's own clock (osclock_linux.cpp / osclock_windows.cpp).
std::unique_ptr<OsClock> MakeSystemOsClock();
