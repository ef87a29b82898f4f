// The computer's clock on Windows: in the clock step, SetLocalTime and then
// WM_TIMECHANGE to every top-level window; in the program the user runs, the
// clock step started elevated.
#include "clock/osclock_windows.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "clock/clockstepargs.h"
#include "winsupport/handles.h"
#include "winsupport/programpath.h"
#include "winsupport/systemmessage.h"

namespace {

// Windows' own words for an error code, and the code.
std::string SystemMessage(DWORD error) {
  return winsupport::SystemMessageText(error) + "（" + std::to_string(error) + "）";
}

std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH] = L"";
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

void* ForegroundWindowOfThisProcess() {
  HWND foreground = ::GetForegroundWindow();
  DWORD process = 0;
  if (foreground) ::GetWindowThreadProcessId(foreground, &process);
  return process == ::GetCurrentProcessId() ? foreground : nullptr;
}

// The performance counter at the steady clock's moment `at` (at most now).
std::int64_t CounterAt(ClockMoment at) {
  LARGE_INTEGER counter{}, frequency{};
  ::QueryPerformanceCounter(&counter);
  const ClockMoment now = std::chrono::steady_clock::now();
  ::QueryPerformanceFrequency(&frequency);
  const double since = at < now ? std::chrono::duration<double>(now - at).count() : 0.0;
  return counter.QuadPart - static_cast<std::int64_t>(since * static_cast<double>(frequency.QuadPart) + 0.5);
}

SetClockResult ResultOfStep(DWORD code) {
  switch (code) {
    case ClockStepSet:
      return {SetClockOutcome::Set, {}};
    case ClockStepRefused:
      return {SetClockOutcome::NotPermitted, {}};
    case ClockStepMalformed:
    case ClockStepOutOfRange:
    case ClockStepFromTheFuture:
    case ClockStepStale:
      return {SetClockOutcome::Failed, "设置时间的步骤拒绝了它的参数（代码 " + std::to_string(code) + "）。"};
    case ClockStepLate:
      return {SetClockOutcome::Failed, "设置时间的步骤启动后过久未能更改时间，已放弃更改（代码 " +
                                           std::to_string(code) + "）。"};
    case ClockStepUnsafeStart:
      return {SetClockOutcome::Failed, "设置时间的步骤未能安全启动。"};
    default:
      break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return {SetClockOutcome::Failed, std::string("设置时间的步骤意外结束（代码 ") + hex + "）。"};
}

// The answers still awaited by this thread's latest broadcast. An answer
// that comes after its broadcast gave up (at a later message wait of this
// thread) names an older round and is not counted.
struct BroadcastRound {
  ULONG_PTR round = 0;
  std::size_t pending = 0;
};
thread_local BroadcastRound broadcastRound;

VOID CALLBACK Answered(HWND, UINT, ULONG_PTR round, LRESULT) {
  if (round == broadcastRound.round && broadcastRound.pending > 0) --broadcastRound.pending;
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM windows) {
  reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
  return TRUE;
}

}  // namespace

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

WindowsOsClock::WindowsOsClock(LocalTimeSetter setLocalTime, SteadyNow now)
    : setLocalTime_(std::move(setLocalTime)), now_(std::move(now)) {}

SetClockResult WindowsOsClock::SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) {
  // Windows turns the local time into UTC with the daylight-saving offset in
  // force when it is called, not the one of the new time. The first call
  // carries the clock across a daylight-saving boundary, if the change crosses
  // one; the second then converts with the new time's own offset. Where no
  // boundary lies between, the second call sets the same instant again. Both
  // set the target as it stands at their own call.
  // Every refusal is Windows' one refusal: the user lacks the right to change it.
  if (!setLocalTime_(FieldsAsOf(fields, takenAt, now_())) ||
      !setLocalTime_(FieldsAsOf(fields, takenAt, now_()))) {
    return {SetClockOutcome::NotPermitted, {}};
  }
  return {SetClockOutcome::Set, {}};
}

// Not HWND_BROADCAST: that asks one window after the other, so that every slow
// window costs the rest its whole time-out. SendMessageCallback hands the
// message to each window's queue and returns; the answers come back as this
// thread waits for messages.
std::size_t TellTopLevelWindowsTimeChanged(std::chrono::milliseconds limit) {
  std::vector<HWND> windows;
  ::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  BroadcastRound& state = broadcastRound;
  ++state.round;
  state.pending = 0;
  std::size_t sent = 0;
  for (HWND window : windows) {
    // A window of this thread answers within the call, the callback with it.
    ++state.pending;
    if (::SendMessageCallbackW(window, WM_TIMECHANGE, 0, 0, Answered, state.round)) {
      ++sent;
    } else {
      --state.pending;
      ::SendNotifyMessageW(window, WM_TIMECHANGE, 0, 0);
    }
  }
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    const ULONGLONG now = ::GetTickCount64();
    if (state.pending == 0 || now >= deadline) break;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  const std::size_t answered = sent - state.pending;
  ++state.round;  // later answers belong to no round
  state.pending = 0;
  return answered;
}

void WindowsOsClock::BroadcastTimeChange() { TellTopLevelWindowsTimeChanged(); }

ElevatedStepOsClock::ElevatedStepOsClock(OwnerWindow owner, std::wstring program,
                                         std::chrono::milliseconds waitLimit)
    : owner_(owner ? std::move(owner) : OwnerWindow(ForegroundWindowOfThisProcess)),
      program_(program.empty() ? winsupport::ProgramPath() : std::move(program)),
      waitLimit_(waitLimit) {}

SetClockResult ElevatedStepOsClock::SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) {
  stepBroadcast_ = false;
  const std::wstring argument = ClockStepArgument(fields, CounterAt(takenAt));
  const std::wstring folder = SystemFolder();
  if (program_.empty()) return {SetClockOutcome::Failed, "找不到本程序的文件。"};

  // ShellExecuteEx may hand the start to the shell's COM objects.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = static_cast<HWND>(owner_());
  info.lpVerb = L"runas";
  info.lpFile = program_.c_str();
  info.lpParameters = argument.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_HIDE;
  const bool started = ::ShellExecuteExW(&info) != FALSE;
  const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  const winsupport::UniqueHandle process(info.hProcess);

  // The user said no at the UAC prompt, or it timed out.
  if (!started && error == ERROR_CANCELLED) return {SetClockOutcome::NotPermitted, {}};
  if (!started) return {SetClockOutcome::Failed, "设置时间的步骤未能启动：" + SystemMessage(error)};
  if (!process) return {SetClockOutcome::Failed, "设置时间的步骤未能启动。"};

  // The step ends by itself within seconds; an unelevated program cannot end
  // it. One still running may have changed the clock already, or may yet
  // within its own limit: only the user can tell.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(waitLimit_.count())) != WAIT_OBJECT_0) {
    return {SetClockOutcome::Unknown, std::string(ClockStepOverdueText)};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return {SetClockOutcome::Failed, "设置时间的步骤的结果无法读取：" + SystemMessage(::GetLastError())};
  }
  stepBroadcast_ = code == ClockStepSet || code == ClockStepRefused;
  return ResultOfStep(code);
}

void ElevatedStepOsClock::BroadcastTimeChange() {
  if (stepBroadcast_) return;
  TellTopLevelWindowsTimeChanged();
}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<ElevatedStepOsClock>(); }
