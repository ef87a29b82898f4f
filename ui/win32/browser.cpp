#include "ui/win32/browser.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <utility>

#include "winsupport/comref.h"

namespace {

using winsupport::ComRef;

// A BSTR that is freed with it.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : b_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// A drive-letter or UNC path to an existing file (not a folder).
bool IsFullPathOfAFile(const std::wstring& path) {
  const bool drive = path.size() > 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\';
  if (!drive && !unc) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring WithoutQuotes(std::wstring text) {
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
  return text;
}

// The default value of HKLM\...\App Paths\IEXPLORE.EXE, environment strings expanded.
std::wstring RegisteredInternetExplorer() {
  constexpr const wchar_t* Key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
  DWORD bytes = 0;
  constexpr DWORD Types = RRF_RT_REG_SZ;  // REG_EXPAND_SZ too, expanded
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, Key, nullptr, Types, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, Key, nullptr, Types, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(::wcsnlen(value.c_str(), value.size()));
  return WithoutQuotes(value);
}

// The program that opens http addresses for this user.
std::wstring DefaultHttpBrowser() {
  for (const ASSOCF flags : {ASSOCF_IS_PROTOCOL, ASSOCF_NONE}) {
    wchar_t path[MAX_PATH * 2] = L"";
    DWORD length = static_cast<DWORD>(std::size(path));
    if (SUCCEEDED(::AssocQueryStringW(flags, ASSOCSTR_EXECUTABLE, L"http", L"open", path, &length))) {
      return WithoutQuotes(path);
    }
  }
  return {};
}

// The desktop shell's IShellDispatch2: the Shell object of the desktop
// window's view, in Explorer's process (Raymond Chen's well-known route).
bool ShellExecuteThroughDesktop(const std::wstring& program, const std::wstring& arguments) {
  ComRef<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(&windows)))) {
    return false;
  }
  VARIANT location{};
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  VARIANT root{};
  long hwnd = 0;
  ComRef<IDispatch> desktop;
  if (windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &desktop) != S_OK ||
      !desktop.get()) {
    return false;
  }
  ComRef<IServiceProvider> services;
  ComRef<IShellBrowser> browser;
  ComRef<IShellView> view;
  ComRef<IDispatch> viewDispatch;
  ComRef<IShellFolderViewDual> folderView;
  ComRef<IDispatch> application;
  ComRef<IShellDispatch2> shell;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services))) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&browser))) ||
      FAILED(browser->QueryActiveShellView(&view)) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(&viewDispatch))) ||
      FAILED(viewDispatch->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(&folderView))) ||
      FAILED(folderView->get_Application(&application)) ||
      FAILED(application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(&shell)))) {
    return false;
  }
  const Bstr file(program);
  const Bstr args(arguments);
  const Bstr open(L"open");
  VARIANT argsValue{};
  argsValue.vt = VT_BSTR;
  argsValue.bstrVal = args.get();
  VARIANT folder{};
  VARIANT operation{};
  operation.vt = VT_BSTR;
  operation.bstrVal = open.get();
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  return SUCCEEDED(shell->ShellExecute(file.get(), argsValue, folder, operation, show));
}

// The user's own, unelevated token where this process runs elevated by the
// user's consent (a UAC split token: "Run as administrator"); nullptr where the
// process's token is the user's own already, or where Windows gives only a
// token that cannot start a process (then nothing is started: it fails closed).
HANDLE UnelevatedTokenOfThisUser(bool& elevated) {
  elevated = true;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  HANDLE linked = nullptr;
  if (::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size)) {
    elevated = type == TokenElevationTypeFull;
    TOKEN_LINKED_TOKEN link{};
    if (elevated && ::GetTokenInformation(token, TokenLinkedToken, &link, sizeof(link), &size)) {
      linked = link.LinkedToken;
    }
  }
  ::CloseHandle(token);
  return linked;
}

// Starts program from this process: as it is where its token is the user's
// own, with the user's unelevated token where it is elevated; never elevated.
bool StartFromThisProcess(const std::wstring& program, const std::wstring& arguments) {
  bool elevated = true;
  HANDLE unelevated = UnelevatedTokenOfThisUser(elevated);
  if (!elevated) {
    const auto started = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", program.c_str(), arguments.c_str(), nullptr, SW_SHOWNORMAL));
    return started > 32;
  }
  if (!unelevated) return false;
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const bool started = ::CreateProcessWithTokenW(unelevated, 0, program.c_str(), commandLine.data(), 0, nullptr,
                                                 nullptr, &si, &pi) != FALSE;
  ::CloseHandle(unelevated);
  if (started) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  return started;
}

}  // namespace

std::vector<std::wstring> BrowserPaths() {
  std::vector<std::wstring> paths;
  for (std::wstring path : {RegisteredInternetExplorer(), DefaultHttpBrowser()}) {
    if (IsFullPathOfAFile(path)) paths.push_back(std::move(path));
  }
  return paths;
}

bool StartUnelevated(const std::wstring& program, const std::wstring& arguments) {
  if (!IsFullPathOfAFile(program)) return false;
  if (ShellExecuteThroughDesktop(program, arguments)) return true;
  return StartFromThisProcess(program, arguments);
}

bool OpenInBrowser(const std::wstring& url) {
  // A quote would end the argument early; an address never holds one.
  if (url.find(L'"') != std::wstring::npos) return false;
  for (const auto& browser : BrowserPaths()) {
    if (StartUnelevated(browser, L"\"" + url + L"\"")) return true;
  }
  return false;
}
