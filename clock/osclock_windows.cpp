// The computer's clock on Windows: SetLocalTime, then WM_TIMECHANGE to every
// top-level window.
#include "clock/osclock_windows.h"

#include <windows.h>

#include <utility>

bool SetWindowsLocalTime(const SystemTimeFields& f) {
  SYSTEMTIME st{};
  st.wYear = f.wYear;
  st.wMonth = f.wMonth;
  st.wDayOfWeek = f.wDayOfWeek;
  st.wDay = f.wDay;
  st.wHour = f.wHour;
  st.wMinute = f.wMinute;
  st.wSecond = f.wSecond;
  st.wMilliseconds = f.wMilliseconds;
  return ::SetLocalTime(&st) != 0;
}

WindowsOsClock::WindowsOsClock(LocalTimeSetter setLocalTime) : setLocalTime_(std::move(setLocalTime)) {}

SetClockResult WindowsOsClock::SetLocalTime(const SystemTimeFields& fields) {
  // Windows turns the local time into UTC with the daylight-saving offset in
  // force when it is called, not the one of the new time. The first call
  // carries the clock across a daylight-saving boundary, if the change crosses
  // one; the second then converts with the new time's own offset. Where no
  // boundary lies between, the second call sets the same instant again.
  // Every refusal is Windows' one refusal: the user lacks the right to change it.
  if (!setLocalTime_(fields) || !setLocalTime_(fields)) return {SetClockOutcome::NotPermitted, {}};
  return {SetClockOutcome::Set, {}};
}

// Sent with a time-out rather than plain SendMessageA: a window that has hung
// must not freeze the program, and every responsive window still gets it.
void WindowsOsClock::BroadcastTimeChange() {
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutA(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<WindowsOsClock>(); }
