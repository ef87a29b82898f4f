#include "timeservice/mythread.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "clock/clockstate.h"
#include "timeservice/answer.h"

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

// A name counts as existing whatever stands there, a dangling link included.
bool FileExists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

// Deletion failures are not failures of the worker: the next run tries again.
// A folder that stands at the name is not ours and is never removed (not even
// an empty one); the download then fails on it. A link is removed itself,
// whatever it points at.
void DeleteFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(file, ec))) return;
  std::filesystem::remove(file, ec);
}

std::string ReadAllBytes(std::ifstream& answer) {
  std::string bytes((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
  if (answer.bad()) throw AnswerFileError("the answer file cannot be read");
  answer.clear();  // reaching the end is not a failure
  return bytes;
}

}  // namespace

TMyThread::TMyThread(FetchCollaborators collaborators) : c_(std::move(collaborators)) {}

void TMyThread::Execute() {
  try {
    const std::filesystem::path file = c_.tempFolder / TempFileName;

    // 1. A file left by an earlier run goes first.
    if (FileExists(file)) DeleteFile(file);

    // 2. Download; on failure one warning, and nothing is stored.
    int result;
    try {
      result = c_.downloader.Download(c_.url, file);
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
    std::ifstream answer;
    try {
      // 4. Open.
      answer.open(file, std::ios::in | std::ios::binary);
      if (!answer.is_open()) throw AnswerFileError("the answer file cannot be opened");
      const std::string bytes = ReadAllBytes(answer);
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

    // 9. Close, then delete. A file that was never opened cannot be closed, and
    // then the deletion is skipped; so is it when closing fails.
    if (!answer.is_open()) {
      failed = true;
    } else {
      answer.clear();
      answer.close();
      if (answer.fail()) {
        failed = true;
      } else if (FileExists(file)) {
        DeleteFile(file);
      }
    }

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
