// The fetch worker's body against a temporary folder, with a downloader that
// writes a given answer (or fails) and message boxes that record.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fetch_fixture.h"
#include "tests/support/answerdownloader.h"

using namespace std::string_literals;

namespace {

// Runs the fetch worker, TMyThread::Execute, against a temporary folder per test, with an
// AnswerDownloader that writes a given answer and reports success or failure, and message boxes
// that record what they show. Each test then checks what the worker left behind: the stored server
// time, ServerOffset, ServerNotice, the boxes shown, and whether the temporary answer file is
// still there. Table-driven tests call SetUp again before each case, because the fixture's own
// SetUp runs only once per TEST_F. The last test starts the worker on its own thread through
// StartMyThread.
constexpr const char* DownloadWarning = "获取服务器时间失败，请检查网络是否正常。";
constexpr const char* UnreadableWarning = "服务器的应答无法识别，请稍后重试。";

const std::string GbkNotice = "\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xAC\xBB\xA4\xCD\xA8\xD6\xAA";  // 服务器维护通知

TEST_F(FetchTest, StoresTheServiceTimeAndShowsTheNotice) {
  // One answer and what it must leave behind; an empty boxes list means the worker must show
  // nothing.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<const char*> serverTime;  // nullopt: still NotFetchedTime
    std::int32_t offset;
    std::vector<ShownBox> boxes;
  };
  // ASCII reads the same in every code page; the GBK notice has a test of its own.
  const ShownBox notice{"Notice", "提示", 0x40};
  const ShownBox unreadable{UnreadableWarning, "提示", 0x30};
  const Case cases[] = {
      {"three lines, CR LF", "2012-05-08 12:12:25\r\n3\r\nNotice\r\n", "2012-05-08 12:12:28.000", 3, {notice}},
      {"three lines, LF", "2012-05-08 12:12:25\n3\nNotice\n", "2012-05-08 12:12:28.000", 3, {notice}},
      {"three lines, no last line end", "2012-05-08 12:12:25\n3\nNotice", "2012-05-08 12:12:28.000", 3, {notice}},
      {"one line without a line end", "2012-05-08 12:12:25", "2012-05-08 12:12:25.000", 0, {}},
      {"negative offset", "2012-05-08 12:12:25\r\n-5\r\n", "2012-05-08 12:12:20.000", -5, {}},
      {"hexadecimal offset", "2012-05-08 12:12:25\r\n$A\r\n", "2012-05-08 12:12:35.000", 10, {}},
      {"offset across midnight", "2012-05-08 23:59:59\r\n1\r\n", "2012-05-09 00:00:00.000", 1, {}},
      {"milliseconds", "2012-05-08 12:12:25.347\r\n", "2012-05-08 12:12:25.347", 0, {}},
      {"empty third line", "2012-05-08 12:12:25\r\n0\r\n\r\n", "2012-05-08 12:12:25.000", 0, {}},
      {"lines after the third ignored", "2012-05-08 12:12:25\r\n1\r\nNotice\r\nmore\r\n", "2012-05-08 12:12:26.000",
       1, {notice}},
      {"0x1A ends the answer", "2012-05-08 12:12:25\x1A\r\n3\r\nNotice\r\n", "2012-05-08 12:12:25.000", 0, {}},
      {"a bad offset keeps line 1's time", "2012-05-08 12:12:25\r\n5 \r\nNotice\r\n", "2012-05-08 12:12:25.000", 0,
       {}},
      {"an empty line 2 is a bad offset", "2012-05-08 12:12:25\r\n\r\nNotice\r\n", "2012-05-08 12:12:25.000", 0,
       {}},
      {"a bad line 1 stores nothing", "2012/05/08 12:12:25\r\n3\r\nNotice\r\n", std::nullopt, 0, {unreadable}},
      {"a byte-order mark spoils line 1", "\xEF\xBB\xBF" "2012-05-08 12:12:25\r\n", std::nullopt, 0, {unreadable}},
      {"empty answer", "", std::nullopt, 0, {unreadable}},
      {"an HTML page", "<html><body>Service Unavailable</body></html>\r\n", std::nullopt, 0, {unreadable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp recreates the folder and resets the server time, offset, notice and date settings for
    // this case; boxes_ is not part of that reset, so it is cleared by hand.
    SetUp();
    boxes_.shown.clear();
    AnswerDownloader downloader(c.answer);
    Execute(downloader);
    if (c.serverTime) {
      EXPECT_EQ(Fields(ReadServerTime()), *c.serverTime);
    } else {
      EXPECT_EQ(ReadServerTime(), NotFetchedTime);
    }
    EXPECT_EQ(ServerOffset, c.offset);
    EXPECT_EQ(boxes_.shown, c.boxes);
    // Checked for unreadable answers as well as good ones: once the download succeeds, the file
    // goes whether or not it could be read.
    EXPECT_FALSE(std::filesystem::exists(TempFile())) << "the answer file is deleted after reading";
  }
}

// Per the test name, the answer carries the not-fetched time itself; it must not be stored as a
// real time and must be treated as unreadable.
TEST_F(FetchTest, NotFetchedTimeFromTheServiceLeavesTheClockUnset) {
  AnswerDownloader downloader("1998-01-01 00:00:01\r\n");
  Execute(downloader);
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);  // exact, so the window still shows no service time
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{UnreadableWarning, "提示", 0x30}})) << "and says why";
}

