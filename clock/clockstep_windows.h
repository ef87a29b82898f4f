// The clock step: the one part of TimeSync.exe that runs with the right to
// change the clock. The window's process, which runs as the user, starts its
// own program file elevated ("runas") with exactly one argument:
//
//   --set-clock=YYYY-MM-DDTHH:MM:SS.mmm@CCCCCCCCCCCCCCCCCCC
//
// the local time to set as it stood at the click, and the performance counter
// (QueryPerformanceCounter, system-wide, the same in every process) at the
// click, as 19 decimal digits. The step sets that time plus the counter's
// advance since, and exits with one of the codes below. It reads nothing else:
// no environment, no file, no window, no further argument.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "clock/localclock.h"

// The step's exit codes. Every code but Set and Refused means nothing was tried.
enum ClockStepExit : unsigned long {
  ClockStepSet = 0,             // Windows took the new time
  ClockStepRefused = 10,        // Windows refused it (SetLocalTime failed)
  ClockStepMalformed = 20,      // the command line is not exactly the grammar above
  ClockStepOutOfRange = 21,     // a field is out of its range, or the date does not exist
  ClockStepFromTheFuture = 22,  // the click's counter lies after the step's own start
  ClockStepStale = 23,          // the click lies more than a day back
  ClockStepUnsafeStart = 30,    // the DLL search or the working folder could not be made safe
};

inline constexpr std::wstring_view ClockStepOption = L"--set-clock";

struct ClockStepRequest {
  SystemTimeFields fields;    // wDayOfWeek 0
  std::int64_t counter = 0;  // QueryPerformanceCounter at the click
};

// The argument that asks the step for fields at counter.
std::wstring ClockStepArgument(const SystemTimeFields& fields, std::int64_t counter);

// What follows the program's name and the blanks after it in a command line
// as Windows writes it (the name quoted, or up to the first blank).
std::wstring_view ArgumentsOf(std::wstring_view commandLine);

// Whether this command line is the step's: its arguments begin with
// ClockStepOption. Any other command line is the window's, which reads none.
bool IsClockStepCommandLine(std::wstring_view commandLine);

struct ClockStepParse {
  ClockStepExit status = ClockStepMalformed;  // ClockStepSet: accepted
  ClockStepRequest request;
};

// Reads the step's arguments strictly: the exact length, every character in
// its place, digits only where digits go, every field in range, a date that
// exists, and a counter no later than counterNow and at most a day before it
// (counterFrequency: counts per second).
ClockStepParse ParseClockStepArguments(std::wstring_view arguments, std::int64_t counterNow,
                                       std::int64_t counterFrequency);

// What the step uses of the system; a test build replaces parts of it.
struct ClockStepParts {
  std::function<bool(const SystemTimeFields&)> setLocalTime;  // default: SetWindowsLocalTime
  std::function<void()> beforeApply;                          // default: nothing
};

// The step itself, for a command line that IsClockStepCommandLine: parse,
// System32 as working folder, the clock set to the target plus the time since
// the click, WM_TIMECHANGE to every top-level window (at most a few seconds),
// and the exit code. dllSearchRestricted: whether SetDefaultDllDirectories
// (the process's first call) succeeded; without it nothing is done.
ClockStepExit RunClockStep(std::wstring_view commandLine, bool dllSearchRestricted,
                           const ClockStepParts& parts = {});
