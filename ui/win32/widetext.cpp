/*
 * Thin wrappers handing the window's text to winsupport's conversions, replacing ill-formed UTF-8.
 */
#include "ui/win32/widetext.h"

#include "winsupport/text.h"

std::wstring WideFromUtf8(std::string_view text) { return winsupport::WideFromUtf8OrReplaced(text); }

std::string Utf8FromWide(std::wstring_view text) { return winsupport::Utf8FromWide(text); }
