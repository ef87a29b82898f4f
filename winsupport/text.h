// UTF-8 inside the program, UTF-16 at the Windows "W" calls, the system's 8-bit
// code page (the ANSI code page: 936, GBK, on a Simplified Chinese desktop) at
// the edges that speak it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace winsupport {

// UTF-8 as UTF-16; none when the text is not well-formed UTF-8 (a stray or
// cut-off sequence, an overlong form, a surrogate's code, beyond U+10FFFF).
// The empty text is the empty text.
std::optional<std::wstring> WideFromUtf8(std::string_view utf8);

// WideFromUtf8, and where it refuses the text, each ill-formed sequence as
// U+FFFD, as Windows decodes it: for text that is shown whatever it holds.
std::wstring WideFromUtf8OrReplaced(std::string_view utf8);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

// Bytes in the system code page as UTF-8, decoded as Windows decodes that code
// page (a byte it has no character for becomes the character Windows gives
// it). None when Windows cannot convert them at all.
std::optional<std::string> Utf8FromSystemCodePage(std::string_view bytes);

// UTF-8 in the system code page, a character it lacks as its default
// character ('?'); none when the text is not well-formed UTF-8.
std::optional<std::string> SystemCodePageFromUtf8(std::string_view utf8);

}  // namespace winsupport
