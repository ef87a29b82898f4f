#include "ui/win32/modalwait.h"

#include <exception>
#include <thread>

void RunModally(HWND window, const std::function<void()>& job) {
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) {
    job();
    return;
  }
  // EnableWindow answers whether the window was disabled before.
  const bool disabled = window && !::EnableWindow(window, FALSE);
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    ::SetEvent(done);
  });

  bool quit = false;
  WPARAM quitCode = 0;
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
      // A disabled window takes no clicks; keys already on their way to one of
      // its controls (the focus stays there) are dropped too.
      const bool input = (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
                         (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST);
      if (input && window && (msg.hwnd == window || ::IsChild(window, msg.hwnd))) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  worker.join();
  ::CloseHandle(done);
  if (disabled && ::IsWindow(window)) ::EnableWindow(window, TRUE);
  if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
  if (failure) std::rethrow_exception(failure);
}
