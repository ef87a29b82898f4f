// A message box for texts too long for the system's: the text in a read-only
// multi-line edit control that wraps at a readable width and scrolls above a
// height, in a box that fits the screen's work area. Same title, icon and one
// OK button (Enter and Esc close it) as MessageBoxW with MB_OK.
#pragma once

#include <windows.h>

#include <string>

// Whether MessageBoxW shows the text whole on any screen: short enough in
// characters and in lines.
bool FitsStandardBox(const std::wstring& text);

// Shows the box and returns when it is closed. owner: as MessageBoxW's (nullptr
// disables no window). flags: MB_ICON* and MB_SETFOREGROUND as MessageBoxW's.
void ShowLongTextBox(HWND owner, const std::wstring& text, const std::wstring& title, unsigned flags);

// The text as the edit control shows it: every line break CR LF, no NUL.
std::wstring EditControlText(const std::wstring& text);
