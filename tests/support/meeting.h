// Two or more worker runs made to overlap inside their downloads: each waits
// at a meeting until the others have come, so that a test sees what one run
// does to another's answer file while both are at the same step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "timeservice/downloader.h"

// Where every party to a meeting waits until all have come, or until a
// generous bound has passed; the last to come runs `whenAllCame` first.
class Meeting {
 public:
  explicit Meeting(int parties, std::function<void()> whenAllCame = {})
      : parties_(parties), whenAllCame_(std::move(whenAllCame)) {}
  // False when the others did not all come in time.
  bool ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++came_ == parties_ && whenAllCame_) whenAllCame_();
    allCame_.notify_all();
    return allCame_.wait_for(lock, std::chrono::seconds(20), [&] { return came_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable allCame_;
  int came_ = 0;
  const int parties_;
  std::function<void()> whenAllCame_;
};

// Writes one answer into the worker's file, meeting the other runs first
// inside the download (all are past their first step and none has made its
// file yet) and again once the answer is written (every run's file open).
class MeetingDownloader : public Downloader {
 public:
  MeetingDownloader(std::string answer, Meeting& beforeCreate, Meeting& whileWritten)
      : answer_(std::move(answer)), beforeCreate_(beforeCreate), whileWritten_(whileWritten) {}
  int Download(const std::string&, DownloadTarget& file) override {
    metBefore = beforeCreate_.ArriveAndWait();
    if (!file.Create() || !file.Write(answer_.data(), answer_.size())) return DownloadFileNotWritten;
    metWritten = whileWritten_.ArriveAndWait();
    return 0;
  }
  bool metBefore = false, metWritten = false;

 private:
  std::string answer_;
  Meeting& beforeCreate_;
  Meeting& whileWritten_;
};
