// The whole answer through the fetch worker, with a downloader that writes the
// input as the service's answer and message boxes that only count.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "clock/clockstate.h"
#include "tests/support/answerdownloader.h"
#include "timeservice/mythread.h"

namespace {

class CountingBoxes : public MessageBoxService {
 public:
  void ShowMessageBox(const std::string&, const std::string&, unsigned) override { ++shown; }
  int shown = 0;
};

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    auto p = std::filesystem::temp_directory_path() / ("timesync-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StoreServerTime(NotFetchedTime);
  ServerOffset = 0;
  ServerNotice.clear();
  AnswerDownloader downloader(std::string(reinterpret_cast<const char*>(data), size));
  CountingBoxes boxes;
  TMyThread(FetchCollaborators{downloader, boxes, Folder(), "http://127.0.0.1/do.asp"}).Execute();
  if (boxes.shown > 1) __builtin_trap();             // one notice at the most
  if (std::filesystem::exists(Folder() / TempFileName)) {
    // Only an answer that could not be opened leaves the file; here it always opens.
    __builtin_trap();
  }
  return 0;
}
