// The computer's clock on Linux. systemd-timedated sets it for us when asked over
// the system bus, with polkit deciding (and, for a desktop user, asking) whether
// the caller may; without timedated the kernel's clock is set directly, which
// only a process holding CAP_SYS_TIME may do.
//
// Both are handed a step, not an instant. timedated runs SetTime again once
// polkit has answered and adds a relative usec to the clock as it stands at
// that moment, while an absolute one would be set as sent: every second the
// user spends at the password prompt would be a second of error.
#include "clock/osclock_linux.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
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
constexpr const char* TimedOutError = "org.freedesktop.DBus.Error.TimedOut";
constexpr std::string_view PolkitErrorPrefix = "org.freedesktop.PolicyKit1.Error.";

std::string ErrnoText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);  // the GNU strerror_r returns the text
}

// A refusal by errno: the ones the user can act on told apart, the kernel's
// words kept as the detail.
SetClockResult ResultOfErrno(int errnum) {
  switch (errnum) {
    case EPERM:
    case EACCES:
      return {SetClockOutcome::NotPermitted, ErrnoText(errnum)};
    case EINVAL:
    case ERANGE:
    case EOVERFLOW:
      return {SetClockOutcome::InvalidTime, ErrnoText(errnum)};
    case ETIMEDOUT:
      return {SetClockOutcome::TimedOut, ErrnoText(errnum)};
    default:
      return {SetClockOutcome::SystemError, ErrnoText(errnum)};
  }
}

SetClockResult ResultOfError(const sd_bus_error& error) {
  const std::string_view name = error.name ? error.name : "";
  std::string words = error.message && *error.message ? error.message : std::string(name);
  if (sd_bus_error_has_names(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                             SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_AUTH_FAILED) ||
      name.starts_with(PolkitErrorPrefix)) {
    return {SetClockOutcome::NotPermitted, std::move(words)};
  }
  if (name == AutomaticTimeSyncEnabledError) return {SetClockOutcome::AutomaticSyncOn, std::move(words)};
  if (sd_bus_error_has_names(&error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT, TimedOutError)) {
    return {SetClockOutcome::TimedOut, std::move(words)};
  }
  if (sd_bus_error_has_names(&error, SD_BUS_ERROR_INVALID_ARGS)) {
    return {SetClockOutcome::InvalidTime, std::move(words)};
  }
  return {SetClockOutcome::SystemError, std::move(words)};
}

// timedated's answer to SetTime by deltaUsec; empty when no timedated answers on
// that bus. The call waits while polkit asks the user; the window waits
// modally around it (TFormHost::WaitModally).
std::optional<SetClockResult> AskTimedatedToMoveTime(const std::string& busAddress, std::int64_t deltaUsec) {
  BusPtr bus = OpenBus(busAddress);
  if (!bus) return std::nullopt;

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, TimedatedName, TimedatedPath, TimedatedInterface,
                                         "SetTime");
  if (r < 0) return ResultOfErrno(-r);
  MessagePtr call(raw);
  const int relative = 1;
  const int interactive = 1;
  if ((r = sd_bus_message_append(call.get(), "xbb", static_cast<std::int64_t>(deltaUsec), relative,
                                 interactive)) < 0 ||
      (r = sd_bus_message_set_allow_interactive_authorization(call.get(), 1)) < 0) {
    return ResultOfErrno(-r);
  }

  BusError error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), call.get(), SetTimeCallTimeoutUsec, &error.error, &reply);
  sd_bus_message_unref(reply);
  if (r >= 0) return SetClockResult{SetClockOutcome::Set, {}};
  if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return std::nullopt;
  }
  if (!sd_bus_error_is_set(&error.error)) return ResultOfErrno(-r);
  return ResultOfError(error.error);
}

}  // namespace

SetClockResult SetRealtimeClock(std::int64_t deltaUsec) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return ResultOfErrno(errno);
  std::int64_t seconds = deltaUsec / 1'000'000;
  std::int64_t nsec = deltaUsec % 1'000'000 * 1000 + now.tv_nsec;
  if (nsec < 0) {
    seconds -= 1;
    nsec += 1'000'000'000;
  } else if (nsec >= 1'000'000'000) {
    seconds += 1;
    nsec -= 1'000'000'000;
  }
  timespec instant{};
  if (__builtin_add_overflow(static_cast<std::int64_t>(now.tv_sec), seconds, &instant.tv_sec) || instant.tv_sec < 0) {
    return ResultOfErrno(EINVAL);
  }
  instant.tv_nsec = static_cast<long>(nsec);
  if (clock_settime(CLOCK_REALTIME, &instant) != 0) return ResultOfErrno(errno);
  return {SetClockOutcome::Set, {}};
}

ClockReadings ReadClocks() {
  ClockReadings readings;
  readings.steady = std::chrono::steady_clock::now();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  readings.realtimeUsec = static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  return readings;
}

LinuxOsClock::LinuxOsClock(std::string busAddress, RealtimeSetter fallback, ClockReader readClocks)
    : busAddress_(std::move(busAddress)), fallback_(std::move(fallback)), readClocks_(std::move(readClocks)) {}

SetClockResult LinuxOsClock::SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) {
  const LocalMoment moment = LocalMomentOf(fields);
  switch (moment.kind) {
    case LocalMoment::Kind::Moment:
      break;
    case LocalMoment::Kind::Nonexistent:
      return {SetClockOutcome::NonexistentLocalTime, {}};
    case LocalMoment::Kind::NotADateTime:
      return ResultOfErrno(EINVAL);
  }
  // The time since takenAt is added to the moment itself, not to the local
  // fields: a value taken just before a daylight-saving change lands after it.
  const ClockReadings now = readClocks_();
  std::chrono::steady_clock::rep sinceTicks = 0;
  if (now.steady > takenAt && __builtin_sub_overflow(now.steady.time_since_epoch().count(),
                                                     takenAt.time_since_epoch().count(), &sinceTicks)) {
    return ResultOfErrno(EINVAL);
  }
  const std::int64_t sinceTaken =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::duration{sinceTicks}).count();
  const std::int64_t deltaUsec = moment.usecUtc + sinceTaken - now.realtimeUsec;
  if (std::optional<SetClockResult> answer = AskTimedatedToMoveTime(busAddress_, deltaUsec)) return *answer;
  if (!fallback_) return {SetClockOutcome::ServiceMissing, "systemd-timedated is not running"};
  return fallback_(deltaUsec);
}

// Nothing to send: the kernel itself tells the programs that watch for clock
// changes (timerfd with TFD_TIMER_CANCEL_ON_SET), and Linux desktops have no
// broadcast message for it.
void LinuxOsClock::BroadcastTimeChange() {}

std::unique_ptr<OsClock> MakeSystemOsClock() { return std::make_unique<LinuxOsClock>(); }
