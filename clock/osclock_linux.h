// The computer's clock on Linux: systemd-timedated over D-Bus, or the kernel's
// realtime clock where that service is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock/localclock.h"

// Moves CLOCK_REALTIME by deltaUsec from where it stands at this call (it
// needs CAP_SYS_TIME); a refusal comes with the kernel's reason.
SetClockResult SetRealtimeClock(std::int64_t deltaUsec);

// The steady clock and the realtime clock (microseconds since 1970-01-01 UTC),
// read one right after the other.
struct ClockReadings {
  ClockMoment steady;
  std::int64_t realtimeUsec = 0;
};
ClockReadings ReadClocks();

// The local fields are read in the machine's time zone (LocalMomentOf): a time
// the zone skips is refused before anyone is asked, a time it repeats is set to
// its earlier moment. The change goes out as a step from the clock's reading at
// the call (target + time since takenAt - realtime now), so that whoever makes
// it adds the step to the clock as it stands then: timedated once polkit has
// answered, the fallback at its own call.
class LinuxOsClock final : public OsClock {
 public:
  using RealtimeSetter = std::function<SetClockResult(std::int64_t deltaUsec)>;
  using ClockReader = std::function<ClockReadings()>;

  // busAddress: the D-Bus address timedated is asked on ("unix:path=..."); empty
  // for the system bus. fallback: moves the clock where no timedated answers on
  // that bus (none when empty). readClocks: the clocks the step is taken from
  // (tests pass fixed readings).
  explicit LinuxOsClock(std::string busAddress = {}, RealtimeSetter fallback = SetRealtimeClock,
                        ClockReader readClocks = ReadClocks);

  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) override;
  void BroadcastTimeChange() override;

 private:
  std::string busAddress_;
  RealtimeSetter fallback_;
  ClockReader readClocks_;
};
