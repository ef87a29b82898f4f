// The Windows services under real Wine: the locale reader, urlmon against the
// real timesync-server on loopback, the OS clock (Wine refuses to move the host
// clock), and the pickers' merge of date-only and time-only changes.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "clock/clockstate.h"
#include "clock/localclock.h"
#include "clock/osclock_windows.h"
#include "timeservice/downloader.h"
#include "tests/support/boxes.h"
#include "tests/support/download_into.h"
#include "tests/win32/clockcapability.h"
#include "tests/win32/loopback.h"
#include "timeservice/mythread.h"
#include "ui/win32/controls.h"
#include "ui/win32/localesettings.h"

namespace {

// ---- locale reader -------------------------------------------------------

struct LocaleCase {
  const char* field;
  std::optional<std::string> LocaleAnswers::*member;
  const char* chinese;
  const char* english;
};

const LocaleCase TextCases[] = {
    {"dateSeparator", &LocaleAnswers::dateSeparator, "/", "/"},
    {"shortDateFormat", &LocaleAnswers::shortDateFormat, "yyyy/M/d", "M/d/yyyy"},
    {"timeSeparator", &LocaleAnswers::timeSeparator, ":", ":"},
    {"decimalSeparator", &LocaleAnswers::decimalSeparator, ".", "."},
    {"amWord", &LocaleAnswers::amWord, "上午", "AM"},
    {"pmWord", &LocaleAnswers::pmWord, "下午", "PM"},
};

// Each text answer of the table, as the desktop's language (a column of it) gives it.
void ExpectTextAnswers(const LocaleAnswers& a, const char* LocaleCase::*language) {
  for (const auto& c : TextCases) {
    ASSERT_TRUE((a.*c.member).has_value()) << c.field;
    EXPECT_EQ(*(a.*c.member), c.*language) << c.field;
  }
}

// Run with LANG=zh_CN.UTF-8.
TEST(ChineseLocale, AnswersOfWinesChineseDesktop) {
  const LocaleAnswers a = ReadLocaleAnswers();
  ASSERT_NO_FATAL_FAILURE(ExpectTextAnswers(a, &LocaleCase::chinese));
  EXPECT_TRUE(a.chineseJapaneseOrKorean);
  EXPECT_TRUE(a.doubleByteDesktop) << "code page 936";
  EXPECT_FALSE(a.eraCalendar);
  ASSERT_TRUE(a.twelveHour && a.leadingZeroInHours);
  EXPECT_FALSE(*a.twelveHour);
  ASSERT_TRUE(a.longDayNames && a.shortMonthNames && a.longMonthNames);
  EXPECT_EQ((*a.longDayNames)[0], "星期日");  // our week starts at Sunday
  EXPECT_EQ((*a.longDayNames)[1], "星期一");
  EXPECT_EQ((*a.longMonthNames)[0], "一月");
  EXPECT_EQ((*a.longMonthNames)[11], "十二月");
}

TEST(ChineseLocale, SettingsReadTheServicesAndThePickersText) {
  const DateTimeSettings s = SettingsFromUserLocale();
  EXPECT_EQ(s.dateSeparator, "/");
  EXPECT_EQ(s.shortDateFormat, "yyyy/M/d");
  // The date text of the locale reads back.
  const TDateTime value = ComposeDateTime({2010, 2, 3}, {4, 5, 6, 0});
  EXPECT_EQ(ReadDateTime(DateText(value, s) + " " + TimeText(value, s), s), value);
}

// Run with LANG=en_US.UTF-8.
TEST(EnglishLocale, AnswersOfWinesEnglishDesktop) {
  const LocaleAnswers a = ReadLocaleAnswers();
  ASSERT_NO_FATAL_FAILURE(ExpectTextAnswers(a, &LocaleCase::english));
  EXPECT_FALSE(a.chineseJapaneseOrKorean);
  EXPECT_FALSE(a.doubleByteDesktop) << "code page 1252";
  ASSERT_TRUE(a.twelveHour && a.designatorFirst);
  EXPECT_TRUE(*a.twelveHour);
  EXPECT_FALSE(*a.designatorFirst);
  ASSERT_TRUE(a.shortDayNames && a.longDayNames && a.shortMonthNames);
  EXPECT_EQ((*a.shortDayNames)[0], "Sun");
  EXPECT_EQ((*a.longDayNames)[6], "Saturday");
  EXPECT_EQ((*a.shortMonthNames)[8], "Sep");
}

// ---- downloads against timesync-server ----------------------------------

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = TimeServerPort();
    if (port_ == 0) GTEST_FAIL() << "TIMESYNC_SERVER_PORT not set (run through with-server.sh)";
    folder_ = std::filesystem::temp_directory_path() /
              ("timesync-download-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    file_ = folder_ / TempFileName;
    StoreServerTime(NotFetchedTime);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void RunExecute(const std::string& url) {
    TMyThread(FetchCollaborators{*downloader_, boxes_, folder_, url}).Execute();
  }

  WinsockUser winsock_;
  int port_ = 0;
  std::filesystem::path folder_, file_;
  std::unique_ptr<Downloader> downloader_ = MakeSystemDownloader();
  RecordingBoxes boxes_;
};

TEST_F(Download, WritesTheServicesAnswerToTheFile) {
  ASSERT_EQ(DownloadInto(*downloader_, LoopbackUrl(port_, "/do.asp"), file_), 0);
  const std::string bytes = FileBytes(file_);
  ASSERT_GE(bytes.size(), 19u) << bytes;
  // yyyy-mm-dd hh:nn:ss
  EXPECT_EQ(bytes.substr(4, 1) + bytes.substr(7, 1) + bytes.substr(13, 1), "--:") << bytes;
}

TEST_F(Download, AFullFetchStoresTheServiceTime) {
  RunExecute(LoopbackUrl(port_, "/do.asp"));
  ASSERT_NO_FATAL_FAILURE(ExpectTheServiceTimeOfThisMachine());
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Download, AMissingResourceMovesNothing) {
  // A missing resource is a failed download with its status in the result, so
  // that the server's error page is never read as an answer.
  const int result = DownloadInto(*downloader_, LoopbackUrl(port_, "/no-such.asp"), file_);
  EXPECT_EQ(result, DownloadHttpStatusBase + 404);
  RunExecute(LoopbackUrl(port_, "/no-such.asp"));
  EXPECT_EQ(ReadServerTime(), NotFetchedTime) << "download result " << result;
}

TEST_F(Download, ARefusedConnectionIsAFailureCode) {
  const RefusingPort refusing;
  const int port = refusing.port();
  EXPECT_NE(DownloadInto(*downloader_, LoopbackUrl(port, "/do.asp"), file_), 0);
  RunExecute(LoopbackUrl(port, "/do.asp"));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "获取服务器时间失败，请检查网络是否正常。");
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
}

