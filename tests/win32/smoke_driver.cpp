// Drives TimeSync.exe in a real window under Wine: starts it in a scratch
// folder, finds its window by caption, reads its labels, clicks its buttons,
// reads and closes its message boxes. Exit 0 when every check holds.
//   win32_smoke_driver PROGRAM EXPECTED-NOTICE [FOLDER]
// FOLDER: the program's current folder (default: a new scratch folder).
#include <windows.h>

#include <cwchar>
#include <string>

#include "tests/win32/clockcapability.h"
#include "tests/win32/windowdriver.h"
#include "ui/win32/controlids.h"

namespace {

using windowdriver::BoxText;
using windowdriver::Check;
using windowdriver::ChildRect;
using windowdriver::Click;
using windowdriver::CloseBox;
using windowdriver::ExitAndCheckEnded;
using windowdriver::FindBox;
using windowdriver::Print;
using windowdriver::TextOf;
using windowdriver::WaitFor;

// Seconds since the epoch of "yyyy 年 mm 月 dd 日  hh 时 nn 分 ss 秒"; -1 when it does not read.
double SecondsOf(const std::wstring& text) {
  int y, mo, d, h, mi, s;
  if (std::swscanf(text.c_str(), L"%d 年 %d 月 %d 日  %d 时 %d 分 %d 秒", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME ft;
  ::SystemTimeToFileTime(&st, &ft);
  return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
}

std::wstring RectText(const RECT& r) {
  return std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " + std::to_wstring(r.right - r.left) +
         L"x" + std::to_wstring(r.bottom - r.top);
}

void CheckLayout(HWND window) {
  struct Expected {
    int id;
    const wchar_t* name;
    RECT rect;  // left, top, width, height
  } expected[] = {
      {IdBtnOk, L"BtnOk", {333, 273, 75, 25}},     {IdBtnExit, L"BtnExit", {333, 310, 75, 25}},
      {IdDtpDate, L"DtpDate", {71, 243, 96, 21}},  {IdDtpTime, L"DtpTime", {179, 243, 80, 21}},
      {IdRBtnAuto, L"RBtnAuto", {25, 182, 113, 17}}, {IdRBtnHand, L"RBtnHand", {25, 214, 113, 17}},
      {IdImgLogo, L"ImgLogo", {0, 0, 433, 90}},    {IdStaticText5, L"StaticText5", {25, 360, 4, 4}},
  };
  for (const auto& e : expected) {
    const RECT r = ChildRect(window, e.id);
    Check(r.left == e.rect.left && r.top == e.rect.top && r.right - r.left == e.rect.right &&
              r.bottom - r.top == e.rect.bottom,
          e.name, RectText(r));
  }
  // Labels size themselves to their text, from a fixed left edge.
  const RECT label = ChildRect(window, IdStaticText1);
  Check(label.left == 74 && label.top == 117 && label.bottom - label.top >= 15 && label.bottom - label.top <= 20,
        L"StaticText1 sized to its text", RectText(label));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    Print(L"usage: win32_smoke_driver PROGRAM EXPECTED-NOTICE [FOLDER]\n");
    return 2;
  }
  const std::wstring program = argv[1];
  const std::wstring notice = argv[2];
  // The run clicks 确定 in the real program.
  if (HoldsClockCapability()) {
    Print(L"FAILED: run inside tests/osclock/without-clock-capability\n");
    return 1;
  }

  const bool scratch = argc < 4;
  const std::wstring folder = scratch ? windowdriver::ScratchFolder(L"timesync-smoke-") : argv[3];
  if (scratch) ::CreateDirectoryW(folder.c_str(), nullptr);

  FILETIME wallBefore;
  ::GetSystemTimeAsFileTime(&wallBefore);
  const ULONGLONG ticksBefore = ::GetTickCount64();

  PROCESS_INFORMATION pi{};
  if (!windowdriver::StartProgram(program, folder, pi)) return 1;

  HWND window = windowdriver::WaitForMainWindow(L"the window appears with its caption");
  if (!window) {
    ::TerminateProcess(pi.hProcess, 1);
    return 1;
  }

  const LONG style = ::GetWindowLongW(window, GWL_STYLE);
  Check((style & WS_THICKFRAME) == 0 && (style & WS_MAXIMIZEBOX) == 0 && (style & WS_MINIMIZEBOX) != 0,
        L"fixed border, minimise only");
  RECT client;
  ::GetClientRect(window, &client);
  Check(client.right == 433 && client.bottom == 394, L"client area 433 x 394", RectText(client));
  CheckLayout(window);
  Check(!::IsWindowEnabled(::GetDlgItem(window, IdDtpDate)) && !::IsWindowEnabled(::GetDlgItem(window, IdDtpTime)),
        L"pickers disabled at start");

  // The worker's notice: a box with no owner; the window stays usable.
  HWND box = nullptr;
  Check(WaitFor(30, [&] { return (box = FindBox(pi.dwProcessId, nullptr)) != nullptr; }),
        L"the worker shows the service's notice");
  if (box) {
    Check(BoxText(box) == notice, L"notice text", BoxText(box));
    Check(::IsWindowEnabled(window) != FALSE, L"the window stays enabled under the worker's box");
    Check(WaitFor(5, [&] { return ::GetForegroundWindow() == box; }), L"the worker's box is in the foreground");
  }

  // The service time shows and advances, while the notice is still open.
  HWND server = ::GetDlgItem(window, IdTxtServerTime);
  HWND local = ::GetDlgItem(window, IdTxtLocalTime);
  const bool shows = WaitFor(10, [&] { return SecondsOf(TextOf(server)) > 0; });
  Check(shows, L"the service time shows", TextOf(server));
  // It advances with the clock: two whole seconds shown (polled; a loaded
  // machine may tick late), never more than the time taken plus the second
  // the display rounds away.
  const ULONGLONG firstAt = ::GetTickCount64();
  const double first = SecondsOf(TextOf(server));
  const double localFirst = SecondsOf(TextOf(local));
  WaitFor(15, [&] { return SecondsOf(TextOf(server)) - first >= 2; });
  const double later = SecondsOf(TextOf(server));
  const double taken = static_cast<double>(::GetTickCount64() - firstAt) / 1000;
  Check(later - first >= 2 && later - first <= taken + 1.5, L"the service time advances",
        std::to_wstring(later - first) + L" s in " + std::to_wstring(taken) + L" s");
  Check(first - localFirst >= 3598 && first - localFirst <= 3602, L"the service time carries the offset",
        std::to_wstring(first - localFirst) + L" s");
  if (box) {
    CloseBox(box);
    Check(WaitFor(5, [&] { return !::IsWindow(box); }), L"the notice box closes");
  }

  // Confirm in automatic mode: a whole hour apart warns first and sets nothing;
  // the second confirm asks for the change, which Wine refuses; our warning.
  Click(window, IdBtnOk);
  box = nullptr;
  Check(WaitFor(10, [&] { return (box = FindBox(pi.dwProcessId, window)) != nullptr; }),
        L"the first confirm warns of the whole hour");
  if (box) {
    Check(BoxText(box).rfind(L"服务器时间比本机时间快整整 1 小时。", 0) == 0, L"the whole-hour warning", BoxText(box));
    CloseBox(box);
    Check(WaitFor(5, [&] { return !::IsWindow(box) && ::IsWindowEnabled(window); }), L"the warning closes");
  }
  Click(window, IdBtnOk);
  box = nullptr;
  Check(WaitFor(10, [&] { return (box = FindBox(pi.dwProcessId, window)) != nullptr; }),
        L"confirm shows a box owned by the window");
  if (box) {
    Check(BoxText(box) == L"系统时间未能更改：更改系统时间需要管理员权限。", L"the refusal warning", BoxText(box));
    Check(!::IsWindowEnabled(window), L"the window is disabled under its own box");
    const double before = SecondsOf(TextOf(server));
    Check(WaitFor(10, [&] { return SecondsOf(TextOf(server)) - before >= 1; }), L"the tick runs on under the box");
    CloseBox(box);
    Check(WaitFor(5, [&] { return ::IsWindowEnabled(window) != FALSE; }), L"the window is enabled again");
  }

  // The keyboard: Tab goes through tab stops only (the disabled pickers never
  // take the focus); the arrows reach every enabled control, labels included.
  const DWORD thread = ::GetWindowThreadProcessId(window, nullptr);
  auto focus = [&] {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    ::GetGUIThreadInfo(thread, &info);
    return info.hwndFocus;
  };
  auto press = [&](UINT key) {
    HWND target = focus();
    ::PostMessageW(target, WM_KEYDOWN, key, 1);
    ::PostMessageW(target, WM_KEYUP, key, 0xC0000001);
  };
  struct KeyStep {
    UINT key;
    int focusId;
    const wchar_t* what;
  } steps[] = {{VK_TAB, IdBtnOk, L"Tab from RBtnAuto skips the disabled pickers"},
               {VK_TAB, IdBtnExit, L"Tab to BtnExit"},
               {VK_TAB, IdRBtnAuto, L"Tab wraps to the checked mode button"},
               {VK_UP, IdStaticText7, L"Up from RBtnAuto reaches the last label"},
               {VK_LEFT, IdStaticText4, L"Left goes back one label"},
               {VK_RIGHT, IdStaticText7, L"Right goes forward"},
               {VK_DOWN, IdRBtnAuto, L"Down wraps to RBtnAuto"}};
  // A click on the checked mode button gives it the focus and changes nothing.
  Click(window, IdRBtnAuto);
  Check(WaitFor(5, [&] { return focus() == ::GetDlgItem(window, IdRBtnAuto); }), L"RBtnAuto has the focus");
  Check(!::IsWindowEnabled(::GetDlgItem(window, IdDtpDate)), L"clicking the checked button changes nothing");
  for (const auto& step : steps) {
    press(step.key);
    HWND expected = ::GetDlgItem(window, step.focusId);
    const bool moved = WaitFor(3, [&] { return focus() == expected; });
    Check(moved, step.what, L"focus on control " + std::to_wstring(::GetDlgCtrlID(focus())));
  }

  // The arrows between the mode buttons select the one they reach, as in an
  // auto radio group: 手动设置 enables the pickers, 自动较准 disables them.
  auto checked = [&](int id) { return ::SendMessageW(::GetDlgItem(window, id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
  auto pickersEnabled = [&] {
    return ::IsWindowEnabled(::GetDlgItem(window, IdDtpDate)) && ::IsWindowEnabled(::GetDlgItem(window, IdDtpTime));
  };
  struct ModeStep {
    UINT key;
    int id;
    bool hand;
    const wchar_t* what;
  } modeSteps[] = {{VK_DOWN, IdRBtnHand, true, L"Down from 自动较准 selects 手动设置"},
                   {VK_UP, IdRBtnAuto, false, L"Up from 手动设置 selects 自动较准"},
                   {VK_RIGHT, IdRBtnHand, true, L"Right from 自动较准 selects 手动设置"},
                   {VK_LEFT, IdRBtnAuto, false, L"Left from 手动设置 selects 自动较准"}};
  for (const auto& step : modeSteps) {
    press(step.key);
    const bool selected = WaitFor(5, [&] {
      return focus() == ::GetDlgItem(window, step.id) && checked(step.id) &&
             checked(step.hand ? IdRBtnAuto : IdRBtnHand) == false && pickersEnabled() == step.hand;
    });
    Check(selected, step.what,
          L"focus on control " + std::to_wstring(::GetDlgCtrlID(focus())) + L", 手动设置 " +
              (checked(IdRBtnHand) ? L"checked" : L"not checked") + L", pickers " +
              (pickersEnabled() ? L"enabled" : L"disabled"));
  }

  // The mode buttons enable and disable both pickers.
  Click(window, IdRBtnHand);
  Check(WaitFor(5, [&] { return ::IsWindowEnabled(::GetDlgItem(window, IdDtpDate)) &&
                                ::IsWindowEnabled(::GetDlgItem(window, IdDtpTime)); }),
        L"manual mode enables the pickers");
  Click(window, IdRBtnAuto);
  Check(WaitFor(5, [&] { return !::IsWindowEnabled(::GetDlgItem(window, IdDtpDate)) &&
                                !::IsWindowEnabled(::GetDlgItem(window, IdDtpTime)); }),
        L"automatic mode disables them again");

  // The host clock did not move.
  FILETIME wallAfter;
  ::GetSystemTimeAsFileTime(&wallAfter);
  auto asSeconds = [](const FILETIME& ft) {
    return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
  };
  const double wallElapsed = asSeconds(wallAfter) - asSeconds(wallBefore);
  const double tickElapsed = static_cast<double>(::GetTickCount64() - ticksBefore) / 1000.0;
  Check(wallElapsed - tickElapsed < 2 && wallElapsed - tickElapsed > -2, L"the host clock did not move");

  // Exit closes the window and ends the program.
  ExitAndCheckEnded(window, IdBtnExit, pi);
  if (scratch) ::RemoveDirectoryW(folder.c_str());
  return windowdriver::Summary();
}
