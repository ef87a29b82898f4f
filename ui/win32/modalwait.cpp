#include "ui/win32/modalwait.h"

#include <exception>
#include <vector>

#include "ui/backgroundjob.h"

namespace {

bool IsInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
}

// The keys that the frame takes (Alt+F4, Alt+Space), sent to the window itself
// once its focused control is disabled.
bool IsSystemKey(UINT message) {
  return message == WM_SYSKEYDOWN || message == WM_SYSKEYUP || message == WM_SYSCHAR || message == WM_SYSDEADCHAR;
}

bool IsWithin(HWND outer, HWND hwnd) {
  return outer && hwnd && (hwnd == outer || ::IsChild(outer, hwnd));
}

// While it lives: the window's controls but wayOut disabled, its cursor the
// busy one; as it ends, both undone.
class BusyLook {
 public:
  BusyLook(HWND window, HWND wayOut) : window_(window) {
    if (!window_) return;
    focus_ = ::GetFocus();
    for (HWND child = ::GetWindow(window_, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
      // EnableWindow answers whether the control was disabled before.
      if (child != wayOut && !::EnableWindow(child, FALSE)) disabled_.push_back(child);
    }
    // The focus off a disabled control, onto the window, so that the frame's
    // keys reach it.
    if (IsWithin(window_, focus_) && focus_ != window_ && !IsWithin(wayOut, focus_)) ::SetFocus(window_);
    const HCURSOR busy = ::LoadCursorW(nullptr, IDC_APPSTARTING);
    cursor_ = reinterpret_cast<HCURSOR>(::SetClassLongPtrW(window_, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(busy)));
    if (UnderTheMouse()) ::SetCursor(busy);
  }
  ~BusyLook() {
    if (!window_ || !::IsWindow(window_)) return;
    ::SetClassLongPtrW(window_, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor_));
    if (UnderTheMouse()) ::SetCursor(cursor_);
    for (HWND child : disabled_) {
      if (::IsWindow(child)) ::EnableWindow(child, TRUE);
    }
    if (::GetActiveWindow() == window_ && IsWithin(window_, focus_) && ::IsWindowEnabled(focus_)) ::SetFocus(focus_);
  }
  BusyLook(const BusyLook&) = delete;
  BusyLook& operator=(const BusyLook&) = delete;

 private:
  bool UnderTheMouse() const {
    POINT at;
    return ::GetCursorPos(&at) && IsWithin(window_, ::WindowFromPoint(at));
  }

  HWND window_;
  HWND focus_ = nullptr;
  HCURSOR cursor_ = nullptr;
  std::vector<HWND> disabled_;
};

}  // namespace

void RunModally(HWND window, HWND wayOut, const std::function<void()>& job) {
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) {
    job();
    return;
  }
  std::exception_ptr failure;
  bool quit = false;
  WPARAM quitCode = 0;
  {
    const BusyLook busy(window, wayOut);
    BackgroundJob worker(job, [done] { ::SetEvent(done); });

    for (;;) {
      const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &done, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_FAILED) {
        ::WaitForSingleObject(done, INFINITE);
        break;
      }
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          quitCode = msg.wParam;
          continue;
        }
        // Input on its way to the window or a control is dropped, a key already
        // on its way to a disabled control too; the way out and the frame's
        // keys go through.
        const bool dropped = IsInput(msg.message) && IsWithin(window, msg.hwnd) && !IsWithin(wayOut, msg.hwnd) &&
                             !(msg.hwnd == window && IsSystemKey(msg.message));
        if (dropped) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    failure = worker.Join();
  }
  ::CloseHandle(done);
  if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
  if (failure) std::rethrow_exception(failure);
}
