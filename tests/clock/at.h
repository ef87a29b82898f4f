// The value of a date and time of day, for writing test cases.
#pragma once

#include "clock/datetime.h"

inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return ComposeDateTime({y, mo, d}, {h, mi, s, ms});
}
