// A stand-in for a browser: writes the path it was started from, its command
// line and the program that started it, UTF-8, one a line, to
// "<its own path>.started", and ends.
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "winsupport/handles.h"
#include "winsupport/programpath.h"
#include "winsupport/text.h"

namespace {

// The file name of the process that started this one.
std::wstring ParentName() {
  const winsupport::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return L"?";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  std::wstring name = L"?";
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) name = entry.szExeFile;
  }
  return name;
}

}  // namespace

int wmain() {
  const std::wstring self = winsupport::ProgramPath();
  const std::string bytes = winsupport::Utf8FromWide(self + L"\n" + ::GetCommandLineW() + L"\n" + ParentName());
  const std::wstring report = self + L".started";
  const winsupport::UniqueHandle file(
      ::CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return 1;
  DWORD written = 0;
  ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return 0;
}