// whileOpen runs while the notice box is up, so it sees the order of steps: the time is stored
// first, then the box is shown, and only after the box returns is the file deleted.
TEST_F(FetchTest, DeletesTheAnswerFileOnlyAfterTheNoticeBoxIsClosed) {
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n3\r\nnotice\r\n");
  bool fileWhileOpen = false;
  std::string timeWhileOpen;
  boxes_.whileOpen = [&] {
    fileWhileOpen = std::filesystem::exists(TempFile());
    timeWhileOpen = Fields(ReadServerTime());
  };
  Execute(downloader);
  ASSERT_EQ(boxes_.shown, (std::vector<ShownBox>{{"notice", "提示", 0x40}}));
  EXPECT_TRUE(fileWhileOpen);
  EXPECT_EQ(timeWhileOpen, "2012-05-08 12:12:28.000") << "stored before the box";
  EXPECT_FALSE(std::filesystem::exists(TempFile()));
  EXPECT_EQ(ServerNotice, "notice");
}

// ServerNotice keeps the notice's raw bytes as sent, while the box is given the same text
// converted to UTF-8.
TEST_F(FetchTest, ShowsAGbkNoticeAsUtf8) {
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n0\r\n" + GbkNotice + "\r\n");
  Execute(downloader);
  EXPECT_EQ(ServerNotice, GbkNotice) << "kept as sent";
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{"服务器维护通知", "提示", 0x40}}));
}

// A leftover file with an older time is planted first. The before hook shows it is gone when the
// download starts, and the written hook shows the download creates the file again, so the stored
// time comes from the fresh answer.
TEST_F(FetchTest, RemovesAStaleAnswerFileBeforeTheDownload) {
  {
    std::ofstream stale(TempFile(), std::ios::binary);
    stale << "2001-01-01 01:01:01\r\n";
  }
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n");
  std::optional<bool> staleAtDownload;
  std::optional<bool> madeAtTheName;
  downloader.before = [&] { staleAtDownload = std::filesystem::exists(TempFile()); };
  downloader.written = [&] { madeAtTheName = std::filesystem::exists(TempFile()); };
  Execute(downloader);
  ASSERT_TRUE(staleAtDownload.has_value());
  EXPECT_FALSE(*staleAtDownload);
  EXPECT_EQ(madeAtTheName, true) << "the download makes temp.txt in the folder";
  EXPECT_EQ(Fields(ReadServerTime()), "2012-05-08 12:12:25.000");
}

TEST_F(FetchTest, DownloadsTheGivenAddressOnce) {
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n");
  Execute(downloader, "http://time.example.cn/do.asp");
  EXPECT_EQ(downloader.calls, 1);
  EXPECT_EQ(downloader.url, "http://time.example.cn/do.asp");
}

