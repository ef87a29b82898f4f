// TimeSync.exe: the program's composition root on Windows. It passes the
// start-up (ui/win32/startup.h) the built-in addresses and Roughtime servers,
// the OS clock that hands the change to the clock step, and the program's own
// working folder; the start-up makes the urlmon downloader, the worker's boxes
// and the Winsock Roughtime transport. Started by the window with the clock
// step's argument, the same file is the clock step instead
// (clock/clockstep_windows.h), the one part that runs elevated.
// Before anything else the start-up restricts the DLL search to System32, and
// the program imports at load time only the system's known DLLs (which the
// loader takes from System32 alone); any other library is loaded at run time
// from System32 (comctl32 for the window only, urlmon in the downloader,
// bcrypt in the Roughtime transport).
#include <windows.h>

#include <filesystem>

#include "buildsettings.h"
#include "timeservice/workfolder.h"
#include "ui/win32/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  return RunProgram(instance, showCommand,
                    ProgramParts{TimeServiceUrl, ProductPageUrl, RoughtimeServers, MakeSystemOsClock,
                                 // The worker's folder is the program's own, never the folder it was
                                 // started in; without one (refused, cannot be made) the download fails.
                                 [] { return PrivateWorkFolder().value_or(std::filesystem::path()); }});
}
