// Windows: the system code page is the ANSI code page (936, GBK, on a Simplified
// Chinese desktop); its bytes go through UTF-16 to UTF-8.
#include <windows.h>

#include <climits>
#include <string>

#include "timeservice/codepage.h"

std::string SystemCodePageToUtf8(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return std::string(bytes);
  const int inLength = static_cast<int>(bytes.size());
  int wideLength = MultiByteToWideChar(CP_ACP, 0, bytes.data(), inLength, nullptr, 0);
  if (wideLength <= 0) return std::string(bytes);
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), inLength, wide.data(), wideLength);
  int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (utf8Length <= 0) return std::string(bytes);
  std::string utf8(static_cast<std::size_t>(utf8Length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, utf8.data(), utf8Length, nullptr, nullptr);
  return utf8;
}

std::string ServiceTimeLineToUtf8(std::string_view bytes) { return SystemCodePageToUtf8(bytes); }
