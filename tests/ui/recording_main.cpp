// timesync-recording: the program as a test build. Its only differences:
// - the OS clock records every "set local time" instead of setting anything:
//   one line per call appended to $TIMESYNC_RECORD_FILE
//   ("SetLocalTime <steady ns> <yyyy-mm-dd hh:nn:ss.zzz> dow=<n> real=<real ns>
//   utc=<us> taken=<steady ns>": the fields as handed over, which are the local
//   time as it stood at taken (the steady clock's reading when the value was
//   taken; the clock would be set to them plus the time since), utc being the
//   moment the fields name in the machine's zone, or "nonexistent" for a time
//   the zone skips, which it refuses as the program does); it refuses as an
//   administrator's refusal when TIMESYNC_RECORD_REFUSE=1; with
//   TIMESYNC_RECORD_DELAY_MS=N, a change first appends "SetLocalTimeBegins
//   <steady ns>" and takes N ms more (as a permission prompt would) before it
//   is recorded;
// - TIMESYNC_SERVICE_URL, when set, replaces the built-in service address, and
//   TIMESYNC_ROUGHTIME ("host:port=BASE64KEY;...") the built-in Roughtime servers;
// - every handled tick appends "<steady ns> <real ns> <TxtServerTime text>" to
//   $TIMESYNC_TICK_FILE;
// - SIGUSR1 clicks BtnOk (so that a benchmark can confirm at a moment of its
//   choosing), closing first the box that the last confirm left open.
// The real OS clock is not linked into this program. Without a writable
// $TIMESYNC_RECORD_FILE it does not start (exit 2).
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "buildsettings.h"
#include "clock/localmoment.h"
#include "roughtime/roughtime.h"
#include "tests/support/recordingclock.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "ui/qt/mainwindow.h"
#include "ui/qt/startup.h"
#include "ui/qt/workerboxes.h"

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

long long NanosecondsOf(auto clockNow) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clockNow.time_since_epoch()).count();
}

void AppendLine(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// What the recording clock answers a set with, once the set is in the record
// file (the shared recording clock keeps the calls in memory besides).
SetClockResult RecordTheSet(const SystemTimeFields& t, ClockMoment takenAt) {
  const int delayMs = std::atoi(EnvOr("TIMESYNC_RECORD_DELAY_MS", "0").c_str());
  if (delayMs > 0) {
    AppendLine(EnvOr("TIMESYNC_RECORD_FILE", ""),
               "SetLocalTimeBegins " + std::to_string(NanosecondsOf(std::chrono::steady_clock::now())));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  char fields[128];
  std::snprintf(fields, sizeof fields, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow=%u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  const LocalMoment moment = LocalMomentOf(t);
  const std::string utc = moment.kind == LocalMoment::Kind::Moment ? std::to_string(moment.usecUtc)
                          : moment.kind == LocalMoment::Kind::Nonexistent ? "nonexistent"
                                                                           : "invalid";
  AppendLine(EnvOr("TIMESYNC_RECORD_FILE", ""),
             "SetLocalTime " + std::to_string(NanosecondsOf(std::chrono::steady_clock::now())) + " " + fields +
                 " real=" + std::to_string(NanosecondsOf(std::chrono::system_clock::now())) + " utc=" + utc +
                 " taken=" + std::to_string(NanosecondsOf(takenAt)));
  if (moment.kind == LocalMoment::Kind::Nonexistent) return {SetClockOutcome::NonexistentLocalTime, {}};
  if (moment.kind == LocalMoment::Kind::NotADateTime) return {SetClockOutcome::Failed, "Invalid argument"};
  if (EnvOr("TIMESYNC_RECORD_REFUSE", "") == "1") return {SetClockOutcome::NotPermitted, {}};
  return {SetClockOutcome::Set, {}};
}

void RecordTheBroadcast() {
  AppendLine(EnvOr("TIMESYNC_RECORD_FILE", ""),
             "BroadcastTimeChange " + std::to_string(NanosecondsOf(std::chrono::steady_clock::now())));
}

int clickPipe[2] = {-1, -1};

void OnUsr1(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(clickPipe[1], &b, 1);
}

void PrepareWindow(TFrmMainWindow& window) {
  const std::string tickFile = EnvOr("TIMESYNC_TICK_FILE", "");
  window.afterTick = [&window, tickFile] {
    AppendLine(tickFile, std::to_string(NanosecondsOf(std::chrono::steady_clock::now())) + " " +
                             std::to_string(NanosecondsOf(std::chrono::system_clock::now())) + " " +
                             window.TxtServerTime->Text());
  };

  if (pipe2(clickPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(clickPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char b[16];
    while (read(clickPipe[0], b, sizeof b) > 0) {
    }
    // A box left open by the last confirm is closed first, as a user would.
    if (QMessageBox* box = window.OpenMainBox()) {
      box->accept();
      QTimer::singleShot(0, &window, [&window] { window.BtnOk->click(); });
    } else {
      window.BtnOk->click();
    }
  });
  struct sigaction action {};
  action.sa_handler = OnUsr1;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // Without its record the test build would report clock changes it never made.
  const std::string recordFile = EnvOr("TIMESYNC_RECORD_FILE", "");
  if (recordFile.empty()) {
    std::fputs("timesync-recording: TIMESYNC_RECORD_FILE is not set; it names the file that records the clock "
               "changes (this build never sets the clock)\n",
               stderr);
    return 2;
  }
  if (FILE* f = std::fopen(recordFile.c_str(), "a")) {
    std::fclose(f);
  } else {
    std::fprintf(stderr, "timesync-recording: cannot write the record file %s: %s\n", recordFile.c_str(),
                 std::strerror(errno));
    return 2;
  }

  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  SetUpApplication(app);

  RecordingClock osClock;
  osClock.respond = RecordTheSet;
  osClock.onBroadcast = RecordTheBroadcast;
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  TQtWorkerBoxes workerBoxes(&app);
  const std::unique_ptr<RoughtimeTransport> roughtimeTransport = MakeSystemRoughtimeTransport();
  const auto servers = roughtime::ParseServerList(EnvOr("TIMESYNC_ROUGHTIME", RoughtimeServers));
  TFrmMainWindow FrmMain(TFrmMainServices{osClock, *downloader, workerBoxes, std::filesystem::current_path(),
                                          EnvOr("TIMESYNC_SERVICE_URL", TimeServiceUrl), ProductPageUrl,
                                          roughtimeTransport.get(), servers.value_or(std::vector<roughtime::ServerEntry>{}),
                                          !servers.has_value()});
  PrepareWindow(FrmMain);
  workerBoxes.SetOwnerWindow(&FrmMain);
  RunMessageLoop(app, FrmMain);
}
