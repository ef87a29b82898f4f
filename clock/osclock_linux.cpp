// The computer's clock on Linux. systemd-timedated sets it for us when asked over
// the system bus, with polkit deciding (and, for a desktop user, asking) whether
// the caller may; without timedated the kernel's clock is set directly, which
// only a process holding CAP_SYS_TIME may do.
#include "clock/osclock_linux.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "clock/localmoment.h"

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

// The error names timedated answers with, besides the bus's own.
constexpr const char* AutomaticTimeSyncEnabledError = "org.freedesktop.timedate1.AutomaticTimeSyncEnabled";
constexpr std::string_view PolkitErrorPrefix = "org.freedesktop.PolicyKit1.Error.";

std::string ErrnoText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);  // the GNU strerror_r returns the text
}

SetClockResult ResultOfError(const sd_bus_error& error) {
  const std::string_view name = error.name ? error.name : "";
  if (sd_bus_error_has_names(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                             SD_BUS_ERROR_ACCESS_DENIED) ||
      name.starts_with(PolkitErrorPrefix)) {
    return {SetClockOutcome::NotPermitted, {}};
  }
  if (name == AutomaticTimeSyncEnabledError) return {SetClockOutcome::AutomaticSyncOn, {}};
  return {SetClockOutcome::Failed, error.message && *error.message ? error.message : std::string(name)};
}

// timedated's answer to SetTime; empty when no timedated answers on that bus.
// The call waits while polkit asks the user; the window waits modally around
// it (TFormHost::WaitModally).
std::optional<SetClockResult> AskTimedatedToSetTime(const std::string& busAddress, std::int64_t usecUtc) {
  BusPtr bus = OpenBus(busAddress);
  if (!bus) return std::nullopt;

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, TimedatedName, TimedatedPath, TimedatedInterface,
                                         "SetTime");
  if (r < 0) return SetClockResult{SetClockOutcome::Failed, ErrnoText(-r)};
  MessagePtr call(raw);
  const int relative = 0;
  const int interactive = 1;
  if ((r = sd_bus_message_append(call.get(), "xbb", static_cast<std::int64_t>(usecUtc), relative,
                                 interactive)) < 0 ||
      (r = sd_bus_message_set_allow_interactive_authorization(call.get(), 1)) < 0) {
    return SetClockResult{SetClockOutcome::Failed, ErrnoText(-r)};
  }

  BusError error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), call.get(), SetTimeCallTimeoutUsec, &error.error, &reply);
  sd_bus_message_unref(reply);
  if (r >= 0) return SetClockResult{SetClockOutcome::Set, {}};
  if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return std::nullopt;
  }
  if (!sd_bus_error_is_set(&error.error)) return SetClockResult{SetClockOutcome::Failed, ErrnoText(-r)};
  return ResultOfError(error.error);
}

}  // namespace

SetClockResult SetRealtimeClock(std::int64_t usecUtc) {
  std::int64_t seconds = usecUtc / 1'000'000;
  std::int64_t usec = usecUtc % 1'000'000;
  if (usec < 0) {
    seconds -= 1;
    usec += 1'000'000;
  }
  timespec instant{};
  instant.tv_sec = static_cast<std::time_t>(seconds);
  instant.tv_nsec = static_cast<long>(usec * 1000);
  if (clock_settime(CLOCK_REALTIME, &instant) != 0) return {SetClockOutcome::Failed, ErrnoText(errno)};
  return {SetClockOutcome::Set, {}};
}

LinuxOsClock::LinuxOsClock(std::string busAddress, RealtimeSetter fallback)
    : busAddress_(std::move(busAddress)), fallback_(std::move(fallback)) {}

SetClockResult LinuxOsClock::SetLocalTime(const SystemTimeFields& fields) {
  const LocalMoment moment = LocalMomentOf(fields);
  switch (moment.kind) {
    case LocalMoment::Kind::Moment:
      break;
    case LocalMoment::Kind::Nonexistent:
      return {SetClockOutcome::NonexistentLocalTime, {}};
    case LocalMoment::Kind::NotADateTime:
      return {SetClockOutcome::Failed, ErrnoText(EINVAL)};
  }
  if (std::optional<SetClockResult> answer = AskTimedatedToSetTime(busAddress_, moment.usecUtc)) return *answer;
  if (!fallback_) return {SetClockOutcome::Failed, "systemd-timedated is not running"};
  return fallback_(moment.usecUtc);
}

// Nothing to send: the kernel itself tells the programs that watch for clock
// changes (timerfd with TFD_TIMER_CANCEL_ON_SET), and Linux desktops have no
// broadcast message for it.
void LinuxOsClock::BroadcastTimeChange() {}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<LinuxOsClock>(); }
