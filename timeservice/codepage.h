// The system's 8-bit code page, as far as the fetch worker needs it: turning the
// service's notice bytes into the program's UTF-8. One file per platform.
#pragma once

#include <string>
#include <string_view>

// Bytes in the system code page as UTF-8.
std::string SystemCodePageToUtf8(std::string_view bytes);
