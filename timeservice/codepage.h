// The system's 8-bit code page, as far as the fetch worker needs it: turning the
// service's time and notice bytes into the program's UTF-8. One file per platform.
#pragma once

#include <string>
#include <string_view>

// Bytes in the system code page as UTF-8.
std::string SystemCodePageToUtf8(std::string_view bytes);

// Line 1's bytes, the service's time, as the time reader takes them. Windows:
// from the system code page, as the notice (the desktop's AM/PM words, which
// the reader compares, are UTF-8 inside); Linux: as sent, UTF-8.
std::string ServiceTimeLineToUtf8(std::string_view bytes);
