// Starts TimeSync.exe under Wine at the prefix's LogPixels and checks that the
// window is laid out for that DPI: the client area and the controls scaled, the
// banner's height unscaled, the labels sized to a font of that DPI. With a
// second DPI it then sends the window WM_DPICHANGED (as a move to a screen of
// that scale does) and checks the same for the new DPI.
//   win32_dpi_driver PROGRAM DPI [NEW-DPI]
// Exit 0 when every check holds. The program is ended by the driver.
#include <windows.h>

#include <string>

#include "tests/win32/clockcapability.h"
#include "tests/win32/windowdriver.h"
#include "ui/win32/controlids.h"
#include "ui/win32/dpilayout.h"

namespace {

using windowdriver::Check;
using windowdriver::Print;

LayoutRect ChildRect(HWND window, int id) {
  const RECT r = windowdriver::ChildRect(window, id);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::wstring Text(const LayoutRect& r) {
  return std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " + std::to_wstring(r.width) + L"x" +
         std::to_wstring(r.height);
}

// The window laid out for dpi: every fixed control where the layout scaled to
// dpi puts it, the banner as tall as its picture, the labels as tall as the
// font of dpi.
void CheckLayout(HWND window, int dpi, const std::wstring& when) {
  const std::wstring at = L" at " + std::to_wstring(dpi) + L" dpi (" + when + L")";
  RECT client{};
  ::GetClientRect(window, &client);
  const LayoutRect expectedClient = ScaleToDpi(LayoutRect{0, 0, 433, 394}, dpi);
  Check(client.right == expectedClient.width && client.bottom == expectedClient.height, L"client area" + at,
        std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom));
  const struct {
    int id;
    const wchar_t* name;
    LayoutRect design;
  } fixed[] = {
      {IdBtnOk, L"BtnOk", {333, 273, 75, 25}},       {IdBtnExit, L"BtnExit", {333, 310, 75, 25}},
      {IdDtpDate, L"DtpDate", {71, 243, 96, 21}},    {IdDtpTime, L"DtpTime", {179, 243, 80, 21}},
      {IdRBtnAuto, L"RBtnAuto", {25, 182, 113, 17}}, {IdRBtnHand, L"RBtnHand", {25, 214, 113, 17}},
  };
  for (const auto& f : fixed) {
    const LayoutRect r = ChildRect(window, f.id);
    Check(r == ScaleToDpi(f.design, dpi), f.name + at, Text(r) + L", laid out " + Text(ScaleToDpi(f.design, dpi)));
  }
  const LayoutRect banner = ChildRect(window, IdImgLogo);
  Check(banner == BannerRectAtDpi(433, 90, dpi), L"banner across the client width, its picture's height" + at,
        Text(banner));
  // A label's height is its font's line height + 4: between 1.2 and 1.8 times
  // the font's character height, which scales with dpi.
  const int character = -FontHeightAtDpi(11, dpi);
  for (int id : {IdStaticText1, IdStaticText7}) {
    const LayoutRect r = ChildRect(window, id);
    const LayoutRect design = id == IdStaticText1 ? LayoutRect{74, 117, 0, 0} : LayoutRect{25, 343, 0, 0};
    const LayoutRect place = ScaleToDpi(design, dpi);
    Check(r.left == place.left && r.top == place.top && r.height * 10 >= character * 12 &&
              r.height * 10 <= character * 18 + 40,
          L"label " + std::to_wstring(id) + L" placed and sized to the font" + at, Text(r));
  }
  const LayoutRect longest = ChildRect(window, IdStaticText7);
  Check(longest.left + longest.width <= expectedClient.width, L"the longest label inside the client area" + at,
        Text(longest));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    Print(L"usage: win32_dpi_driver PROGRAM DPI [NEW-DPI]\n");
    return 2;
  }
  if (HoldsClockCapability()) {
    Print(L"FAILED: run inside tests/osclock/without-clock-capability\n");
    return 1;
  }
  // Aware of the DPI itself, so that Wine gives it the window's own pixels.
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto setContext = reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (!setContext || !setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) ::SetProcessDPIAware();
  const std::wstring program = argv[1];
  const int dpi = std::stoi(argv[2]);
  const int newDpi = argc > 3 ? std::stoi(argv[3]) : 0;

  const std::wstring folder = windowdriver::ScratchFolder(L"timesync-dpi-");
  ::CreateDirectoryW(folder.c_str(), nullptr);

  PROCESS_INFORMATION pi{};
  if (!windowdriver::StartProgram(program, folder, pi)) return 1;
  HWND window = windowdriver::WaitForMainWindow(L"the window appears");
  if (window) {
    CheckLayout(window, dpi, L"start-up");
    if (newDpi) {
      RECT frame{};
      ::GetWindowRect(window, &frame);
      // The frame Windows suggests: the old one moved right by 40 px and scaled.
      RECT suggested{frame.left + 40, frame.top,
                     frame.left + 40 + MulDiv(frame.right - frame.left, newDpi, dpi),
                     frame.top + MulDiv(frame.bottom - frame.top, newDpi, dpi)};
      // The message's RECT is not carried from one process to another: it is
      // written into the program's memory, and its address sent.
      void* remote = ::VirtualAllocEx(pi.hProcess, nullptr, sizeof(suggested), MEM_COMMIT | MEM_RESERVE,
                                      PAGE_READWRITE);
      const bool written =
          remote && ::WriteProcessMemory(pi.hProcess, remote, &suggested, sizeof(suggested), nullptr);
      DWORD_PTR result = 0;
      const bool sent = written && ::SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(newDpi, newDpi),
                                                         reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                                         10000, &result) != 0;
      Check(sent, L"WM_DPICHANGED delivered");
      CheckLayout(window, newDpi, L"after WM_DPICHANGED");
      RECT moved{};
      ::GetWindowRect(window, &moved);
      Check(moved.left == suggested.left && moved.top == suggested.top, L"the window at the suggested place",
            std::to_wstring(moved.left) + L"," + std::to_wstring(moved.top) + L", suggested " +
                std::to_wstring(suggested.left) + L"," + std::to_wstring(suggested.top) + L" from " +
                std::to_wstring(frame.left) + L"," + std::to_wstring(frame.top) + L" " +
                std::to_wstring(frame.right - frame.left) + L"x" + std::to_wstring(frame.bottom - frame.top));
      Check(::IsWindow(window) && ::IsWindowVisible(window), L"the window still shows");
    }
  }
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::DeleteFileW((folder + L"\\temp.txt").c_str());
  ::RemoveDirectoryW(folder.c_str());
  return windowdriver::Summary();
}
