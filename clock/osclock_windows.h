// The computer's clock on Windows. The program runs as the user; the change
// itself is made by the clock step (clockstep_windows.h), the same program
// file started elevated, which uses WindowsOsClock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "clock/localclock.h"

// Windows' SetLocalTime with these fields; true when Windows accepted them.
bool SetWindowsLocalTime(const SystemTimeFields& fields);

// How long the desktop's answers to WM_TIMECHANGE are awaited, all together.
inline constexpr std::chrono::milliseconds TimeChangeBroadcastLimit{4000};

// WM_TIMECHANGE sent to every top-level window at once, without waiting on
// any one of them, then their answers awaited until all have come or limit
// has passed. A slow or hung window delays no other; each is told whatever
// the others do. Returns how many of them answered in time.
std::size_t TellTopLevelWindowsTimeChanged(std::chrono::milliseconds limit = TimeChangeBroadcastLimit);

// The clock set in this process: SetLocalTime, then WM_TIMECHANGE to every
// top-level window. The clock step's own clock.
class WindowsOsClock final : public OsClock {
 public:
  using LocalTimeSetter = std::function<bool(const SystemTimeFields& fields)>;
  using SteadyNow = std::function<ClockMoment()>;

  // setLocalTime: the system call that sets the local time (tests record it);
  // now: the steady clock at the moment of the change.
  explicit WindowsOsClock(LocalTimeSetter setLocalTime = SetWindowsLocalTime,
                          SteadyNow now = std::chrono::steady_clock::now);

  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) override;
  void BroadcastTimeChange() override;

 private:
  LocalTimeSetter setLocalTime_;
  SteadyNow now_;
};

// How long the program waits for a started step before it reports that the
// outcome is unknown: longer than the step may take to reach the change
// (ClockStepApplyLimit) and to tell the desktop after it.
inline constexpr std::chrono::seconds ClockStepWaitLimit{30};

// The reason given when the step did not end within the wait.
inline constexpr std::string_view ClockStepOverdueText =
    "设置时间的步骤没有按时结束，系统时间可能已更改，也可能没有更改。请核对本机时间。";

// The clock of the program as the user runs it: SetLocalTime starts the clock
// step elevated (ShellExecuteExW, "runas": the UAC prompt) and waits for it;
// the caller keeps its window modal and ticking meanwhile (a blocking call,
// run off the window's thread). Its exit code becomes the result; a cancelled
// prompt is a refusal.
class ElevatedStepOsClock final : public OsClock {
 public:
  // The window the UAC prompt belongs to (an HWND); nullptr for none.
  using OwnerWindow = std::function<void*()>;

  // program: the program file to start (default: this process's own);
  // owner: default, the foreground window when it is one of this process's;
  // waitLimit: how long a started step is waited for.
  explicit ElevatedStepOsClock(OwnerWindow owner = {}, std::wstring program = {},
                               std::chrono::milliseconds waitLimit = ClockStepWaitLimit);

  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) override;
  // Broadcasts only where the step did not: it tells the desktop itself.
  void BroadcastTimeChange() override;

 private:
  OwnerWindow owner_;
  std::wstring program_;
  std::chrono::milliseconds waitLimit_;
  bool stepBroadcast_ = false;
};
