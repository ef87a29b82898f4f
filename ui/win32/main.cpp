// TimeSync.exe: start-up on Windows. The settings of the user's locale, the one
// window FrmMain, the message loop until it closes.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "buildsettings.h"
#include "ui/win32/localesettings.h"
#include "ui/win32/mainwindow.h"

#ifndef TIMESYNC_SERVICE_URL_OVERRIDE
#define TIMESYNC_SERVICE_URL_OVERRIDE TimeServiceUrl
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&classes);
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
