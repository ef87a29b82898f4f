#include "ui/win32/workerboxes.h"

#include <windows.h>

#include "ui/win32/noticebox.h"
#include "ui/win32/widetext.h"

void OwnerlessMessageBoxes::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  // No owner disables no window; the box still comes to the foreground, so it
  // takes the keyboard (Enter closes it). A text too long for the system's box
  // (a service's notice may be any length) scrolls in a box of our own.
  const std::wstring wide = WideFromUtf8(text);
  if (!FitsStandardBox(wide)) {
    ShowLongTextBox(nullptr, wide, WideFromUtf8(title), MB_SETFOREGROUND | flags);
    return;
  }
  ::MessageBoxW(nullptr, wide.c_str(), WideFromUtf8(title).c_str(), MB_OK | MB_SETFOREGROUND | flags);
}
