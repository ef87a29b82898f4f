// A stand-in for a browser: writes the path it was started from and its
// command line, UTF-8, to "<its own path>.started", and ends.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH * 2] = L"";
  ::GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  const std::wstring text = std::wstring(self) + L"\n" + ::GetCommandLineW();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
  const std::wstring report = std::wstring(self) + L".started";
  HANDLE file = ::CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}
