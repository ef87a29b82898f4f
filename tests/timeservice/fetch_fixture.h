// What the fetch worker's tests share: a temporary folder of their own, the clock
// state reset, and message boxes that record what they were asked to show
// (tests/support/boxes.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "clock/clockstate.h"
#include "tests/support/boxes.h"
#include "tests/support/download_into.h"
#include "timeservice/mythread.h"

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Fields(TDateTime t) {
  CalendarDate d = SplitDate(t);
  ClockTime c = SplitTime(t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year, d.month, d.day, c.hour, c.minute,
                c.second, c.millisecond);
  return text;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Unique per process as well: other builds may run the same tests at once.
    static const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    folder_ = std::filesystem::temp_directory_path() /
              ("timesync-fetch-" + run + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    StoreServerTime(NotFetchedTime);
    ServerOffset = 0;
    ServerNotice.clear();
    ReplaceDateTimeSettings(DefaultDateTimeSettings());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    ReplaceDateTimeSettings(DefaultDateTimeSettings());
  }

  std::filesystem::path TempFile() const { return folder_ / TempFileName; }

  void Execute(Downloader& downloader, const std::string& url = "http://127.0.0.1:8086/do.asp") {
    TMyThread(FetchCollaborators{downloader, boxes_, folder_, url}).Execute();
  }

  std::filesystem::path folder_;
  RecordingBoxes boxes_;
};
