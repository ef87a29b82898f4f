// What the drivers of the real window under Wine share (smoke_driver.cpp,
// dpi_driver.cpp): checks printed one a line as UTF-8 and counted, polling,
// the program started in a folder of its own and its main window found.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

namespace windowdriver {

inline int failures = 0;

// Prints as UTF-8, whatever the console's code page.
inline void Print(const std::wstring& line) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, bytes.data(), size, nullptr, nullptr);
  std::fputs(bytes.c_str(), stdout);
  std::fflush(stdout);
}

inline void Check(bool ok, const std::wstring& what, const std::wstring& detail = L"") {
  Print(std::wstring(ok ? L"ok: " : L"FAILED: ") + what + (detail.empty() ? L"" : L" - ") + detail + L"\n");
  if (!ok) ++failures;
}

// Polls until `ready` holds or `seconds` have passed.
inline bool WaitFor(double seconds, const std::function<bool()>& ready) {
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  while (::GetTickCount64() < end) {
    if (ready()) return true;
    ::Sleep(100);
  }
  return ready();
}

// A folder name of this driver's own under the temporary folder:
// "<temp>\<stem><process id>".
inline std::wstring ScratchFolder(const std::wstring& stem) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + stem + std::to_wstring(::GetCurrentProcessId());
}

// Starts PROGRAM, with no argument, in FOLDER; a failed start is a failed check.
inline bool StartProgram(const std::wstring& program, const std::wstring& folder, PROCESS_INFORMATION& started) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  started = PROCESS_INFORMATION{};
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &si, &started)) {
    Check(false, L"program starts", L"CreateProcessW error " + std::to_wstring(::GetLastError()));
    return false;
  }
  return true;
}

// The program's main window once it shows (within a minute: Wine's first
// window on a loaded machine), checked as `what`; nullptr if it never does.
inline HWND WaitForMainWindow(const std::wstring& what) {
  HWND window = nullptr;
  Check(WaitFor(60, [&] { return (window = ::FindWindowW(L"TFrmMain", L"岚舟时间较准器 v1.0")) != nullptr &&
                                 ::IsWindowVisible(window); }),
        what);
  return window;
}

// A control's place in its window's client area.
inline RECT ChildRect(HWND window, int id) {
  RECT r{};
  ::GetWindowRect(::GetDlgItem(window, id), &r);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Prints how many checks failed; the driver's exit status.
inline int Summary() {
  Print(std::to_wstring(failures) + L" check(s) failed\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace windowdriver
