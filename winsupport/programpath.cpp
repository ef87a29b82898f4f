#include "winsupport/programpath.h"

#include <windows.h>

namespace winsupport {

std::wstring ProgramPath() {
  // GetModuleFileNameW fills the whole buffer (and cuts the path) when the
  // buffer is too small: then again with twice the room, up to the longest
  // path Windows has.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 65536) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace winsupport
