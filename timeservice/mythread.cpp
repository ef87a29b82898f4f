#include "timeservice/mythread.h"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "clock/clockstate.h"
#include "timeservice/answer.h"
#include "timeservice/workfolder.h"

std::int32_t ServerOffset = 0;
std::string ServerNotice;

namespace {

constexpr const char* DownloadFailedText = "获取服务器时间失败，请检查网络是否正常。";

class AnswerFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WholeNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

TMyThread::TMyThread(FetchCollaborators collaborators) : c_(std::move(collaborators)) {}

void TMyThread::Execute() {
  try {
    // The folder is held for the whole body; a folder that is a link is not
    // held, and then nothing is downloaded: the download fails.
    const WorkFolder folder(c_.tempFolder);

    // 1. A file left by an earlier run goes first.
    folder.RemoveStale(TempFileName);

    // 2. Download into a file of our own; on failure one warning, and nothing
    // is stored. The file, if made, stays for the next run's first step.
    AnswerFile file(folder, TempFileName);
    int result;
    try {
      result = folder.Held() ? c_.downloader.Download(c_.url, file) : DownloadFileNotCreated;
    } catch (...) {
      result = -1;
    }
    if (result != 0) {
      c_.boxes.ShowMessageBox(DownloadFailedText, BoxTitle, MB_Warning);
      return;
    }

    // 3. Steps 4-8, guarded; step 9 cleans up after them either way.
    bool failed = false;
    // Set once the notice box of step 8 has been shown, so that a failure after
    // it (closing the file) does not show the same notice a second time.
    bool noticeShown = false;
    try {
      // 4. Open: the file the download made, read through its own handle, never
      // looked up again by its name.
      if (!file.Created()) throw AnswerFileError("the answer file cannot be opened");
      const std::string bytes = file.ReadBack();
      AnswerLineReader lines(bytes);

      // 5. Line 1: the service's time.
      if (!lines.AtEnd()) {
        StoreServerTime(ReadServiceTime(lines.ReadLine(), *CurrentDateTimeSettings()));
      }
      // 6. Line 2: seconds added to whatever ServerTime holds by now.
      if (!lines.AtEnd()) {
        std::string line = lines.ReadLine();
        std::optional<std::int32_t> offset = ReadWholeNumber(line);
        if (!offset) throw WholeNumberError("'" + line + "' is not a valid integer value");
        ServerOffset = *offset;
        ReplaceServerTime([](TDateTime t) { return std::optional<TDateTime>(AddSeconds(t, ServerOffset)); });
      }
      // 7. Line 3: the notice, bytes as sent.
      if (!lines.AtEnd()) ServerNotice = lines.ReadLine();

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

    // 10. After a failure in steps 4-9 the only thing there is to show is the
    // notice, when one was read and has not been shown yet.
    if (failed && !ServerNotice.empty() && !noticeShown) {
      c_.boxes.ShowMessageBox(NoticeText(ServerNotice), BoxTitle, MB_Information);
    }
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
