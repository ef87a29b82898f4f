// TimeSyncSmoke.exe: the program for the Windows smoke runs. Its one
// difference from TimeSync.exe is the address its root passes in: the time
// service on a fixed loopback port (SMOKE_SERVICE_URL), where the test starts
// timesync-server.
#include <windows.h>

#include <filesystem>
#include <memory>

#include "buildsettings.h"
#include "clock/clockstep_windows.h"
#include "clock/localclock.h"
#include "timeservice/downloader.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  const bool dllSearchRestricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  if (IsClockStepCommandLine(::GetCommandLineW())) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted));
  }
  ::SetDllDirectoryW(L"");
  PrepareProcess();

  const std::unique_ptr<OsClock> osClock = MakeSystemOsClock();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  OwnerlessMessageBoxes workerBoxes;
  RunMainWindow(instance, showCommand,
                TFrmMainServices{*osClock, *downloader, workerBoxes, std::filesystem::current_path(),
                                 SMOKE_SERVICE_URL, ProductPageUrl});
}
