// The message box icon for the application's box flags (0x10, 0x30, 0x40).
#pragma once

#include <QMessageBox>

#include "timeservice/messagebox.h"

inline QMessageBox::Icon IconOf(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_Error: return QMessageBox::Critical;
    case MB_Warning: return QMessageBox::Warning;
    case MB_Information: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}
