// The application's title (taskbar entry, caption of the error box): the program
// file's name without its folder, cut at its first ".", every character after
// the first in lower case.
#pragma once

#include <string>
#include <string_view>

inline std::string ApplicationTitleOf(std::string_view programPath) {
  const auto slash = programPath.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  std::string title(name);
  // The first character may be several UTF-8 bytes; only ASCII letters change case.
  std::size_t first = 0;
  if (!title.empty()) {
    first = 1;
    while (first < title.size() && (static_cast<unsigned char>(title[first]) & 0xC0) == 0x80) ++first;
  }
  for (std::size_t i = first; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}
