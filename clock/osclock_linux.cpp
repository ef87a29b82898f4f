// The computer's clock on Linux. systemd-timedated sets it for us when asked over
// the system bus, with polkit deciding (and, for a desktop user, asking) whether
// the caller may; without timedated the kernel's clock is set directly, which
// only a process holding CAP_SYS_TIME may do.
#include "clock/osclock_linux.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

namespace {

constexpr const char* TimedatedName = "org.freedesktop.timedate1";
constexpr const char* TimedatedPath = "/org/freedesktop/timedate1";
constexpr const char* TimedatedInterface = "org.freedesktop.timedate1";

// polkit may put a password dialog before the user; give them time to answer it.
constexpr std::uint64_t SetTimeCallTimeoutUsec = 120'000'000;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
};

// The bus at address, or the system bus for an empty address; null when there is none.
BusPtr OpenBus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    return BusPtr(raw);
  }
  if (sd_bus_new(&raw) < 0) return nullptr;
  BusPtr bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0) {
    return nullptr;
  }
  return bus;
}

enum class TimedatedAnswer { Accepted, Refused, Absent };

TimedatedAnswer AskTimedatedToSetTime(const std::string& busAddress, std::int64_t usecUtc) {
  BusPtr bus = OpenBus(busAddress);
  if (!bus) return TimedatedAnswer::Absent;

  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, TimedatedName, TimedatedPath,
                                     TimedatedInterface, "SetTime") < 0) {
    return TimedatedAnswer::Refused;
  }
  MessagePtr call(raw);
  const int relative = 0;
  const int interactive = 1;
  if (sd_bus_message_append(call.get(), "xbb", static_cast<std::int64_t>(usecUtc), relative,
                            interactive) < 0 ||
      sd_bus_message_set_allow_interactive_authorization(call.get(), 1) < 0) {
    return TimedatedAnswer::Refused;
  }

  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus.get(), call.get(), SetTimeCallTimeoutUsec, &error.error, &reply);
  sd_bus_message_unref(reply);
  if (r >= 0) return TimedatedAnswer::Accepted;
  if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                             SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return TimedatedAnswer::Absent;
  }
  return TimedatedAnswer::Refused;
}

bool IsValidTimeRecord(const SystemTimeFields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.wYear}, month{f.wMonth}, day{f.wDay}};
  return f.wYear >= 1 && f.wYear <= 9999 && date.ok() && f.wHour < 24 && f.wMinute < 60 && f.wSecond < 60 &&
         f.wMilliseconds < 1000;
}

}  // namespace

std::optional<std::int64_t> UtcMicrosecondsOf(const SystemTimeFields& fields) {
  if (!IsValidTimeRecord(fields)) return std::nullopt;
  std::tm local{};
  local.tm_year = fields.wYear - 1900;
  local.tm_mon = fields.wMonth - 1;
  local.tm_mday = fields.wDay;
  local.tm_hour = fields.wHour;
  local.tm_min = fields.wMinute;
  local.tm_sec = fields.wSecond;
  local.tm_isdst = -1;
  local.tm_wday = -1;  // mktime fills it in on success; -1 is also a valid instant
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && local.tm_wday == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1'000'000 +
         static_cast<std::int64_t>(fields.wMilliseconds) * 1000;
}

bool SetRealtimeClock(std::int64_t usecUtc) {
  std::int64_t seconds = usecUtc / 1'000'000;
  std::int64_t usec = usecUtc % 1'000'000;
  if (usec < 0) {
    seconds -= 1;
    usec += 1'000'000;
  }
  timespec instant{};
  instant.tv_sec = static_cast<std::time_t>(seconds);
  instant.tv_nsec = static_cast<long>(usec * 1000);
  return clock_settime(CLOCK_REALTIME, &instant) == 0;
}

LinuxOsClock::LinuxOsClock(std::string busAddress, RealtimeSetter fallback)
    : busAddress_(std::move(busAddress)), fallback_(std::move(fallback)) {}

bool LinuxOsClock::SetLocalTime(const SystemTimeFields& fields) {
  const std::optional<std::int64_t> usecUtc = UtcMicrosecondsOf(fields);
  if (!usecUtc) return false;
  switch (AskTimedatedToSetTime(busAddress_, *usecUtc)) {
    case TimedatedAnswer::Accepted:
      return true;
    case TimedatedAnswer::Refused:
      return false;
    case TimedatedAnswer::Absent:
      return fallback_ && fallback_(*usecUtc);
  }
  return false;
}

// Nothing to send: the kernel itself tells the programs that watch for clock
// changes (timerfd with TFD_TIMER_CANCEL_ON_SET), and Linux desktops have no
// broadcast message for it.
void LinuxOsClock::BroadcastTimeChange() {}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<LinuxOsClock>(); }