// ---- the OS clock ---------------------------------------------------------

// A hidden top-level window that counts the time-change broadcasts it gets.
class BroadcastListener {
 public:
  BroadcastListener() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM w, LPARAM l) -> LRESULT {
      if (message == WM_TIMECHANGE) ++count;
      return ::DefWindowProcW(hwnd, message, w, l);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TimeChangeListener";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              wc.hInstance, nullptr);
    count = 0;
  }
  ~BroadcastListener() { ::DestroyWindow(hwnd_); }
  static inline int count = 0;

 private:
  HWND hwnd_;
};

struct ClockCase {
  const char* name;
  double shiftSeconds;
  bool accepted;
};

TEST(OsClock, WineRefusesAMoveOfTheHostClockAndTheBroadcastStillRuns) {
  // Wine refuses any change of half a second or more and takes a smaller one as
  // a no-op: the host clock never moves.
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  const ClockCase cases[] = {{"one hour ahead", 3600.0, false}, {"one hour back", -3600.0, false},
                             {"the current time", 0.0, true}};
  // The clock the elevated step sets in its own process.
  auto os = std::make_unique<WindowsOsClock>();
  for (const auto& c : cases) {
    BroadcastListener listener;
    const auto wallBefore = std::chrono::system_clock::now();
    const auto steadyBefore = std::chrono::steady_clock::now();
    const TDateTime target = CurrentLocalTime() + c.shiftSeconds / 86400.0;
    // A refusal of SetLocalTime reads as missing administrator rights, the one refusal text on Windows.
    EXPECT_EQ(SetLocalClock(target, *os).outcome,
              c.accepted ? SetClockOutcome::Set : SetClockOutcome::NotPermitted)
        << c.name;
    EXPECT_EQ(BroadcastListener::count, 1) << c.name;
    // The wall clock went on as the steady clock did: it was not moved (the
    // broadcast itself may take seconds, waiting on slow windows).
    const auto moved = (std::chrono::system_clock::now() - wallBefore) - (std::chrono::steady_clock::now() - steadyBefore);
    EXPECT_LT(std::chrono::abs(moved), std::chrono::seconds(1)) << c.name;
  }
}

// ---- pickers ----------------------------------------------------------------

TEST(Picker, AChangeReplacesOnlyItsOwnHalfOfTheValue) {
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES};
  ::InitCommonControlsEx(&classes);
  HWND parent = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 50, nullptr, nullptr, nullptr, nullptr);
  struct Case {
    Win32Picker::Kind kind;
    TDateTime expected;
  } cases[] = {{Win32Picker::Kind::Date, ComposeDateTime({2011, 5, 6}, {4, 5, 6, 0})},
               {Win32Picker::Kind::Time, ComposeDateTime({2010, 2, 3}, {7, 8, 9, 0})}};
  for (const auto& c : cases) {
    HWND control = ::CreateWindowExW(0, DATETIMEPICK_CLASSW, nullptr, WS_CHILD, 0, 0, 100, 20, parent, nullptr,
                                     nullptr, nullptr);
    Win32Picker picker(control, c.kind);
    picker.SetValue(ComposeDateTime({2010, 2, 3}, {4, 5, 6, 0}));
    SYSTEMTIME shown{};
    ::SendMessageW(control, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&shown));
    EXPECT_EQ(shown.wYear * 10000 + shown.wMonth * 100 + shown.wDay, 20100203);
    EXPECT_EQ(shown.wHour * 10000 + shown.wMinute * 100 + shown.wSecond, 40506);
    picker.Changed(SystemTimeOf(ComposeDateTime({2011, 5, 6}, {7, 8, 9, 0})));
    EXPECT_EQ(picker.Value(), c.expected);
  }
  ::DestroyWindow(parent);
}

}  // namespace
