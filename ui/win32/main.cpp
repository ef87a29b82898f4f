// TimeSync.exe: start-up on Windows, and the program's composition root: the
// real OS clock, the urlmon downloader, the worker's boxes, the built-in
// addresses.
// The program runs as administrator: before anything else it restricts the DLL
// search to System32, and it imports at load time only the system's known DLLs
// (which the loader takes from System32 alone); any other library is loaded at
// run time from System32 (comctl32 here, urlmon in the downloader).
#include <windows.h>

#include <filesystem>
#include <memory>

#include "buildsettings.h"
#include "clock/localclock.h"
#include "timeservice/downloader.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  PrepareProcess();

  const std::unique_ptr<OsClock> osClock = MakeSystemOsClock();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  OwnerlessMessageBoxes workerBoxes;
  RunMainWindow(instance, showCommand,
                TFrmMainServices{*osClock, *downloader, workerBoxes, std::filesystem::current_path(), TimeServiceUrl,
                                 ProductPageUrl});
}
