// Waiting for a job that may take long (the clock step behind its UAC prompt)
// the way a modal box waits, but with a way out: the window takes no input
// meanwhile but at its way out and its frame, and looks busy; its timer and
// paint messages go on, so it keeps ticking.
#pragma once

#include <windows.h>

#include <functional>

// Runs job on a thread of its own while this thread dispatches its messages.
// Meanwhile every control of window (its direct children) but wayOut is
// disabled, so that it is drawn so, and the cursor over the window is the
// busy one (IDC_APPSTARTING: the window still answers); mouse and keyboard
// input to the window and its controls is dropped, but wayOut's and the
// frame's (the caption, ×, the system keys such as Alt+F4). Afterwards the
// controls disabled here are enabled again and the focus, when the window is
// active, goes back where it was. wayOut may be nullptr. An error that job
// raises is raised again here. WM_QUIT meanwhile is posted again afterwards,
// for the message loop.
void RunModally(HWND window, HWND wayOut, const std::function<void()>& job);
