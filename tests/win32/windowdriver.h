// What the drivers of the real window under Wine share (smoke_driver.cpp,
// dpi_driver.cpp, roughtime_smoke_driver.cpp): checks printed one a line as
// UTF-8 and counted, polling, the program started in a folder of its own, its
// main window found, its "提示" boxes found, read and closed.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>

#include "winsupport/text.h"

namespace windowdriver {

inline int failures = 0;

// Prints as UTF-8, whatever the console's code page.
inline void Print(const std::wstring& line) {
  std::fputs(winsupport::Utf8FromWide(line).c_str(), stdout);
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

// A window's text, asked for with a bound (a hung window gives "").
inline std::wstring TextOf(HWND hwnd) {
  wchar_t buffer[512] = L"";
  ::SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, nullptr);
  return buffer;
}

// The open "提示" box of process processId with this owner (nullptr: a box
// with no owner, as the worker's are); nullptr when there is none.
inline HWND FindBox(DWORD processId, HWND owner) {
  struct Search {
    DWORD processId;
    HWND owner;
    HWND found;
  } search{processId, owner, nullptr};
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        wchar_t className[64] = L"";
        ::GetClassNameW(hwnd, className, 64);
        if (pid == s->processId && std::wcscmp(className, L"#32770") == 0 && ::IsWindowVisible(hwnd) &&
            TextOf(hwnd) == L"提示" && ::GetWindow(hwnd, GW_OWNER) == s->owner) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A message box's text, and its OK.
inline std::wstring BoxText(HWND box) { return TextOf(::GetDlgItem(box, 0xFFFF)); }
inline void CloseBox(HWND box) { ::PostMessageW(box, WM_COMMAND, IDOK, 0); }

// Clicks the window's button (or radio button) with this control id.
inline void Click(HWND window, int id) { ::PostMessageW(::GetDlgItem(window, id), BM_CLICK, 0, 0); }

// Clicks the window's exit button (`exitId`) and checks that the program ends
// with status 0 within 15 s; a program that does not is ended. The process's
// handles are closed either way.
inline void ExitAndCheckEnded(HWND window, int exitId, PROCESS_INFORMATION& started) {
  Click(window, exitId);
  const bool ended = ::WaitForSingleObject(started.hProcess, 15000) == WAIT_OBJECT_0;
  DWORD exitCode = 1;
  ::GetExitCodeProcess(started.hProcess, &exitCode);
  Check(ended && exitCode == 0, L"exit closes the window and ends the program", std::to_wstring(exitCode));
  if (!ended) ::TerminateProcess(started.hProcess, 1);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
}

// Prints how many checks failed; the driver's exit status.
inline int Summary() {
  Print(std::to_wstring(failures) + L" check(s) failed\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace windowdriver
