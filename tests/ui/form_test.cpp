// TFrmMain's handlers against in-memory controls, a recording OS clock and a
// fake platform.
#include <gtest/gtest.h>

#include "clock/clockstate.h"
#include "tests/clock/at.h"
#include "tests/ui/fakes.h"
#include "ui/apptitle.h"
#include "ui/tickgrid.h"

namespace {

SystemTimeFields Fields(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  SystemTimeFields f;
  f.wYear = static_cast<std::uint16_t>(y);
  f.wMonth = static_cast<std::uint16_t>(mo);
  f.wDay = static_cast<std::uint16_t>(d);
  f.wHour = static_cast<std::uint16_t>(h);
  f.wMinute = static_cast<std::uint16_t>(mi);
  f.wSecond = static_cast<std::uint16_t>(s);
  f.wMilliseconds = static_cast<std::uint16_t>(ms);
  return f;
}

constexpr const char* Success = "时间同步成功，感觉您的使用！";

class FormTest : public ::testing::Test {
 protected:
  FakeLabel serverTime, localTime;
  FakeRadio autoMode, handMode;
  FakePicker date, time;
  FakeHost host;
  RecordingClock clock;
  NoDownloader downloader;
  NoBoxes workerBoxes;
  TFrmMain form{TFrmMainControls{serverTime, localTime, autoMode, handMode, date, time},
                host, TFrmMainServices{clock, downloader, workerBoxes, ".", "http://127.0.0.1:1/do.asp",
                                 "http://127.0.0.1:1/soft/002.htm"}};

  void SetUp() override {
    serverTime.text = NotFetchedText;
    autoMode.checked = true;
    host.now = At(2008, 3, 5, 14, 7, 9);
    form.FormCreate();
  }
};

TEST_F(FormTest, ClockLabelsUseTheDisplayPattern) {
  struct Case {
    TDateTime now;
    const char* shown;
  };
  const Case cases[] = {
      {At(2008, 3, 5, 14, 7, 9), "2008 年 03 月 05 日  14 时 07 分 09 秒"},
      {At(2012, 5, 6, 9, 5, 7, 999), "2012 年 05 月 06 日  09 时 05 分 07 秒"},
      {At(1999, 12, 31, 0, 0, 0), "1999 年 12 月 31 日  00 时 00 分 00 秒"},
  };
  for (const Case& c : cases) {
    host.now = c.now;
    form.FormCreate();
    EXPECT_EQ(localTime.text, c.shown) << "FormCreate";
    host.now = c.now;
    form.TimerTimer();
    EXPECT_EQ(localTime.text, c.shown) << "TimerTimer";
  }
}

TEST_F(FormTest, CreatePutsThePickersAtTheCurrentTime) {
  EXPECT_EQ(date.value, At(2008, 3, 5, 14, 7, 9));
  EXPECT_EQ(time.value, At(2008, 3, 5, 14, 7, 9));
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
}

TEST_F(FormTest, TickLeavesTheServiceLabelAloneUntilFetched) {
  for (int i = 0; i < 5; ++i) {
    host.now = At(2008, 3, 5, 14, 7, 10 + i);
    form.TimerTimer();
  }
  EXPECT_EQ(serverTime.text, NotFetchedText);
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
}

TEST_F(FormTest, TickAdvancesTheServiceClockAcrossDayAndYear) {
  struct Case {
    TDateTime stored;
    const char* shown;
  };
  const Case cases[] = {
      {At(2008, 3, 5, 23, 59, 59), "2008 年 03 月 06 日  00 时 00 分 00 秒"},
      {At(2008, 12, 31, 23, 59, 59), "2009 年 01 月 01 日  00 时 00 分 00 秒"},
      {At(2008, 2, 28, 23, 59, 59), "2008 年 02 月 29 日  00 时 00 分 00 秒"},
      {At(2008, 3, 5, 12, 0, 0, 500), "2008 年 03 月 05 日  12 时 00 分 01 秒"},
  };
  for (const Case& c : cases) {
    StoreServerTime(c.stored);
    form.TimerTimer();
    EXPECT_EQ(serverTime.text, c.shown);
    EXPECT_EQ(ReadServerTime(), AddSeconds(c.stored, 1));
  }
}

TEST_F(FormTest, TenLateTicksAddExactlyTenSeconds) {
  const TDateTime stored = At(2008, 3, 5, 14, 7, 9);
  StoreServerTime(stored);
  for (int i = 1; i <= 10; ++i) {
    host.now = At(2008, 3, 5, 14, 7, 9) + i * 3.7 / 86400;  // every tick 3.7 s late
    form.TimerTimer();
  }
  EXPECT_EQ(SplitTime(ReadServerTime()), SplitTime(AddSeconds(stored, 10)));
  EXPECT_EQ(serverTime.text, "2008 年 03 月 05 日  14 时 07 分 19 秒");
}

TEST_F(FormTest, ModeButtonsEnableAndDisableBothPickers) {
  struct Case {
    bool hand;
    bool enabled;
  };
  const Case cases[] = {{true, true}, {false, false}, {true, true}};
  for (const Case& c : cases) {
    handMode.checked = c.hand;
    autoMode.checked = !c.hand;
    form.RBtnHandClick();
    EXPECT_EQ(date.enabled, c.enabled);
    EXPECT_EQ(time.enabled, c.enabled);
  }
}

TEST_F(FormTest, AutomaticConfirmSetsServiceTimePlusOneSecond) {
  struct Case {
    TDateTime service;
    SystemTimeFields target;
  };
  const Case cases[] = {
      {At(2008, 3, 5, 12, 0, 0), Fields(2008, 3, 5, 12, 0, 1)},
      {At(2008, 3, 5, 23, 59, 59), Fields(2008, 3, 6, 0, 0, 0)},
      {At(2008, 3, 5, 12, 0, 0, 250), Fields(2008, 3, 5, 12, 0, 1, 250)},
  };
  for (const Case& c : cases) {
    StoreServerTime(c.service);
    clock.sets.clear();
    host.boxes.clear();
    form.BtnOkClick();
    ASSERT_EQ(clock.sets.size(), 1u);
    EXPECT_EQ(clock.sets[0], c.target);
    EXPECT_EQ(ReadServerTime(), c.service) << "the service clock itself stays";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, Success);
    EXPECT_EQ(host.boxes[0].title, "提示");
    EXPECT_EQ(host.boxes[0].flags, 0x40u);
  }
}