// The failure is checked both with no time stored and with a time already stored; either way the
// previous value must survive unchanged.
TEST_F(FetchTest, ADownloadFailureShowsOneWarningAndStoresNothing) {
  const ShownBox warning{DownloadWarning, "提示", 0x30};
  for (TDateTime held : {NotFetchedTime, 41037.5}) {
    SCOPED_TRACE(held);
    SetUp();
    boxes_.shown.clear();
    StoreServerTime(held);
    // A failed download may still have written part of an answer: it is not read.
    AnswerDownloader downloader("2012-05-08 12:12:25\r\n3\r\nnotice\r\n", 7);
    Execute(downloader);
    EXPECT_EQ(boxes_.shown, std::vector<ShownBox>{warning});
    EXPECT_EQ(ReadServerTime(), held);
    EXPECT_EQ(ServerOffset, 0);
    EXPECT_EQ(ServerNotice, "");
    // On failure the worker leaves the file in place; removing a stale file at the start of the
    // next run takes care of it.
    EXPECT_TRUE(std::filesystem::exists(TempFile())) << "left for the next run's first step";
  }
}

// An exception from Download must not leave Execute; it gets the same single warning as a reported
// failure.
TEST_F(FetchTest, ADownloaderThatThrowsCountsAsAFailedDownload) {
  struct ThrowingDownloader : Downloader {
    int Download(const std::string&, DownloadTarget&) override { throw std::runtime_error("boom"); }
  } downloader;
  EXPECT_NO_THROW(Execute(downloader));
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{DownloadWarning, "提示", 0x30}}));
}

TEST_F(FetchTest, AnAnswerFileThatCannotBeOpenedSaysTheAnswerWasUnreadable) {
  AnswerDownloader downloader("", 0);
  // The download reports success but writes no file, so opening it fails; that leads to the
  // unreadable warning, not the download warning.
  downloader.writes = false;  // "success", but no file
  Execute(downloader);
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{UnreadableWarning, "提示", 0x30}}));
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
}

// Only the notice box throws here. The count of 1 shows the worker does not retry it, and the time
// stored before the box is kept.
TEST_F(FetchTest, ANoticeBoxThatFailsIsNotShownAgain) {
  struct FailingBoxes : MessageBoxService {
    void ShowMessageBox(const std::string&, const std::string&, unsigned) override {
      ++calls;
      throw std::runtime_error("no desktop");
    }
    int calls = 0;
  } boxes;
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n3\r\nnotice\r\n");
  EXPECT_NO_THROW(TMyThread(FetchCollaborators{downloader, boxes, folder_, "http://127.0.0.1/do.asp"}).Execute());
  EXPECT_EQ(boxes.calls, 1);
  EXPECT_EQ(Fields(ReadServerTime()), "2012-05-08 12:12:28.000");
  // Deleting the file still happens after the box throws.
  EXPECT_FALSE(std::filesystem::exists(TempFile())) << "the clean-up still ran";
}

// The answer is read with the service's format, not the desktop's: a Chinese
// desktop (yyyy/M/d) and the month-first defaults must both get the time.
TEST_F(FetchTest, ReadsTheAnswerWhateverTheDesktopDateSettings) {
  // Each settings set is installed after SetUp resets them. The answer must give the same time
  // under all three, because the worker reads it in the service's fixed format, not the desktop's.
  DateTimeSettings chinese = DefaultDateTimeSettings();
  chinese.dateSeparator = "/";
  chinese.shortDateFormat = "yyyy/M/d";
  DateTimeSettings dayFirst = DefaultDateTimeSettings();
  dayFirst.dateSeparator = ".";
  dayFirst.shortDateFormat = "dd.MM.yyyy";
  dayFirst.timeSeparator = ".";
  dayFirst.decimalSeparator = ",";
  for (const DateTimeSettings& settings : {DefaultDateTimeSettings(), chinese, dayFirst}) {
    SCOPED_TRACE(settings.shortDateFormat);
    SetUp();
    ReplaceDateTimeSettings(settings);
    AnswerDownloader downloader("2012-05-08 12:12:25.5\r\n3\r\n");
    Execute(downloader);
    // 12:12:25.5 plus the offset of 3 must come out as this exact text under every settings set.
    EXPECT_EQ(Fields(ReadServerTime()), "2012-05-08 12:12:28.005");
  }
}

