// The start-up of the Windows program, the same in every build of it: the
// shipped TimeSync.exe and the smoke build differ only in the parts their
// wWinMain passes in.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "clock/localclock.h"

// What a build of the program passes to its start-up. Only values and the
// makers of its collaborators: nothing is made before the start-up has
// restricted the DLL search, and nothing at all in the clock step.
struct ProgramParts {
  std::string serviceUrl;        // the time service's answer (TimeServiceUrl)
  std::string productUrl;        // the product page the banner opens (ProductPageUrl)
  std::string roughtimeServers;  // the Roughtime servers, as RoughtimeServers writes them
  // The OS clock of the window (the clock step, started elevated, has its own).
  std::function<std::unique_ptr<OsClock>()> makeOsClock;
  // The fetch worker's folder; an empty path where there is none (the download
  // then fails).
  std::function<std::filesystem::path()> workFolder;
};

// The whole of the program from its first line: restricts the DLL search to
// System32 before anything else; started with the clock step's argument, runs
// the clock step and returns its exit code; otherwise makes the window's
// collaborators from parts, runs the window FrmMain and ends the process with
// its code (a window that cannot be created ends it with code 1), never
// returning.
int RunProgram(HINSTANCE instance, int showCommand, const ProgramParts& parts);
