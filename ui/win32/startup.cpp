#include "ui/win32/startup.h"

#include <commctrl.h>
#include <objbase.h>

#include <utility>
#include <vector>

#include "clock/clockstep_windows.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "ui/endprocess.h"
#include "ui/win32/localesettings.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/workerboxes.h"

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

// COM for this thread, the common controls from System32, the date-time
// settings of the user's locale. Runs after the DLL search is restricted.
void PrepareProcess() {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsFromSystem32(classes);
  ReplaceDateTimeSettings(SettingsFromUserLocale());
}

// Creates the one window FrmMain over services, shows it and runs the message
// loop until it closes; then ends the process with the loop's code, leaving the
// fetch worker and everything RunProgram made as they are (EndProcess). A
// window that cannot be created ends it with code 1.
[[noreturn]] void RunMainWindow(HINSTANCE instance, int showCommand, TFrmMainServices services) {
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

}  // namespace

int RunProgram(HINSTANCE instance, int showCommand, const ProgramParts& parts) {
  // First of all, before any library is loaded: from here on no DLL comes from
  // the program's folder or the current one (planted there, it would run with
  // the clock step's privilege).
  const bool dllSearchRestricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  if (IsClockStepCommandLine(::GetCommandLineW())) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted));
  }
  ::SetDllDirectoryW(L"");
  PrepareProcess();

  const std::unique_ptr<OsClock> osClock = parts.makeOsClock();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  OwnerlessMessageBoxes workerBoxes;
  const std::unique_ptr<RoughtimeTransport> roughtimeTransport = MakeSystemRoughtimeTransport();
  const auto roughtimeServers = roughtime::ParseServerList(parts.roughtimeServers);
  RunMainWindow(instance, showCommand,
                TFrmMainServices{*osClock, *downloader, workerBoxes, parts.workFolder(), parts.serviceUrl,
                                 parts.productUrl, roughtimeTransport.get(),
                                 roughtimeServers.value_or(std::vector<roughtime::ServerEntry>{}),
                                 !roughtimeServers.has_value()});
}
