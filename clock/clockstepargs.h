// The command line of the clock step (clockstep_windows.h), read and written
// without the system: plain code over wide strings and integers, so that every
// build can test it and feed it hostile text. The window's process starts its
// own program file elevated with exactly one argument:
//
//   --set-clock=YYYY-MM-DDTHH:MM:SS.mmm@CCCCCCCCCCCCCCCCCCC
//
// the local time to set as it stood at the click, and the performance counter
// (system-wide, the same in every process) at the click, as 19 decimal digits.
// A command line with no argument is the window's; any other is the step's,
// which refuses everything but exactly this form.
#pragma once

#include <chrono>
#include <cstdint>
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
  ClockStepLate = 24,           // the change was reached more than ClockStepApplyLimit after the step's start
  ClockStepUnsafeStart = 30,    // the DLL search or the working folder could not be made safe
};

inline constexpr std::wstring_view ClockStepOption = L"--set-clock";

// The step changes the clock only this soon after its own start. The program
// waits longer for it (ClockStepWaitLimit), so a step it gave up on has either
// changed the clock already or never will, once the limit has passed.
inline constexpr std::chrono::seconds ClockStepApplyLimit{20};

struct ClockStepRequest {
  SystemTimeFields fields;    // wDayOfWeek 0
  std::int64_t counter = 0;  // the performance counter at the click
};

// The argument that asks the step for fields at counter.
std::wstring ClockStepArgument(const SystemTimeFields& fields, std::int64_t counter);

// What follows the program's name and the blanks after it in a command line
// as Windows writes it (the name quoted, or up to the first blank).
std::wstring_view ArgumentsOf(std::wstring_view commandLine);

// Whether this command line is the step's: it has any argument at all. Only
// a command line without one opens the window; the step refuses every
// argument list but its own (ClockStepMalformed) and opens nothing.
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

// Whether a change reached at counterNow is still within limit of the step's
// start at counterAtStart (counterFrequency: counts per second). A counter
// that ran backwards, or no frequency, is never in time.
bool WithinClockStepApplyLimit(std::int64_t counterAtStart, std::int64_t counterNow, std::int64_t counterFrequency,
                               std::chrono::milliseconds limit = ClockStepApplyLimit);
