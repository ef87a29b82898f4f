// The computer's clock on Linux: systemd-timedated over D-Bus, or the kernel's
// realtime clock where that service is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock/localclock.h"

// Sets CLOCK_REALTIME (it needs CAP_SYS_TIME); a refusal comes with the
// kernel's reason.
SetClockResult SetRealtimeClock(std::int64_t usecUtc);

// The local fields are read in the machine's time zone (LocalMomentOf): a time
// the zone skips is refused before anyone is asked, a time it repeats is set to
// its earlier moment.
class LinuxOsClock final : public OsClock {
 public:
  using RealtimeSetter = std::function<SetClockResult(std::int64_t usecUtc)>;

  // busAddress: the D-Bus address timedated is asked on ("unix:path=..."); empty
  // for the system bus. fallback: sets the clock where no timedated answers on
  // that bus (none when empty).
  explicit LinuxOsClock(std::string busAddress = {}, RealtimeSetter fallback = SetRealtimeClock);

  SetClockResult SetLocalTime(const SystemTimeFields& fields) override;
  void BroadcastTimeChange() override;

 private:
  std::string busAddress_;
  RealtimeSetter fallback_;
};
