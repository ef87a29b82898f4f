// The window's wait for a long job (RunModally), under real Wine in a real
// window: the controls disabled and drawn so, the busy cursor, input dropped
// but at the way out and the frame, and everything as it was afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <vector>

#include "ui/win32/modalwait.h"

namespace {

enum : int { IdOk = 1, IdOff, IdExit, IdLabel };

// What the window saw, while the job ran and after.
struct Seen {
  bool waiting = false;
  HANDLE release = nullptr;
  int ticks = 0;
  std::vector<int> clicks;  // control ids of BN_CLICKED while waiting
  int keys = 0;             // WM_KEYDOWN at the window while waiting
  int closes = 0;           // SC_CLOSE while waiting
  HCURSOR cursorInWait = nullptr;
};
Seen seen;

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (!seen.waiting) return 0;
      if (++seen.ticks == 1) {
        // The cursor over the client area, as the system asks for it.
        ::SendMessageW(hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        seen.cursorInWait = ::GetCursor();
        // Input posted as the system posts it; a timer message comes only once
        // the queue holds none of it, so the next tick sees what it did.
        auto post = [](HWND to, UINT m, WPARAM w, LPARAM l) { ::PostMessageW(to, m, w, l); };
        HWND ok = ::GetDlgItem(hwnd, IdOk);
        HWND exit = ::GetDlgItem(hwnd, IdExit);
        post(ok, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        post(ok, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        post(ok, WM_KEYDOWN, VK_SPACE, 1);
        post(ok, WM_KEYUP, VK_SPACE, 0xC0000001);
        post(hwnd, WM_KEYDOWN, VK_RETURN, 1);
        post(exit, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        post(exit, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        post(hwnd, WM_SYSKEYDOWN, VK_F4, 0x20000001);  // Alt+F4
      } else if (seen.ticks == 3) {
        ::SetEvent(seen.release);
      }
      return 0;
    case WM_COMMAND:
      if (seen.waiting && HIWORD(wParam) == BN_CLICKED) seen.clicks.push_back(LOWORD(wParam));
      return 0;
    case WM_KEYDOWN:
      if (seen.waiting) ++seen.keys;
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        if (seen.waiting) ++seen.closes;
        return 0;
      }
      break;
    default: break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

class ModalWait : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    seen.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = Procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"ModalWaitTestWindow";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(0, wc.lpszClassName, L"wait", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    auto make = [&](const wchar_t* className, const wchar_t* text, DWORD style, int id, int top) {
      return ::CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 10, top, 80, 24, window_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), wc.hInstance, nullptr);
    };
    ok_ = make(L"BUTTON", L"确定", BS_PUSHBUTTON | WS_TABSTOP, IdOk, 10);
    off_ = make(L"BUTTON", L"off", BS_PUSHBUTTON | WS_DISABLED, IdOff, 40);
    exit_ = make(L"BUTTON", L"退出", BS_PUSHBUTTON | WS_TABSTOP, IdExit, 70);
    label_ = make(L"STATIC", L"label", SS_NOTIFY, IdLabel, 100);
    ::SetForegroundWindow(window_);
    ::SetFocus(ok_);
    ::SetTimer(window_, 1, 50, nullptr);
  }
  void TearDown() override {
    if (window_) ::DestroyWindow(window_);
    ::CloseHandle(seen.release);
  }

  HWND window_ = nullptr, ok_ = nullptr, off_ = nullptr, exit_ = nullptr, label_ = nullptr;
};

TEST_F(ModalWait, LooksBusyTakesOnlyTheWayOutAndTheFrameAndIsAsBeforeAfterwards) {
  struct State {
    HWND control;
    const char* name;
    bool enabledInWait;
    bool enabledAfter;
  };
  const State states[] = {
      {ok_, "确定", false, true},
      {off_, "a control disabled before", false, false},
      {exit_, "退出, the way out", true, true},
      {label_, "a label", false, true},
      {window_, "the window (its frame, ×)", true, true},
  };
  std::vector<bool> enabledInWait;
  HWND focusInWait = ::GetFocus();
  seen.waiting = true;
  RunModally(window_, exit_, [&] {
    // The job's thread sees the window as it stands during the wait.
    for (const State& s : states) enabledInWait.push_back(::IsWindowEnabled(s.control) != FALSE);
    ::WaitForSingleObject(seen.release, 60000);
  });
  seen.waiting = false;

  ASSERT_GE(seen.ticks, 3) << "the job ended before the window ticked: the 60 s bound";
  for (std::size_t i = 0; i < std::size(states); ++i) {
    EXPECT_EQ(enabledInWait[i], states[i].enabledInWait) << states[i].name << " while waiting";
    EXPECT_EQ(::IsWindowEnabled(states[i].control) != FALSE, states[i].enabledAfter) << states[i].name << " after";
  }
  EXPECT_EQ(seen.cursorInWait, ::LoadCursorW(nullptr, IDC_APPSTARTING)) << "the busy cursor over the window";
  EXPECT_EQ(seen.clicks, std::vector<int>{IdExit}) << "only the way out took the clicks";
  EXPECT_EQ(seen.keys, 0) << "a key to the window was dropped";
  EXPECT_EQ(seen.closes, 1) << "Alt+F4 reached the frame";

  ::SendMessageW(window_, WM_SETCURSOR, reinterpret_cast<WPARAM>(window_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_ARROW)) << "the window's own cursor again";
  if (focusInWait == ok_ && ::GetActiveWindow() == window_) {
    EXPECT_EQ(::GetFocus(), ok_) << "the focus back on the control that had it";
  }
}

// An error of the job comes out of the wait, and the window is as before.
TEST_F(ModalWait, AnErrorOfTheJobIsRaisedAfterTheWait) {
  EXPECT_THROW(RunModally(window_, exit_, [] { throw std::runtime_error("job"); }), std::runtime_error);
  EXPECT_TRUE(::IsWindowEnabled(ok_));
  EXPECT_FALSE(::IsWindowEnabled(off_));
}

}  // namespace
