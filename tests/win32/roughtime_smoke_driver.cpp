// Drives TimeSyncSmoke.exe under Wine with Roughtime servers configured (the
// test's Linux peers, TIMESYNC_ROUGHTIME), through its real window and boxes.
//   win32_roughtime_smoke_driver PROGRAM contradicted SECONDS
//     the service is SECONDS ahead of the signed time: the worker warns, and
//     确定 in 自动较准 refuses with the reason and starts no clock step
//   win32_roughtime_smoke_driver PROGRAM trusted
//     the service agrees with the signed time: no warning, and 确定 starts
//     the clock step as without Roughtime (under Wine: its success, or
//     Wine's refusal of a change of half a second or more)
// Exit 0 when every check holds.
#include <windows.h>

#include <cwchar>
#include <string>

#include "tests/win32/clockcapability.h"
#include "tests/win32/windowdriver.h"
#include "ui/win32/controlids.h"

namespace {

using windowdriver::BoxText;
using windowdriver::Check;
using windowdriver::Click;
using windowdriver::CloseBox;
using windowdriver::ExitAndCheckEnded;
using windowdriver::FindBox;
using windowdriver::Print;
using windowdriver::WaitFor;

constexpr const wchar_t* Checking = L"服务器时间正在核对中，请稍候再试。";
constexpr const wchar_t* Success = L"时间同步成功，感觉您的使用！";
constexpr const wchar_t* Refused = L"系统时间未能更改：更改系统时间需要管理员权限。";

// The number in "…相差 N 秒…", or -1.
long SecondsInReason(const std::wstring& text) {
  const std::size_t at = text.find(L"相差 ");
  if (at == std::wstring::npos) return -1;
  return std::wcstol(text.c_str() + at + 3, nullptr, 10);
}

// Whether the box text is the reason of a difference within a second of
// `seconds`, with the given ending.
bool IsDifferenceBox(const std::wstring& text, long seconds, const std::wstring& ending) {
  const long said = SecondsInReason(text);
  return text.rfind(L"服务器时间未能确认：与签名时间相差 ", 0) == 0 && said >= seconds - 1 && said <= seconds + 1 &&
         text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Clicks 确定 until the answer is not "still checking" (the worker judges
// after the download); the box it then shows, left open, or nullptr.
HWND ConfirmOnceJudged(HWND window, DWORD processId) {
  HWND box = nullptr;
  const bool judged = WaitFor(60, [&] {
    Click(window, IdBtnOk);
    box = nullptr;
    if (!WaitFor(10, [&] { return (box = FindBox(processId, window)) != nullptr; })) return false;
    if (BoxText(box) != Checking) return true;
    CloseBox(box);
    WaitFor(5, [&] { return !::IsWindow(box); });
    return false;
  });
  Check(judged, L"确定 answers once the worker has judged", box ? BoxText(box) : L"no box");
  return judged ? box : nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc >= 3 ? argv[2] : L"";
  if ((mode != L"contradicted" || argc < 4) && mode != L"trusted") {
    Print(L"usage: win32_roughtime_smoke_driver PROGRAM contradicted SECONDS | PROGRAM trusted\n");
    return 2;
  }
  const std::wstring program = argv[1];
  const long seconds = mode == L"contradicted" ? std::wcstol(argv[3], nullptr, 10) : 0;
  // The trusted run clicks 确定 in the real program.
  if (HoldsClockCapability()) {
    Print(L"FAILED: run inside tests/osclock/without-clock-capability\n");
    return 1;
  }
  const std::wstring folder = windowdriver::ScratchFolder(L"timesync-roughtime-smoke-");
  ::CreateDirectoryW(folder.c_str(), nullptr);

  PROCESS_INFORMATION pi{};
  if (!windowdriver::StartProgram(program, folder, pi)) return 1;
  HWND window = windowdriver::WaitForMainWindow(L"the window appears with its caption");
  if (!window) {
    ::TerminateProcess(pi.hProcess, 1);
    return 1;
  }

  if (mode == L"contradicted") {
    // The worker's warning: a box with no owner, the difference and its consequence.
    HWND warning = nullptr;
    Check(WaitFor(60, [&] { return (warning = FindBox(pi.dwProcessId, nullptr)) != nullptr; }),
          L"the worker warns that the service time is not confirmed");
    if (warning) {
      Check(IsDifferenceBox(BoxText(warning), seconds, L"。自动较准不会使用它，您可以改用手动设置。"),
            L"the warning names the difference", BoxText(warning));
      CloseBox(warning);
      Check(WaitFor(5, [&] { return !::IsWindow(warning); }), L"the warning closes");
    }
    // 确定 in 自动较准: refused with the reason, before any clock step (whose
    // answers under Wine are the success or the refusal of rights).
    HWND refusal = ConfirmOnceJudged(window, pi.dwProcessId);
    if (refusal) {
      Check(IsDifferenceBox(BoxText(refusal), seconds, L"。系统时间没有更改。"), L"确定 refuses with the reason",
            BoxText(refusal));
      CloseBox(refusal);
      Check(WaitFor(5, [&] { return ::IsWindowEnabled(window) != FALSE; }), L"the window is enabled again");
    }
  } else {
    // 确定 in 自动较准: the clock step runs as without Roughtime.
    HWND result = ConfirmOnceJudged(window, pi.dwProcessId);
    if (result) {
      const std::wstring text = BoxText(result);
      Check(text == Success || text == Refused, L"确定 starts the clock step, which answers", text);
      CloseBox(result);
      Check(WaitFor(5, [&] { return ::IsWindowEnabled(window) != FALSE; }), L"the window is enabled again");
    }
    Check(FindBox(pi.dwProcessId, nullptr) == nullptr, L"the worker showed no warning");
  }

  ExitAndCheckEnded(window, IdBtnExit, pi);
  ::RemoveDirectoryW(folder.c_str());
  return windowdriver::Summary();
}
