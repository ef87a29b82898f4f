// The host clock's synchronization state, as the kernel's NTP discipline keeps it.
#pragma once

#include <functional>

struct ClockSync {
  bool synchronized = false;
  long estimatedErrorUs = 0;  // the kernel's estimate; meaningful while synchronized
  long maximumErrorUs = 0;
};

// Reads the state without changing anything (ntp_adjtime with no modes set).
// TIME_ERROR or STA_UNSYNC means unsynchronized, as does a failed call.
ClockSync ReadKernelClockSync();

using ClockSyncReader = std::function<ClockSync()>;
