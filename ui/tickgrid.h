// The one-second tick grid: ticks fall due every 1000 ms from the moment the
// window's controls are built. The toolkits arm a precise one-shot timer for the
// delay NextDelay returns and call it again from every tick, so no drift
// accumulates, at most one tick is pending, and a late tick queues no extras.
#pragma once

#include <chrono>
#include <cstdint>

class TickGrid {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TickGrid(Clock::time_point origin, std::chrono::milliseconds period = std::chrono::milliseconds(1000))
      : origin_(origin), period_(period) {}

  // The delay from now to the next tick due: the first grid point after now that
  // also lies after the one armed last (so a timer that fires a little early does
  // not bring a second tick right behind it).
  std::chrono::milliseconds NextDelay(Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_);
    std::int64_t index = elapsed.count() < 0 ? 1 : elapsed / period_ + 1;
    if (index <= armed_) index = armed_ + 1;
    armed_ = index;
    const auto due = origin_ + index * period_;
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
  }

 private:
  Clock::time_point origin_;
  std::chrono::milliseconds period_;
  std::int64_t armed_ = 0;
};
