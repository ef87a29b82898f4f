// TimeSync.exe: start-up on Windows, and the program's composition root: the
// OS clock (which hands the change to the clock step), the urlmon downloader,
// the worker's boxes, the built-in addresses, the built-in Roughtime servers
// with the Winsock transport. Started by the window with the
// clock step's argument, the same file is the clock step instead
// (clock/clockstep_windows.h), the one part that runs elevated.
// Before anything else it restricts the DLL search to System32, and it imports
// at load time only the system's known DLLs (which the loader takes from
// System32 alone); any other library is loaded at run time from System32
// (comctl32 for the window only, urlmon in the downloader, bcrypt in the
// Roughtime transport).
#include <windows.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "buildsettings.h"
#include "clock/clockstep_windows.h"
#include "clock/localclock.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "timeservice/workfolder.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/startup.h"
#include "ui/win32/workerboxes.h"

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
  const std::unique_ptr<RoughtimeTransport> roughtimeTransport = MakeSystemRoughtimeTransport();
  const auto roughtimeServers = roughtime::ParseServerList(RoughtimeServers);
  RunMainWindow(instance, showCommand,
                // The worker's folder is the program's own, never the folder it was
                // started in; without one (refused, cannot be made) the download fails.
                TFrmMainServices{
                    *osClock, *downloader, workerBoxes, PrivateWorkFolder().value_or(std::filesystem::path()),
                    TimeServiceUrl, ProductPageUrl, roughtimeTransport.get(),
                    roughtimeServers.value_or(std::vector<roughtime::ServerEntry>{}), !roughtimeServers.has_value()});
}
