// The clock step: the one part of TimeSync.exe that runs with the right to
// change the clock. The window's process, which runs as the user, starts its
// own program file elevated ("runas") with exactly one argument, whose grammar
// and exit codes are in clockstepargs.h. The step sets the time it names plus
// the counter's advance since the click, and exits with one of those codes.
// It reads nothing else: no environment, no file, no window, no further
// argument.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "clock/clockstepargs.h"
#include "clock/localclock.h"

// What the step uses of the system; a test build replaces parts of it.
struct ClockStepParts {
  std::function<bool(const SystemTimeFields&)> setLocalTime;  // default: SetWindowsLocalTime
  std::function<void()> beforeApply;                          // default: nothing
  std::chrono::milliseconds applyLimit = ClockStepApplyLimit;  // after the step's start
};

// The step itself, for a command line that IsClockStepCommandLine: parse,
// System32 as working folder, the clock set to the target plus the time since
// the click (only within applyLimit of the step's start, else ClockStepLate),
// WM_TIMECHANGE to every top-level window (at most a few seconds in all), and
// the exit code. dllSearchRestricted: whether SetDefaultDllDirectories
// (the process's first call) succeeded; without it nothing is done.
ClockStepExit RunClockStep(std::wstring_view commandLine, bool dllSearchRestricted,
                           const ClockStepParts& parts = {});
