// The computer's clock on Windows: SetLocalTime, then WM_TIMECHANGE to every
// top-level window.
#pragma once

#include <functional>

#include "clock/localclock.h"

// Windows' SetLocalTime with these fields; true when Windows accepted them.
bool SetWindowsLocalTime(const SystemTimeFields& fields);

class WindowsOsClock final : public OsClock {
 public:
  using LocalTimeSetter = std::function<bool(const SystemTimeFields& fields)>;

  // setLocalTime: the system call that sets the local time (tests record it).
  explicit WindowsOsClock(LocalTimeSetter setLocalTime = SetWindowsLocalTime);

  // The fields are run on by the time since takenAt just before the first call.
  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) override;
  void BroadcastTimeChange() override;

 private:
  LocalTimeSetter setLocalTime_;
};
