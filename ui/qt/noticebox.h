// The application's message box on Qt, made in one place for the main
// window's boxes and the fetch worker's: one OK button, the text as plain text
// (never markup), the icon of the box flags (0x10, 0x30, 0x40).
#pragma once

#include <QMessageBox>
#include <string>

// Name of the read-only field that holds a long text.
inline constexpr const char* LongTextFieldName = "timesync_longtext";

// A long text is shown whole in a read-only field of a size that fits any
// screen, wrapped (within words where it must) and scrolling beyond its
// height; a short one as the box's own text. The caller shows the box.
QMessageBox* NewMessageBox(const std::string& text, const std::string& title, unsigned flags, QWidget* parent);
