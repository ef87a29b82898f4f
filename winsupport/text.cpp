#include "winsupport/text.h"

#include <windows.h>

#include <climits>
#include <utility>

namespace winsupport {

namespace {

// The bytes in codePage as UTF-16, flags as MultiByteToWideChar takes them;
// none when Windows refuses them.
std::optional<std::wstring> WideFrom(UINT codePage, DWORD flags, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  if (bytes.size() > INT_MAX) return std::nullopt;
  const int inLength = static_cast<int>(bytes.size());
  const int size = ::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, wide.data(), size) != size) return std::nullopt;
  return wide;
}

// UTF-16 as bytes in codePage, flags as WideCharToMultiByte takes them; none
// when Windows refuses it.
std::optional<std::string> BytesFrom(UINT codePage, DWORD flags, std::wstring_view wide) {
  if (wide.empty()) return std::string();
  if (wide.size() > INT_MAX) return std::nullopt;
  const int inLength = static_cast<int>(wide.size());
  const int size = ::WideCharToMultiByte(codePage, flags, wide.data(), inLength, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(codePage, flags, wide.data(), inLength, bytes.data(), size, nullptr, nullptr) != size) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<std::wstring> WideFromUtf8(std::string_view utf8) {
  return WideFrom(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
}

std::wstring WideFromUtf8OrReplaced(std::string_view utf8) {
  if (auto wide = WideFromUtf8(utf8)) return *std::move(wide);
  return WideFrom(CP_UTF8, 0, utf8).value_or(std::wstring());
}

std::string Utf8FromWide(std::wstring_view wide) {
  return BytesFrom(CP_UTF8, 0, wide).value_or(std::string());
}

std::optional<std::string> Utf8FromSystemCodePage(std::string_view bytes) {
  const std::optional<std::wstring> wide = WideFrom(CP_ACP, 0, bytes);
  if (!wide) return std::nullopt;
  return BytesFrom(CP_UTF8, 0, *wide);
}

std::optional<std::string> SystemCodePageFromUtf8(std::string_view utf8) {
  const std::optional<std::wstring> wide = WideFromUtf8(utf8);
  if (!wide) return std::nullopt;
  // No best fit: a character the code page lacks becomes '?', never a
  // look-alike such as '"' for a fullwidth quote, which could change what a
  // command line or a path says.
  return BytesFrom(CP_ACP, WC_NO_BEST_FIT_CHARS, *wide);
}

}  // namespace winsupport
