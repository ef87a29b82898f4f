// The end of a program once its message loop is over.
#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the process at once with code, without running static destructors or
// the objects of main: nothing waits for the fetch worker, which may still be
// downloading or showing its box, and whatever it uses must outlive it.
// Buffered output goes out first.
[[noreturn]] inline void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
