// UTF-8 inside the program, UTF-16 at the Windows "W" calls, the system's 8-bit
// code page at the "A" calls.
#pragma once

#include <string>
#include <string_view>

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
std::string AnsiFromUtf8(std::string_view text);
