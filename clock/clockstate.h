// The clock state shared by the window (tick, confirm) and the fetch worker.
// ServerTime is touched only under ClockStateLock, and only through the three
// helpers below, so that no caller holds the lock for longer than one access.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "clock/datetime.h"

extern std::mutex ClockStateLock;
extern TDateTime ServerTime;  // guarded by ClockStateLock

// The pattern of both clock labels, set by the window's create handler; read
// on the main thread only.
extern std::string TimeDisplayFormat;

TDateTime ReadServerTime();
void StoreServerTime(TDateTime value);

// Under the lock: calls next(ServerTime); if it returns a value, ServerTime is
// replaced by it and that value is returned; otherwise ServerTime stays and
// nothing is returned.
template <class Next>
std::optional<TDateTime> ReplaceServerTime(Next next) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  std::optional<TDateTime> replacement = next(ServerTime);
  if (replacement) ServerTime = *replacement;
  return replacement;
}
