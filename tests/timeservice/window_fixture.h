// The fetch worker's fixture plus the window on in-memory controls: a fault row
// says what the user meets (the worker's boxes, ServerTime, and what "确定" in
// automatic mode then hands the recording OS clock).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clock/localclock.h"

#include "tests/support/fakes.h"
#include "tests/timeservice/fetch_fixture.h"

constexpr const char* DownloadWarningText = "获取服务器时间失败，请检查网络是否正常。";
constexpr const char* NotFetchedWarningText = "服务器时间有误，请重启软件试试。";
constexpr const char* SuccessText = "时间同步成功，感觉您的使用！";

inline const ShownBox DownloadWarning{DownloadWarningText, "提示", 0x30};
// An answer that gave no time: the window would wait for one forever.
inline const ShownBox UnreadableWarning{"服务器的应答无法识别，请稍后重试。", "提示", 0x30};
inline ShownBox Notice(const char* text) { return {text, "提示", 0x40}; }

inline const std::string GoodAnswer = "2012-05-08 12:12:25\r\n3\r\nNotice\r\n";
constexpr std::size_t MiB = 1 << 20;

// A whole HTTP answer as a peer sends it, for the peers of the fault tables.
inline std::string Reply(const std::string& statusLine, const std::string& body,
                         const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

inline std::string Text(const SystemTimeFields& f) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.wYear, f.wMonth, f.wDay, f.wHour,
                f.wMinute, f.wSecond, f.wMilliseconds);
  return text;
}

// What one row expects the user to meet.
struct Seen {
  std::vector<ShownBox> boxes;      // the worker's boxes, in order
  const char* serverTime = nullptr;  // ServerTime afterwards; nullptr: NotFetchedTime
  // The record the automatic confirm hands the OS clock (line 1's time, with
  // line 2's seconds, plus one); only where serverTime is set, and checked
  // where given.
  const char* confirmed = nullptr;
};

class WorkerAndWindowTest : public FetchTest, protected WindowOnFakes {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    autoMode.checked = true;
    host.now = 41037.5;
    OpenWindow(folder_);
    form->FormCreate();
  }

  // After the worker: its boxes and ServerTime, then what "确定" in automatic mode does.
  void ExpectSeen(const Seen& seen) {
    EXPECT_EQ(boxes_.shown, seen.boxes);
    if (seen.serverTime) {
      EXPECT_EQ(Fields(ReadServerTime()), seen.serverTime);
    } else {
      EXPECT_EQ(ReadServerTime(), NotFetchedTime) << Fields(ReadServerTime());
    }
    form->BtnOkClick();
    ASSERT_EQ(host.boxes.size(), 1u);
    if (!seen.serverTime) {
      EXPECT_EQ(host.boxes[0].text, NotFetchedWarningText);
      EXPECT_EQ(host.boxes[0].flags, 0x30u);
      EXPECT_TRUE(osClock.sets.empty()) << "the clock is untouched";
    } else {
      ASSERT_EQ(osClock.sets.size(), 1u);
      if (seen.confirmed) {
        EXPECT_EQ(Text(osClock.sets[0]), seen.confirmed);
      }
      EXPECT_EQ(host.boxes[0].text, SuccessText);
    }
  }
};
