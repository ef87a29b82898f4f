// The window's entry in the taskbar. Windows labels a window's own button with
// its caption; what a program may name apart from the caption is the group of
// its windows (the grouped button, its jump list, the pinned button), through
// the window's property store: an application ID, the command that starts the
// program again, and the display name and icon for that command.
#pragma once

#include <windows.h>

#include <string>

// Names the window's taskbar group with the application's title. Before the
// window is first shown. Does nothing where the system has no property store
// for windows (before Windows 7, Wine).
void SetTaskbarIdentity(HWND window, const std::wstring& applicationTitle);
// Removes those properties again, as the window closes.
void ClearTaskbarIdentity(HWND window);