TEST_F(FormTest, AutomaticConfirmBeforeTheServiceTimeOnlyWarns) {
  form.BtnOkClick();
  EXPECT_TRUE(clock.sets.empty());
  EXPECT_EQ(clock.broadcasts, 0);
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0].text, "服务器时间有误，请重启软件试试。");
  EXPECT_EQ(host.boxes[0].title, "提示");
  EXPECT_EQ(host.boxes[0].flags, 0x30u);
}

TEST_F(FormTest, ManualConfirmTakesDateOfOnePickerAndTimeOfTheOther) {
  struct Case {
    TDateTime datePicker, timePicker;
    SystemTimeFields target;
  };
  const Case cases[] = {
      {At(2010, 2, 3, 17, 18, 19, 500), At(1999, 12, 31, 4, 5, 6, 789), Fields(2010, 2, 3, 4, 5, 6)},
      {At(2010, 2, 3, 0, 0, 0), At(2031, 7, 1, 23, 59, 59, 999), Fields(2010, 2, 3, 23, 59, 59)},
      {At(1950, 6, 15, 12, 0, 0), At(2010, 2, 3, 4, 5, 6), Fields(1950, 6, 15, 4, 5, 6)},
  };
  handMode.checked = true;
  autoMode.checked = false;
  StoreServerTime(NotFetchedTime);  // manual mode does not need the service
  for (const Case& c : cases) {
    date.value = c.datePicker;
    time.value = c.timePicker;
    clock.sets.clear();
    host.boxes.clear();
    form.BtnOkClick();
    ASSERT_EQ(clock.sets.size(), 1u);
    EXPECT_EQ(clock.sets[0], c.target);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, Success);
  }
}

// Each way the clock can stay as it was has its own warning, and none is
// followed by the success box.
TEST_F(FormTest, RefusedClockChangeSaysWhy) {
  struct Case {
    SetClockResult answer;
    const char* text;
  };
  const Case cases[] = {
      {{SetClockOutcome::NotPermitted, {}}, "系统时间未能更改：更改系统时间需要管理员权限。"},
      {{SetClockOutcome::AutomaticSyncOn, {}}, "系统时间未能更改：系统已开启自动时间同步。"},
      {{SetClockOutcome::NonexistentLocalTime, {}}, "系统时间未能更改：所选时间在本地时区不存在。"},
      {{SetClockOutcome::Failed, "Operation not permitted"}, "系统时间未能更改。Operation not permitted"},
      {{SetClockOutcome::Failed, {}}, "系统时间未能更改。"},
  };
  StoreServerTime(At(2008, 3, 5, 12, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clock.answer = c.answer;
    clock.sets.clear();
    clock.broadcasts = 0;
    host.boxes.clear();
    form.BtnOkClick();
    ASSERT_EQ(clock.sets.size(), 1u);
    EXPECT_EQ(clock.broadcasts, 1) << "the desktop is told after a refusal too";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, c.text);
    EXPECT_EQ(host.boxes[0].flags, 0x30u);
    EXPECT_EQ(host.boxes[0].title, "提示");
  }
}

