// TimeSync.exe: start-up on Windows. The settings of the user's locale, the one
// window FrmMain, the message loop until it closes. Started by the window with
// the clock step's argument, the same file is the clock step instead
// (clock/clockstep_windows.h), the one part that runs elevated.
// Before anything else it restricts the DLL search to System32, and it imports
// at load time only the system's known DLLs (which the loader takes from
// System32 alone); any other library is loaded at run time from System32
// (comctl32 here, for the window only; urlmon in the downloader).
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "buildsettings.h"
#include "clock/clockstep_windows.h"
#include "ui/win32/localesettings.h"
#include "ui/win32/mainwindow.h"

#ifndef TIMESYNC_SERVICE_URL_OVERRIDE
#define TIMESYNC_SERVICE_URL_OVERRIDE TimeServiceUrl
#endif

namespace {

// InitCommonControlsEx from System32's comctl32 (the manifest's version 6 by
// the activation context). False when it cannot be loaded or fails.
bool InitCommonControlsFromSystem32(const INITCOMMONCONTROLSEX& classes) {
  // comctl32 loads msimg32 when it first draws; a loader that searched the
  // program's folder for it then (Wine's does) finds the copy loaded here.
  ::LoadLibraryExW(L"msimg32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE comctl32 = ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!comctl32) return false;
  using InitFunction = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  const auto init = reinterpret_cast<InitFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(comctl32, "InitCommonControlsEx")));
  return init && init(&classes);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  const bool dllSearchRestricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  if (IsClockStepCommandLine(::GetCommandLineW())) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted));
  }
  ::SetDllDirectoryW(L"");
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsFromSystem32(classes);
  ReplaceDateTimeSettings(SettingsFromUserLocale());

  MainWindow window(instance, MainWindowSettings{TIMESYNC_SERVICE_URL_OVERRIDE, ProductPageUrl, ContactReference});
  switch (window.Create()) {
    case MainWindow::CreateResult::Created:
      break;
    case MainWindow::CreateResult::NoTimer:
      // The form loader's report for the tick component, in the last-chance box.
      ::MessageBoxW(nullptr, L"Error reading Timer.OnTimer: Not enough timers available.", L"Application Error",
                    MB_OK | MB_ICONERROR);
      return 1;
    case MainWindow::CreateResult::Failed:
      return 1;
  }
  window.Show(showCommand);
  const int result = window.Run();
  ::CoUninitialize();
  return result;
}
