#include "timeservice/mythread.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "clock/clockstate.h"
#include "roughtime/trust.h"
#include "timeservice/answer.h"
#include "timeservice/roughtimecheck.h"
#include "timeservice/workfolder.h"

std::int32_t ServerOffset = 0;
std::string ServerNotice;

namespace {

constexpr const char* DownloadFailedText = "获取服务器时间失败，请检查网络是否正常。";
constexpr const char* UnreadableAnswerText = "服务器的应答无法识别，请稍后重试。";

class AnswerFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WholeNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ServiceTimeTrust TrustOf(const roughtime::Verdict& verdict) {
  using K = roughtime::Verdict::Kind;
  switch (verdict.kind) {
    case K::NotConfigured:
      return {ServiceTimeTrust::Kind::NotConfigured, 0};
    case K::Trusted:
      return {ServiceTimeTrust::Kind::Trusted, 0};
    case K::Contradicted:
      return {ServiceTimeTrust::Kind::Contradicted, verdict.difference};
    case K::NoAnswer:
      return {ServiceTimeTrust::Kind::NoAnswer, 0};
    case K::FailedChecks:
      break;
  }
  return {ServiceTimeTrust::Kind::FailedChecks, 0};
}

}  // namespace

bool RoughtimeConfigured(const FetchCollaborators& c) {
  return c.roughtimeListMalformed || !c.roughtimeServers.empty();
}

std::string UnconfirmedReason(const ServiceTimeTrust& trust) {
  switch (trust.kind) {
    case ServiceTimeTrust::Kind::Contradicted:
      return "与签名时间相差 " + std::to_string(trust.difference < 0 ? -trust.difference : trust.difference) + " 秒";
    case ServiceTimeTrust::Kind::NoAnswer:
      return "没有收到签名时间服务器的应答";
    case ServiceTimeTrust::Kind::FailedChecks:
      return "签名时间服务器的应答未通过校验";
    case ServiceTimeTrust::Kind::NotConfigured:
    case ServiceTimeTrust::Kind::Pending:
    case ServiceTimeTrust::Kind::Trusted:
      break;
  }
  return {};
}

TMyThread::TMyThread(FetchCollaborators collaborators) : c_(std::move(collaborators)) {}

