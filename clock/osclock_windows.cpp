// The computer's clock on Windows: in the clock step, SetLocalTime and then
// WM_TIMECHANGE to every top-level window; in the program the user runs, the
// clock step started elevated.
#include "clock/osclock_windows.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <utility>

#include "clock/clockstep_windows.h"

namespace {

std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
  return bytes;
}

// Windows' own words for an error code, without the line end.
std::string SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Utf8Of(text) + "（" + std::to_string(error) + "）";
}

std::wstring ThisProgramFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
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
    case ClockStepUnsafeStart:
      return {SetClockOutcome::Failed, "设置时间的步骤未能安全启动。"};
    default:
      break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return {SetClockOutcome::Failed, std::string("设置时间的步骤意外结束（代码 ") + hex + "）。"};
}

// A process's handle, closed with it.
struct ProcessHandle {
  HANDLE h = nullptr;
  ~ProcessHandle() {
    if (h) ::CloseHandle(h);
  }
};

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

// Sent with a short time-out per window rather than plain SendMessage: a window
// that has hung must not hold up the change.
void WindowsOsClock::BroadcastTimeChange() {
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored);
}

ElevatedStepOsClock::ElevatedStepOsClock(OwnerWindow owner, std::wstring program)
    : owner_(owner ? std::move(owner) : OwnerWindow(ForegroundWindowOfThisProcess)),
      program_(program.empty() ? ThisProgramFile() : std::move(program)) {}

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
  ProcessHandle process{info.hProcess};

  // The user said no at the UAC prompt, or it timed out.
  if (!started && error == ERROR_CANCELLED) return {SetClockOutcome::NotPermitted, {}};
  if (!started) return {SetClockOutcome::Failed, "设置时间的步骤未能启动：" + SystemMessage(error)};
  if (!process.h) return {SetClockOutcome::Failed, "设置时间的步骤未能启动。"};

  // The step ends by itself within seconds; an unelevated program cannot end it.
  const auto limit = static_cast<DWORD>(std::chrono::milliseconds(ClockStepWaitLimit).count());
  if (::WaitForSingleObject(process.h, limit) != WAIT_OBJECT_0) {
    return {SetClockOutcome::Failed, "设置时间的步骤没有按时结束。"};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    return {SetClockOutcome::Failed, "设置时间的步骤的结果无法读取：" + SystemMessage(::GetLastError())};
  }
  stepBroadcast_ = code == ClockStepSet || code == ClockStepRefused;
  return ResultOfStep(code);
}

void ElevatedStepOsClock::BroadcastTimeChange() {
  if (stepBroadcast_) return;
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored);
}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<ElevatedStepOsClock>(); }
