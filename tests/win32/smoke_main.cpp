// TimeSyncSmoke.exe: the program for the Windows smoke runs, over the same
// start-up as TimeSync.exe (ui/win32/startup.h). Its differences are what its
// root passes in: the time service on a fixed loopback port
// (SMOKE_SERVICE_URL), where the test starts timesync-server; the Roughtime
// servers of TIMESYNC_ROUGHTIME when that is set (the test's peers), else the
// built-in ones; with TIMESYNC_SMOKE_PROMPT_MS, a stand-in for a UAC prompt
// that takes that long before the clock step starts; the folder it was
// started in as the worker's.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "buildsettings.h"
#include "clock/localclock.h"
#include "ui/win32/startup.h"

namespace {

std::string RoughtimeList() {
  const char* fromTest = std::getenv("TIMESYNC_ROUGHTIME");
  return fromTest ? fromTest : RoughtimeServers;
}

// The system's clock behind a prompt that takes delayMs: the wait the window
// shows while the user has not yet answered.
class SlowPromptOsClock final : public OsClock {
 public:
  SlowPromptOsClock(std::unique_ptr<OsClock> os, unsigned long delayMs) : os_(std::move(os)), delayMs_(delayMs) {}
  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment takenAt) override {
    ::Sleep(delayMs_);
    return os_->SetLocalTime(fields, takenAt);
  }
  void BroadcastTimeChange() override { os_->BroadcastTimeChange(); }

 private:
  std::unique_ptr<OsClock> os_;
  unsigned long delayMs_;
};

std::unique_ptr<OsClock> SmokeOsClock() {
  const char* prompt = std::getenv("TIMESYNC_SMOKE_PROMPT_MS");
  if (!prompt) return MakeSystemOsClock();
  return std::make_unique<SlowPromptOsClock>(MakeSystemOsClock(), std::strtoul(prompt, nullptr, 10));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  return RunProgram(instance, showCommand,
                    ProgramParts{SMOKE_SERVICE_URL, ProductPageUrl, RoughtimeList(), SmokeOsClock,
                                 [] { return std::filesystem::current_path(); }});
}
