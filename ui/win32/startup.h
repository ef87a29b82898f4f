// The start-up that every build of the Windows program shares, around the
// parts its own wWinMain makes.
#pragma once

#include <windows.h>

#include "ui/UFrmMain.h"

// COM for this thread, the common controls from System32, the date-time
// settings of the user's locale. Runs after the DLL search is restricted.
void PrepareProcess();

// Creates the one window FrmMain over services, shows it and runs the message
// loop until it closes; then ends the process with the loop's code, leaving the
// fetch worker and everything wWinMain made as they are (EndProcess). A window
// that cannot be created ends it with code 1.
[[noreturn]] void RunMainWindow(HINSTANCE instance, int showCommand, TFrmMainServices services);
