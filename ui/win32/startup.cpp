#include "ui/win32/startup.h"

#include <commctrl.h>
#include <objbase.h>

#include <utility>

#include "ui/endprocess.h"
#include "ui/win32/localesettings.h"
#include "ui/win32/mainwindow.h"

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

void PrepareProcess() {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsFromSystem32(classes);
  ReplaceDateTimeSettings(SettingsFromUserLocale());
}

void RunMainWindow(HINSTANCE instance, int showCommand, TFrmMainServices services) {
  TFrmMainWindow FrmMain(instance, std::move(services));
  switch (FrmMain.Create()) {
    case TFrmMainWindow::CreateResult::Created:
      break;
    case TFrmMainWindow::CreateResult::NoTimer:
      // The form loader's report for the tick component, in the last-chance box.
      ::MessageBoxW(nullptr, L"Error reading Timer.OnTimer: Not enough timers available.", L"Application Error",
                    MB_OK | MB_ICONERROR);
      EndProcess(1);
    case TFrmMainWindow::CreateResult::Failed:
      EndProcess(1);
  }
  FrmMain.Show(showCommand);
  // COM stays initialised: the worker may still be inside urlmon.
  EndProcess(FrmMain.Run());
}
