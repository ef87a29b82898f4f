// The window's text: UTF-8 inside the program, UTF-16 at the Windows "W"
// calls (winsupport/text.h). The window shows whatever it is given: a text
// that is not UTF-8 has each ill-formed sequence shown as U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
