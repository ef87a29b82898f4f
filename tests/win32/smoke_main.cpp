// TimeSyncSmoke.exe: the program for the Windows smoke runs. Its differences
// from TimeSync.exe are what its root passes in: the time service on a fixed
// loopback port (SMOKE_SERVICE_URL), where the test starts timesync-server,
// and the Roughtime servers of TIMESYNC_ROUGHTIME when that is set (the
// test's peers), else the built-in ones; with TIMESYNC_SMOKE_PROMPT_MS, a
// stand-in for a UAC prompt that takes that long before the clock step starts.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buildsettings.h"
#include "clock/clockstep_windows.h"
#include "clock/localclock.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/startup.h"
#include "ui/win32/workerboxes.h"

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
  const bool dllSearchRestricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  if (IsClockStepCommandLine(::GetCommandLineW())) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted));
  }
  ::SetDllDirectoryW(L"");
  PrepareProcess();

  const std::unique_ptr<OsClock> osClock = SmokeOsClock();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  OwnerlessMessageBoxes workerBoxes;
  const std::unique_ptr<RoughtimeTransport> roughtimeTransport = MakeSystemRoughtimeTransport();
  const auto roughtimeServers = roughtime::ParseServerList(RoughtimeList());
  RunMainWindow(instance, showCommand,
                TFrmMainServices{*osClock, *downloader, workerBoxes, std::filesystem::current_path(), SMOKE_SERVICE_URL,
                                 ProductPageUrl, roughtimeTransport.get(),
                                 roughtimeServers.value_or(std::vector<roughtime::ServerEntry>{}),
                                 !roughtimeServers.has_value()});
}
