// Drives TimeSyncSmoke.exe under Wine through 确定 while its clock step waits
// behind a slow stand-in prompt (TIMESYNC_SMOKE_PROMPT_MS): the window shows
// that it waits (its controls disabled, 退出 not), ticks on, drops a click on a
// mode button, and 退出, × and Alt+F4 each end the program at once without a
// box; a wait that ends gives the window back and the step's answer.
//   win32_wait_driver PROGRAM
// The service runs a minute ahead (--offset 60), so that a step that runs is
// refused by Wine and the box says so.
#include <windows.h>

#include <string>

#include "tests/win32/clockcapability.h"
#include "tests/win32/windowdriver.h"
#include "ui/win32/controlids.h"

namespace {

using windowdriver::BoxText;
using windowdriver::Check;
using windowdriver::CloseBox;
using windowdriver::FindBox;
using windowdriver::Print;
using windowdriver::TextOf;
using windowdriver::WaitFor;

// A real click: the button's own mouse messages, as the system posts them.
void MouseClick(HWND control) {
  ::PostMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
  ::PostMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
}

enum class Ending { ExitButton, CloseBox, AltF4, WaitEnds };

struct Case {
  const wchar_t* name;
  Ending ending;
  const wchar_t* promptMs;
};

void Run(const std::wstring& program, const Case& c) {
  Print(std::wstring(L"-- ") + c.name + L"\n");
  ::SetEnvironmentVariableW(L"TIMESYNC_SMOKE_PROMPT_MS", c.promptMs);
  const std::wstring folder = windowdriver::ScratchFolder(L"timesync-wait-");
  ::CreateDirectoryW(folder.c_str(), nullptr);
  PROCESS_INFORMATION pi{};
  if (!windowdriver::StartProgram(program, folder, pi)) return;
  HWND window = windowdriver::WaitForMainWindow(L"the window appears");
  auto item = [&](int id) { return ::GetDlgItem(window, id); };
  HWND server = window ? item(IdTxtServerTime) : nullptr;
  const bool shows = window && WaitFor(30, [&] { return TextOf(server).find(L"年") != std::wstring::npos; });
  Check(shows, L"the service time shows", window ? TextOf(server) : L"");
  if (!shows) {
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return;
  }

  windowdriver::Click(window, IdBtnOk);
  const bool waits = WaitFor(10, [&] { return !::IsWindowEnabled(item(IdBtnOk)); });
  Check(waits, L"确定 starts the wait");
  struct Look {
    int id;
    const wchar_t* name;
    bool enabled;
  } looks[] = {{IdRBtnAuto, L"自动较准", false},  {IdRBtnHand, L"手动设置", false},
               {IdBtnOk, L"确定", false},         {IdTxtServerTime, L"the service label", false},
               {IdImgLogo, L"the banner", false}, {IdBtnExit, L"退出", true}};
  for (const Look& look : looks) {
    Check((::IsWindowEnabled(item(look.id)) != FALSE) == look.enabled,
          std::wstring(look.name) + (look.enabled ? L" usable while waiting" : L" disabled while waiting"));
  }
  Check(::IsWindowEnabled(window) != FALSE, L"the window's frame usable while waiting");

  // A click on a mode button is dropped; two ticks later (a tick comes only
  // once the posted input is handled) it has changed nothing.
  MouseClick(item(IdRBtnHand));
  std::wstring shown = TextOf(server);
  int ticks = 0;
  WaitFor(10, [&] {
    const std::wstring now = TextOf(server);
    if (now != shown) {
      shown = now;
      ++ticks;
    }
    return ticks >= 2;
  });
  Check(ticks >= 2, L"the window ticks on while waiting");
  Check(::SendMessageW(item(IdRBtnHand), BM_GETCHECK, 0, 0) != BST_CHECKED, L"a click on 手动设置 is dropped");

  switch (c.ending) {
    case Ending::ExitButton: MouseClick(item(IdBtnExit)); break;
    case Ending::CloseBox:
      ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);  // what a click on × sends
      break;
    case Ending::AltF4: ::PostMessageW(window, WM_SYSKEYDOWN, VK_F4, 0x20000001); break;
    case Ending::WaitEnds: break;
  }
  if (c.ending != Ending::WaitEnds) {
    HWND box = nullptr;
    const bool ended = WaitFor(15, [&] {
      if (!box) box = FindBox(pi.dwProcessId, window);
      if (!box) box = FindBox(pi.dwProcessId, nullptr);
      return ::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    });
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    Check(ended && code == 0, L"the program ends at once, code 0", std::to_wstring(code));
    Check(box == nullptr, L"without a box", box ? BoxText(box) : L"");
  } else {
    HWND box = nullptr;
    Check(WaitFor(30, [&] { return (box = FindBox(pi.dwProcessId, window)) != nullptr; }),
          L"the step's answer once the wait ends");
    if (box) {
      Check(BoxText(box) == L"系统时间未能更改：更改系统时间需要管理员权限。", L"the refusal", BoxText(box));
      CloseBox(box);
    }
    Check(WaitFor(10, [&] { return ::IsWindowEnabled(item(IdBtnOk)) && ::IsWindowEnabled(item(IdRBtnHand)); }),
          L"the controls usable again");
    windowdriver::Click(window, IdBtnExit);
    const bool ended = ::WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0;
    Check(ended, L"退出 ends the program after the wait");
  }
  if (::WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    Print(L"usage: win32_wait_driver PROGRAM\n");
    return 2;
  }
  // A step that runs is asked for a real change, which Wine refuses.
  if (HoldsClockCapability()) {
    Print(L"FAILED: run inside tests/osclock/without-clock-capability\n");
    return 1;
  }
  const Case cases[] = {
      {L"退出 while the step waits", Ending::ExitButton, L"60000"},
      {L"× while the step waits", Ending::CloseBox, L"60000"},
      {L"Alt+F4 while the step waits", Ending::AltF4, L"60000"},
      {L"the wait ends", Ending::WaitEnds, L"8000"},
  };
  for (const Case& c : cases) Run(argv[1], c);
  return windowdriver::Summary();
}
