/*
 * Reads the kernel NTP state; synchronized needs a successful call, no TIME_ERROR and STA_UNSYNC
 * clear.
 */
#include "clocksync.h"

#include <sys/timex.h>

ClockSync ReadKernelClockSync() {
  timex tx{};
  tx.modes = 0;  // read only
  int state = ntp_adjtime(&tx);
  ClockSync sync;
  sync.synchronized = state != -1 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
  sync.estimatedErrorUs = tx.esterror;
  sync.maximumErrorUs = tx.maxerror;
  return sync;
}