// Line 1 with the desktop's afternoon word: a Chinese Windows desktop reads it
// in its code page (GBK), as it reads the notice; Linux reads UTF-8 only. A
// word after the time that is not read leaves the morning's hour.
TEST_F(FetchTest, ReadsTheDesktopsAfternoonWordInLine1) {
  using Reading = std::optional<const char*>;  // nullopt: not read
  // Each line is expected to give a different result on each platform; nullopt means the line is
  // rejected with the unreadable warning and no time is stored.
  struct Case {
    const char* name;
    std::string line;
    Reading onWindows;
    Reading onLinux;
  };
  // 9:05 with the afternoon word must become 21:05.
  const char* afternoon = "2012-05-08 21:05:00.000";
  const Case cases[] = {
      {"GBK, before the time", "2012-05-08 \xCF\xC2\xCE\xE7 9:05:00", afternoon, std::nullopt},
      {"GBK, after the time", "2012-05-08 9:05:00 \xCF\xC2\xCE\xE7", afternoon, "2012-05-08 09:05:00.000"},
      {"UTF-8, before the time", "2012-05-08 下午 9:05:00", std::nullopt, afternoon},
      {"ASCII PM", "2012-05-08 9:05:00 PM", afternoon, afternoon},
  };
  DateTimeSettings chinese = DefaultDateTimeSettings();
  chinese.dateSeparator = "/";
  chinese.shortDateFormat = "yyyy/M/d";
  chinese.amWord = "上午";
  chinese.pmWord = "下午";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    boxes_.shown.clear();
    ReplaceDateTimeSettings(chinese);
    AnswerDownloader downloader(c.line + "\r\n0\r\n");
    Execute(downloader);
#ifdef _WIN32
    const Reading expected = c.onWindows;
#else
    const Reading expected = c.onLinux;
#endif
    if (expected) {
      EXPECT_EQ(Fields(ReadServerTime()), *expected);
      EXPECT_TRUE(boxes_.shown.empty());
    } else {
      EXPECT_EQ(ReadServerTime(), NotFetchedTime);
      EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{UnreadableWarning, "提示", 0x30}}));
    }
  }
}

// StartMyThread is given an error service that fails the test if it is ever called. The promise
// hands the first box's text and thread id back to the test thread, which waits at most 10 s for
// it.
TEST_F(FetchTest, StartMyThreadRunsTheWorkerOnItsOwnThread) {
  struct SignallingBoxes : MessageBoxService {
    void ShowMessageBox(const std::string& text, const std::string&, unsigned) override {
      shown.set_value({text, std::this_thread::get_id()});
    }
    std::promise<std::pair<std::string, std::thread::id>> shown;
  } boxes;
  struct NoErrors : ErrorBoxService {
    void ShowErrorBox(const std::string& message) override { ADD_FAILURE() << message; }
  } errors;
  AnswerDownloader downloader("2012-05-08 12:12:25\r\n0\r\nfrom the worker\r\n");
  auto result = boxes.shown.get_future();
  StartMyThread(FetchCollaborators{downloader, boxes, folder_, "http://127.0.0.1/do.asp"}, errors);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [text, thread] = result.get();
  EXPECT_EQ(text, "from the worker");
  // A different thread id proves Execute did not run on the caller's thread.
  EXPECT_NE(thread, std::this_thread::get_id());
  // The worker deletes the file after the box returns; wait for it before the
  // fixture removes the folder.
  for (int i = 0; i < 500 && std::filesystem::exists(TempFile()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait above lasts up to about 5 s.
  EXPECT_FALSE(std::filesystem::exists(TempFile()));
}

}  // namespace
