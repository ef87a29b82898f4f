// Waiting for a job that may take long (the clock step behind its UAC prompt)
// the way a modal box waits: the window takes no input meanwhile, but its
// timer and paint messages go on, so it keeps ticking.
#pragma once

#include <windows.h>

#include <functional>

// Runs job on a thread of its own while this thread dispatches its messages,
// with window disabled (when it was enabled) until job has returned. An error
// that job raises is raised again here. WM_QUIT meanwhile is posted again
// afterwards, for the message loop.
void RunModally(HWND window, const std::function<void()>& job);
