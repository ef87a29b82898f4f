/*
 * Gets the system's text for an error code from FormatMessageW, which allocates the buffer itself.
 * The text is copied, the buffer freed, and the trailing line end trimmed before the result
 * becomes UTF-8.
 */
#include "winsupport/systemmessage.h"

#include <windows.h>

#include "winsupport/text.h"

namespace winsupport {

std::string SystemMessageText(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A failed call leaves buffer null, which gives an empty text.
  std::wstring text(buffer ? buffer : L"", buffer ? length : 0);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Utf8FromWide(text);
}

}  // namespace winsupport
