// A stand-in for systemd-timedated on a private test bus. It owns
// org.freedesktop.timedate1, prints "ready" once it does, and answers SetTime as
// timedated does, recording instead of setting anything. Each call is printed,
// once it is answered and before the answer goes out, as
//   SetTime <usec> <relative> <interactive> <allow-interactive-authorization flag>
//           <received> <applied> <applied at>
// received: the realtime clock when the call came (µs since the epoch);
// applied: the clock it would have set (relative: usec added to the realtime
// clock at that moment; absolute: usec as sent), "-" when it set nothing;
// applied at: the realtime clock at that moment, "-" when it set nothing.
// Usage: fake_timedated <bus address> <answer> [<delay ms>]
// answer: accept, or the error timedated or polkit would send:
//   deny           org.freedesktop.DBus.Error.AccessDenied (polkit said no)
//   auth-required  org.freedesktop.DBus.Error.InteractiveAuthorizationRequired
//   cancelled      org.freedesktop.PolicyKit1.Error.Cancelled (the password dialog dismissed)
//   ntp            org.freedesktop.timedate1.AutomaticTimeSyncEnabled, at once, as
//                  timedated refuses before it asks polkit
//   failed         org.freedesktop.DBus.Error.Failed with a reason of its own
//   noreply        org.freedesktop.DBus.Error.NoReply (what the bus says of a call that timed out)
//   invalid        org.freedesktop.DBus.Error.InvalidArgs (a time timedated does not take)
//   unauthorized   org.freedesktop.PolicyKit1.Error.NotAuthorized
// delay: how long polkit takes to answer (as while it asks the user). As
// timedated does, the call is taken up again once polkit has answered, so a
// relative usec is added to the clock as it stands then.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace {

std::string mode;
long delayMs = 0;

// answer -> error name and message; "accept" is not in it.
const std::map<std::string, std::pair<const char*, const char*>> Errors = {
    {"deny", {SD_BUS_ERROR_ACCESS_DENIED, "Permission denied"}},
    {"auth-required", {SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, "Interactive authentication required."}},
    {"cancelled", {"org.freedesktop.PolicyKit1.Error.Cancelled", "Authentication dialog was dismissed by the user"}},
    {"ntp", {"org.freedesktop.timedate1.AutomaticTimeSyncEnabled", "Automatic time synchronization is enabled"}},
    {"failed", {SD_BUS_ERROR_FAILED, "Failed to set time: the RTC said <b>no</b>"}},
    {"noreply", {SD_BUS_ERROR_NO_REPLY, "Method call timed out"}},
    {"invalid", {SD_BUS_ERROR_INVALID_ARGS, "Invalid time"}},
    {"unauthorized", {"org.freedesktop.PolicyKit1.Error.NotAuthorized", "Not authorized"}},
};

std::int64_t RealtimeUsec() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

void PrintCall(std::int64_t usec, int relative, int interactive, int allow, std::int64_t received,
               const std::string& applied, const std::string& appliedAt) {
  std::printf("SetTime %" PRId64 " %d %d %d %" PRId64 " %s %s\n", usec, relative, interactive, allow, received,
              applied.c_str(), appliedAt.c_str());
  std::fflush(stdout);
}

int SetTime(sd_bus_message* m, void*, sd_bus_error* error) {
  const std::int64_t received = RealtimeUsec();
  std::int64_t usec = 0;
  int relative = 0;
  int interactive = 0;
  const int allow = sd_bus_message_get_allow_interactive_authorization(m);
  const int r = sd_bus_message_read(m, "xbb", &usec, &relative, &interactive);
  if (r < 0) return r;
  if (mode == "ntp") {
    PrintCall(usec, relative, interactive, allow, received, "-", "-");
    const auto& e = Errors.at(mode);
    return sd_bus_error_set(error, e.first, e.second);
  }
  if (!relative && usec <= 0) {
    PrintCall(usec, relative, interactive, allow, received, "-", "-");
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid absolute time");
  }
  if (relative && usec == 0) {  // timedated has nothing to do and asks nobody
    PrintCall(usec, relative, interactive, allow, received, "-", "-");
    return sd_bus_reply_method_return(m, "");
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (const auto e = Errors.find(mode); e != Errors.end()) {
    PrintCall(usec, relative, interactive, allow, received, "-", "-");
    return sd_bus_error_set(error, e->second.first, e->second.second);
  }
  const std::int64_t now = RealtimeUsec();
  std::int64_t applied = usec;
  if (relative && __builtin_add_overflow(now, usec, &applied)) {
    PrintCall(usec, relative, interactive, allow, received, "-", "-");
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Time value overflow");
  }
  PrintCall(usec, relative, interactive, allow, received, std::to_string(applied), std::to_string(now));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable TimedateVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetTime", "xbb", "", SetTime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int Fail(const char* what, int r) {
  std::fprintf(stderr, "fake_timedated: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: fake_timedated <bus address> <answer> [<delay ms>]\n");
    return 2;
  }
  mode = argv[2];
  if (mode != "accept" && Errors.find(mode) == Errors.end()) {
    std::fprintf(stderr, "fake_timedated: no such answer: %s\n", argv[2]);
    return 2;
  }
  if (argc == 4) delayMs = std::strtol(argv[3], nullptr, 10);
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return Fail("sd_bus_new", r);
  if ((r = sd_bus_set_address(bus, argv[1])) < 0) return Fail("sd_bus_set_address", r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return Fail("sd_bus_set_bus_client", r);
  if ((r = sd_bus_start(bus)) < 0) return Fail("sd_bus_start", r);
  r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/timedate1",
                               "org.freedesktop.timedate1", TimedateVtable, nullptr);
  if (r < 0) return Fail("sd_bus_add_object_vtable", r);
  if ((r = sd_bus_request_name(bus, "org.freedesktop.timedate1", 0)) < 0) {
    return Fail("sd_bus_request_name", r);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail("sd_bus_process", r);
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return Fail("sd_bus_wait", r);
  }
}
