// The computer's clock on Windows: SetLocalTime, then WM_TIMECHANGE to every
// top-level window.
#include <windows.h>

#include "clock/localclock.h"

namespace {

class WindowsOsClock final : public OsClock {
 public:
  SetClockResult SetLocalTime(const SystemTimeFields& f) override {
    SYSTEMTIME st{};
    st.wYear = f.wYear;
    st.wMonth = f.wMonth;
    st.wDayOfWeek = f.wDayOfWeek;
    st.wDay = f.wDay;
    st.wHour = f.wHour;
    st.wMinute = f.wMinute;
    st.wSecond = f.wSecond;
    st.wMilliseconds = f.wMilliseconds;
    if (::SetLocalTime(&st) == 0) return {SetClockOutcome::NotPermitted, {}};
    return {SetClockOutcome::Set, {}};
  }

  // Sent with a time-out rather than plain SendMessageA: a window that has hung
  // must not freeze the program. Responsive windows get the message as before.
  void BroadcastTimeChange() override {
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutA(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  }
};

}  // namespace

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<WindowsOsClock>(); }