void TMyThread::Execute() {
  const bool checked = RoughtimeConfigured(c_);
  // From here until the worker has judged, 确定 in 自动较准 waits for it.
  if (checked) StoreServiceTimeTrust({ServiceTimeTrust::Kind::Pending, 0});

  // The service time as stored and the local clock at that moment; the check
  // runs once, after the time is shown and before any notice.
  std::optional<double> serviceAhead;
  ServiceTimeTrust::Judged judged;
  bool trustJudged = false;
  auto judgeServiceTime = [&] {
    if (!checked || trustJudged || !serviceAhead) return;
    trustJudged = true;
    ServiceTimeTrust trust{ServiceTimeTrust::Kind::NoAnswer, 0};
    try {
      if (!c_.roughtimeListMalformed && c_.roughtime) {
        trust = TrustOf(roughtime::JudgeServiceTime(*serviceAhead, MeasureRoughtime(c_.roughtimeServers,
                                                                                     *c_.roughtime)));
      }
    } catch (...) {
      trust = {ServiceTimeTrust::Kind::NoAnswer, 0};
    }
    trust.judged = judged;
    StoreServiceTimeTrust(trust);
    if (trust.kind != ServiceTimeTrust::Kind::Trusted) {
      c_.boxes.ShowMessageBox("服务器时间未能确认：" + UnconfirmedReason(trust) + "。自动较准不会使用它，您可以改用手动设置。",
                              BoxTitle, MB_Warning);
    }
  };
  auto noteStored = [&](TDateTime stored) {
    if (stored == NotFetchedTime) {
      serviceAhead.reset();
      return;
    }
    serviceAhead = (stored - CurrentLocalTime()) * 86400.0;
    judged = {stored, std::chrono::steady_clock::now()};
  };

  try {
    // The folder is held for the whole body; a folder that is a link is not
    // held, and then nothing is downloaded: the download fails. The program's
    // private folder is held only while it is still the user's own.
    const bool privateFolder = IsPrivateWorkFolder(c_.tempFolder);
    const WorkFolder given(c_.tempFolder, privateFolder ? WorkFolder::Checks::Private : WorkFolder::Checks::Any);

    // 1. A file left at the name by an earlier run goes first (in the private
    // folder: one that a version before the run folders left at its top).
    given.RemoveStale(TempFileName);
    // And in the private folder, the run folders of runs that ended without
    // their cleanup (quit while a notice was up, or killed mid-download).
    if (privateFolder) given.RemoveEndedRuns();

    // Every instance of the program shares the private folder: each run works
    // in a folder of its own inside it, so that one never removes or takes
    // the name of another's answer file. It is new and empty (a stale file
    // cannot stand in it), and removed at the end of the body.
    std::optional<RunFolder> run;
    if (privateFolder && given.Held()) run.emplace(given);
    const WorkFolder& folder = run ? static_cast<const WorkFolder&>(*run) : given;

    // 2. Download into a file of our own; on failure one warning, and nothing
    // is stored. The file, if made, stays for the next run's first step, but
    // in a run's own folder, which no later run opens, it goes at once.
    AnswerFile file(folder, TempFileName);
    int result;
    try {
      result = folder.Held() ? c_.downloader.Download(c_.url, file) : DownloadFileNotCreated;
    } catch (...) {
      result = -1;
    }
    if (result != 0) {
      if (run && file.Created()) file.DeleteAndClose();
      c_.boxes.ShowMessageBox(DownloadFailedText, BoxTitle, MB_Warning);
      return;
    }

    // 3. Steps 4-8, guarded; step 9 cleans up after them either way.
    bool failed = false;
    // Set once the notice box of step 8 has been shown, so that a failure after
    // it (closing the file) does not show the same notice a second time.
    bool noticeShown = false;
    // Set once line 1 has given a time; an answer without one is none at all.
    bool timeRead = false;
    try {
      // 4. Open: the file the download made, read through its own handle, never
      // looked up again by its name.
      if (!file.Created()) throw AnswerFileError("the answer file cannot be opened");
      const std::string bytes = file.ReadBack();
      AnswerLineReader lines(bytes);

      // 5. Line 1: the service's time.
      if (!lines.AtEnd()) {
        const TDateTime stored = ReadServiceTime(ServiceTimeText(lines.ReadLine()), *CurrentDateTimeSettings());
        StoreServerTime(stored);
        noteStored(stored);
        // The service's own "not fetched" time would leave the window waiting too.
        timeRead = stored != NotFetchedTime;
      }
      // 6. Line 2: seconds added to whatever ServerTime holds by now.
      if (!lines.AtEnd()) {
        std::string line = lines.ReadLine();
        std::optional<std::int32_t> offset = ReadWholeNumber(line);
        if (!offset) throw WholeNumberError("'" + line + "' is not a valid integer value");
        ServerOffset = *offset;
        const std::optional<TDateTime> stored =
            ReplaceServerTime([](TDateTime t) { return std::optional<TDateTime>(AddSeconds(t, ServerOffset)); });
        if (stored) noteStored(*stored);
      }
      // 7. Line 3: the notice, bytes as sent.
      if (!lines.AtEnd()) ServerNotice = lines.ReadLine();

      // 7a. With Roughtime servers configured: the service time, already on
      // the window's label, checked against their signed time.
      judgeServiceTime();

      // 8. The notice box blocks until the user closes it; the file stays meanwhile.
      if (!ServerNotice.empty()) {
        noticeShown = true;
        c_.boxes.ShowMessageBox(NoticeText(ServerNotice), BoxTitle, MB_Information);
      }
    } catch (...) {
      failed = true;
    }

    // 9. Delete through the same handle, and close. A file that was never
    // made cannot be closed, and then nothing is deleted.
    if (!file.Created() || !file.DeleteAndClose()) failed = true;

    // 10. After a failure in steps 4-9 the only things there are to show are
    // the check of a time that was stored, and the notice, when one was read
    // and has not been shown yet. An answer that gave no time (empty, or a
    // line 1 that is not one) says so: the window would wait for it forever.
    if (failed) judgeServiceTime();
    if (failed && !ServerNotice.empty() && !noticeShown) {
      c_.boxes.ShowMessageBox(NoticeText(ServerNotice), BoxTitle, MB_Information);
    }
    if (!timeRead) c_.boxes.ShowMessageBox(UnreadableAnswerText, BoxTitle, MB_Warning);
  } catch (...) {
    // Nothing leaves the worker's body.
  }
}

void StartMyThread(FetchCollaborators collaborators, ErrorBoxService& errors) {
  try {
    std::thread worker([c = std::move(collaborators)]() mutable { TMyThread(std::move(c)).Execute(); });
    worker.detach();
  } catch (const std::system_error& e) {
    errors.ShowErrorBox("Thread creation error: " + e.code().message());
  }
}
