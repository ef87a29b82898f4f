// Whether this Wine process could set the host's clock: CAP_SYS_TIME in its
// Linux bounding set, read from /proc through Wine's Z: drive. The tests that
// reach SetLocalTime run inside tests/osclock/without-clock-capability and
// refuse to run where it was not dropped.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

inline bool HoldsClockCapability() {
  constexpr int CapSysTime = 25;
  std::ifstream status("Z:\\proc\\self\\status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapBnd:", 0) == 0) {
      const std::uint64_t bounding = std::stoull(line.substr(7), nullptr, 16);
      return (bounding >> CapSysTime) & 1u;
    }
  }
  return true;  // unknown: assume the worst
}
