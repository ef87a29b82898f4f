// The computer's clock on Linux: systemd-timedated over D-Bus, or the kernel's
// realtime clock where that service is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clock/localclock.h"

// Microseconds since 1970-01-01 UTC of the local fields, read in the machine's
// time zone (daylight saving time decided by the zone). Empty for fields that
// are no valid date and time, or that the zone cannot place.
std::optional<std::int64_t> UtcMicrosecondsOf(const SystemTimeFields& fields);

// Sets CLOCK_REALTIME; true when the kernel accepted it (it needs CAP_SYS_TIME).
bool SetRealtimeClock(std::int64_t usecUtc);

class LinuxOsClock final : public OsClock {
 public:
  using RealtimeSetter = std::function<bool(std::int64_t usecUtc)>;

  // busAddress: the D-Bus address timedated is asked on ("unix:path=..."); empty
  // for the system bus. fallback: sets the clock where no timedated answers on
  // that bus (none when empty).
  explicit LinuxOsClock(std::string busAddress = {}, RealtimeSetter fallback = SetRealtimeClock);

  bool SetLocalTime(const SystemTimeFields& fields) override;
  void BroadcastTimeChange() override;

 private:
  std::string busAddress_;
  RealtimeSetter fallback_;
};
