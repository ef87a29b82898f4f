// The clock step: strict reading of its one argument (clockstepargs.cpp), then
// the clock set to the target plus the time since the click, and the desktop
// told.
#include "clock/clockstep_windows.h"

#include <windows.h>

#include <chrono>

#include "clock/osclock_windows.h"

namespace {

std::int64_t Counter() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t CounterFrequency() {
  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

DWORD WINAPI BroadcastThread(void* clock) {
  static_cast<WindowsOsClock*>(clock)->BroadcastTimeChange();
  return 0;
}

}  // namespace

ClockStepExit RunClockStep(std::wstring_view commandLine, bool dllSearchRestricted, const ClockStepParts& parts) {
  const std::int64_t counterAtStart = Counter();
  if (!dllSearchRestricted) return ClockStepUnsafeStart;
  // No folder of the user's as the working folder of an elevated process.
  wchar_t system32[MAX_PATH] = L"";
  const UINT length = ::GetSystemDirectoryW(system32, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !::SetCurrentDirectoryW(system32)) return ClockStepUnsafeStart;

  const std::int64_t frequency = CounterFrequency();
  const ClockStepParse parse = ParseClockStepArguments(ArgumentsOf(commandLine), counterAtStart, frequency);
  if (parse.status != ClockStepSet) return parse.status;

  if (parts.beforeApply) parts.beforeApply();
  // Past the limit the program may have given up waiting and told the user
  // that the outcome is unknown; from then on this step changes nothing.
  if (!WithinClockStepApplyLimit(counterAtStart, Counter(), frequency, parts.applyLimit)) return ClockStepLate;
  WindowsOsClock os(parts.setLocalTime ? parts.setLocalTime : WindowsOsClock::LocalTimeSetter(SetWindowsLocalTime));
  // The click's moment on this process's steady clock, from the counter's
  // advance since (read side by side with the steady clock).
  const std::int64_t counterNow = Counter();
  const auto now = std::chrono::steady_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(counterNow - parse.request.counter) /
                                    static_cast<double>(frequency)));
  const SetClockResult result = os.SetLocalTime(parse.request.fields, now - since);

  // WM_TIMECHANGE, also after a refusal: sent to every window at once, then the
  // answers awaited for TimeChangeBroadcastLimit; the thread gets a second
  // more, after which the step ends anyway.
  if (HANDLE broadcast = ::CreateThread(nullptr, 0, BroadcastThread, &os, 0, nullptr)) {
    const auto guard = std::chrono::milliseconds(TimeChangeBroadcastLimit) + std::chrono::seconds(1);
    if (::WaitForSingleObject(broadcast, static_cast<DWORD>(guard.count())) != WAIT_OBJECT_0) {
      ::CloseHandle(broadcast);
      ::ExitProcess(result.outcome == SetClockOutcome::Set ? ClockStepSet : ClockStepRefused);
    }
    ::CloseHandle(broadcast);
  }
  return result.outcome == SetClockOutcome::Set ? ClockStepSet : ClockStepRefused;
}
