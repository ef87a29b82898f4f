// TimeSyncSmoke.exe: the program for the Windows smoke runs. Its differences
// from TimeSync.exe are what its root passes in: the time service on a fixed
// loopback port (SMOKE_SERVICE_URL), where the test starts timesync-server,
// and the Roughtime servers of TIMESYNC_ROUGHTIME when that is set (the
// test's peers), else the built-in ones.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "buildsettings.h"
#include "clock/clockstep_windows.h"
#include "clock/localclock.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/startup.h"

namespace {

std::string RoughtimeList() {
  const char* fromTest = std::getenv("TIMESYNC_ROUGHTIME");
  return fromTest ? fromTest : RoughtimeServers;
}

}  // namespace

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
  const auto roughtimeServers = roughtime::ParseServerList(RoughtimeList());
  RunMainWindow(instance, showCommand,
                TFrmMainServices{*osClock, *downloader, workerBoxes, std::filesystem::current_path(), SMOKE_SERVICE_URL,
                                 ProductPageUrl, roughtimeTransport.get(),
                                 roughtimeServers.value_or(std::vector<roughtime::ServerEntry>{}),
                                 !roughtimeServers.has_value()});
}
