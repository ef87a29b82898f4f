// The computer's current local time as Windows keeps it: the local time that
// SetLocalTime sets, whatever time zone the C runtime takes from TZ.
#include <windows.h>

#include "clock/datetime.h"

TDateTime CurrentLocalTime() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return ComposeDateTime({now.wYear, now.wMonth, now.wDay},
                         {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds});
}
