// A stand-in for systemd-timedated on a private test bus. It owns
// org.freedesktop.timedate1, prints "ready" once it does, and answers SetTime,
// printing each call as
//   SetTime <usec_utc> <relative> <interactive> <allow-interactive-authorization flag>
// Usage: fake_timedated <bus address> accept|deny|auth-required
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string mode;

int SetTime(sd_bus_message* m, void*, sd_bus_error* error) {
  std::int64_t usec = 0;
  int relative = 0;
  int interactive = 0;
  const int r = sd_bus_message_read(m, "xbb", &usec, &relative, &interactive);
  if (r < 0) return r;
  std::printf("SetTime %" PRId64 " %d %d %d\n", usec, relative, interactive,
              sd_bus_message_get_allow_interactive_authorization(m));
  std::fflush(stdout);
  if (mode == "deny") {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
  }
  if (mode == "auth-required") {
    return sd_bus_error_set(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                            "Interactive authentication required.");
  }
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_timedated <bus address> accept|deny|auth-required\n");
    return 2;
  }
  mode = argv[2];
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