// The clock is set while the window waits modally (the system may ask the user
// for a password first), and the box follows once the wait is over.
TEST_F(FormTest, ConfirmSetsTheClockInsideTheWindowsWait) {
  EventLog events;
  host.events = &events;
  clock.events = &events;
  StoreServerTime(At(2008, 3, 5, 12, 0, 0));
  for (const SetClockOutcome outcome : {SetClockOutcome::Set, SetClockOutcome::NotPermitted}) {
    events.clear();
    clock.answer = {outcome, {}};
    form.BtnOkClick();
    EXPECT_EQ(events, (EventLog{"wait", "set", "done", "box"}));
  }
  host.events = nullptr;
  clock.events = nullptr;
}

TEST_F(FormTest, LinkAndExit) {
  form.ImgLogoClick();
  ASSERT_EQ(host.pages.size(), 1u);
  EXPECT_EQ(host.pages[0], "http://127.0.0.1:1/soft/002.htm");
  EXPECT_TRUE(host.boxes.empty());
  form.BtnExitClick();
  EXPECT_EQ(host.closes, 1);
}

TEST(RunHandler, AnEscapedErrorGoesToTheErrorBoxAndNoFurther) {
  FakeHost host;
  bool after = false;
  RunHandler(host, [] { throw DateTimeReadError("2010/02/03"); });
  RunHandler(host, [&after] { after = true; });
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], "'2010/02/03' is not a valid date and time");
  EXPECT_TRUE(after);
}

TEST(ApplicationTitle, FileNameCutAtFirstDotRestLowerCase) {
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"/usr/bin/timesync", "timesync"},
      {"/opt/TimeSync", "Timesync"},
      {"C:\\Program Files\\TimeSync.EXE", "Timesync"},
      {"build/ui/qt/timesync-recording", "timesync-recording"},
      {"TIME.SYNC.exe", "Time"},
      {"./a.b/TimeSync", "Timesync"},
      {"/x/岚舟ABC.exe", "岚舟abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplicationTitleOf(c.path), c.title) << c.path;
}

using std::chrono::milliseconds;
using std::chrono::microseconds;

TEST(TickGridTest, TicksStayOnTheGrid) {
  struct Case {
    const char* what;
    std::vector<microseconds> fires;  // after the origin: when the timer really fired
    std::vector<milliseconds> delays; // what NextDelay answers at the start, then after each fire
  };
  const Case cases[] = {
      {"on time", {microseconds(1'000'000), microseconds(2'000'000)},
       {milliseconds(1000), milliseconds(1000), milliseconds(1000)}},
      {"late by 2.5 ticks: one tick, then back on the grid", {microseconds(3'500'000)},
       {milliseconds(1000), milliseconds(500)}},
      {"a little early: no second tick right behind", {microseconds(999'600), microseconds(2'000'000)},
       {milliseconds(1000), milliseconds(1001), milliseconds(1000)}},
      {"a little late", {microseconds(1'000'700)}, {milliseconds(1000), milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    const TickGrid::Clock::time_point origin{};
    TickGrid grid(origin);
    std::vector<milliseconds> delays{grid.NextDelay(origin)};
    for (microseconds fire : c.fires) delays.push_back(grid.NextDelay(origin + fire));
    EXPECT_EQ(delays, c.delays) << c.what;
  }
}

TEST(TickGridTest, NoDriftOverAnHour) {
  const TickGrid::Clock::time_point origin{};
  TickGrid grid(origin);
  auto now = origin;
  auto due = now + grid.NextDelay(now);
  for (int tick = 1; tick <= 3600; ++tick) {
    now = due + microseconds(7'300);  // every fire 7.3 ms late
    due = now + grid.NextDelay(now);
  }
  const auto last = std::chrono::duration_cast<microseconds>(due - origin);
  EXPECT_GE(last, microseconds(3'601'000'000));
  EXPECT_LT(last, microseconds(3'601'001'000));
}

}  // namespace
