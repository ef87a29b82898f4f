// Windows: the system code page is the ANSI code page (936, GBK, on a Simplified
// Chinese desktop); its bytes go through UTF-16 to UTF-8.
#include <string>

#include "timeservice/codepage.h"
#include "winsupport/text.h"

// Bytes Windows cannot convert at all are passed on as they came.
std::string SystemCodePageToUtf8(std::string_view bytes) {
  return winsupport::Utf8FromSystemCodePage(bytes).value_or(std::string(bytes));
}

std::string ServiceTimeLineToUtf8(std::string_view bytes) { return SystemCodePageToUtf8(bytes); }
