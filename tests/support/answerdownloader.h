// The downloader of the tests that need no network: it writes a given answer
// into the file it is handed, as the service's answer would arrive, and gives
// a given result. It notes each call and can act around the writing.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "timeservice/downloader.h"

class AnswerDownloader : public Downloader {
 public:
  explicit AnswerDownloader(std::string answer, int result = 0) : answer_(std::move(answer)), result_(result) {}
  int Download(const std::string& url, DownloadTarget& file) override {
    ++calls;
    this->url = url;
    if (before) before();
    if (writes && !(file.Create() && file.Write(answer_.data(), answer_.size()))) return DownloadFileNotWritten;
    if (written) written();
    return result_;
  }
  int calls = 0;
  std::string url;
  bool writes = true;             // false: no file is made, and the result is given all the same
  std::function<void()> before;   // before the file is made
  std::function<void()> written;  // once the answer is in it

 private:
  std::string answer_;
  int result_;
};

// A downloader that makes no file and fails: the window's, where the worker is
// never started.
struct NoDownloader : AnswerDownloader {
  NoDownloader() : AnswerDownloader({}, 1) { writes = false; }
};
