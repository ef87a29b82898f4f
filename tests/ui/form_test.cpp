// TFrmMain's handlers against in-memory controls, a recording OS clock and a
// fake platform.
#include <gtest/gtest.h>

#include <chrono>

#include "clock/clockstate.h"
#include "tests/clock/at.h"
#include "tests/support/fakes.h"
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

std::string Text(const SystemTimeFields& f) {
  return std::to_string(f.wYear) + "-" + std::to_string(f.wMonth) + "-" + std::to_string(f.wDay) + " " +
         std::to_string(f.wHour) + ":" + std::to_string(f.wMinute) + ":" + std::to_string(f.wSecond) + "." +
         std::to_string(f.wMilliseconds);
}

constexpr const char* Success = "时间同步成功，感觉您的使用！";
constexpr const char* AutomaticSyncText =
    "系统时间未能更改：系统已开启自动时间同步。系统会通过网络自动保持时间准确，一般不需要再手动较准。"
    "如果仍要手动设置，请先关闭自动同步（GNOME：设置 → 日期和时间 → 自动设置日期和时间；"
    "或在终端运行 timedatectl set-ntp false），再点“确定”。";

class FormTest : public ::testing::Test, protected WindowOnFakes {
 protected:
  void SetUp() override {
    serverLabel.text = NotFetchedText;
    autoMode.checked = true;
    host.now = At(2008, 3, 5, 14, 7, 9);
    OpenWindow(".");
    form->FormCreate();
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
    form->FormCreate();
    EXPECT_EQ(localLabel.text, c.shown) << "FormCreate";
    host.now = c.now;
    form->TimerTimer();
    EXPECT_EQ(localLabel.text, c.shown) << "TimerTimer";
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
    form->TimerTimer();
  }
  EXPECT_EQ(serverLabel.text, NotFetchedText);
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
      {At(2008, 3, 5, 12, 0, 0, 499), "2008 年 03 月 05 日  12 时 00 分 01 秒"},
      {At(2008, 3, 5, 12, 0, 0, 500), "2008 年 03 月 05 日  12 时 00 分 02 秒"},
  };
  for (const Case& c : cases) {
    // The tick comes one second after the time was stored.
    const auto storedAt = std::chrono::steady_clock::now();
    StoreServerTime(c.stored, storedAt);
    host.steadyNow = storedAt + std::chrono::seconds(1);
    form->TimerTimer();
    EXPECT_EQ(serverLabel.text, c.shown);
    EXPECT_EQ(ReadServerTime(), AddSeconds(c.stored, 1));
  }
}

// The service sends its time half a second back, and the tick comes at any
// phase of its second: the label shows the service's second at the tick, the
// one the local clock beside it shows (both on the same true time), while
// ServerTime goes on by one second a tick.
TEST_F(FormTest, ServiceLabelShowsTheSecondOfTheTicksMoment) {
  using std::chrono::milliseconds;
  struct Case {
    int storedMs;               // the service's milliseconds when stored (its time half a second back)
    milliseconds firstTick;     // after the store
    const char* shown[3];       // after the first three ticks, one second apart
  };
  const Case cases[] = {
      // true time at the ticks 12:00:01.400, 02.400, 03.400
      {0, milliseconds(900), {"12 时 00 分 01 秒", "12 时 00 分 02 秒", "12 时 00 分 03 秒"}},
      // 12:00:02.200, ...: cut to the second the label showed 12:00:01, a second behind
      {900, milliseconds(800), {"12 时 00 分 02 秒", "12 时 00 分 03 秒", "12 时 00 分 04 秒"}},
      // 12:00:00.800, ...: cut to the second the label showed 12:00:01, a second ahead
      {100, milliseconds(200), {"12 时 00 分 00 秒", "12 时 00 分 01 秒", "12 时 00 分 02 秒"}},
      // 12:00:01.999, ...
      {499, milliseconds(1000), {"12 时 00 分 01 秒", "12 时 00 分 02 秒", "12 时 00 分 03 秒"}},
      // 12:00:02.010, ...: near the second's edge, where the jitter of a later tick would skip or repeat it
      {0, milliseconds(1510), {"12 时 00 分 02 秒", "12 时 00 分 03 秒", "12 时 00 分 04 秒"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedMs);
    const TDateTime stored = At(2008, 3, 5, 12, 0, 0, c.storedMs);
    const auto storedAt = std::chrono::steady_clock::now();
    StoreServerTime(stored, storedAt);
    for (int tick = 0; tick < 3; ++tick) {
      // The later ticks jitter (a loaded machine); the label still goes on one second a tick.
      const milliseconds jitter(tick == 1 ? 90 : tick == 2 ? -90 : 0);
      host.steadyNow = storedAt + c.firstTick + std::chrono::seconds(tick) + jitter;
      form->TimerTimer();
      EXPECT_EQ(serverLabel.text, std::string("2008 年 03 月 05 日  ") + c.shown[tick]) << "tick " << tick;
      EXPECT_EQ(SplitTime(ReadServerTime()), SplitTime(AddSeconds(stored, tick + 1))) << "what a confirm sets from";
    }
  }
}

TEST_F(FormTest, TenLateTicksAddExactlyTenSeconds) {
  const TDateTime stored = At(2008, 3, 5, 14, 7, 9);
  const auto storedAt = std::chrono::steady_clock::now();
  StoreServerTime(stored, storedAt);
  for (int i = 1; i <= 10; ++i) {
    host.now = At(2008, 3, 5, 14, 7, 9) + i * 3.7 / 86400;  // every tick 3.7 s late by the local clock
    host.steadyNow = storedAt + std::chrono::seconds(i);
    form->TimerTimer();
  }
  EXPECT_EQ(SplitTime(ReadServerTime()), SplitTime(AddSeconds(stored, 10)));
  EXPECT_EQ(serverLabel.text, "2008 年 03 月 05 日  14 时 07 分 19 秒");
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
    form->RBtnHandClick();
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
    osClock.sets.clear();
    osClock.takenAt.clear();
    host.boxes.clear();
    const ClockMoment clicked = std::chrono::steady_clock::now();
    form->BtnOkClick();
    const ClockMoment done = std::chrono::steady_clock::now();
    ASSERT_EQ(osClock.sets.size(), 1u);
    EXPECT_EQ(osClock.sets[0], c.target);
    ASSERT_EQ(osClock.takenAt.size(), 1u);
    EXPECT_TRUE(clicked <= osClock.takenAt[0] && osClock.takenAt[0] <= done) << "the value is the one of the click";
    EXPECT_EQ(ReadServerTime(), c.service) << "the service clock itself stays";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, Success);
    EXPECT_EQ(host.boxes[0].title, "提示");
    EXPECT_EQ(host.boxes[0].flags, 0x40u);
  }
}

TEST_F(FormTest, AutomaticConfirmBeforeTheServiceTimeOnlyWarns) {
  form->BtnOkClick();
  EXPECT_TRUE(osClock.sets.empty());
  EXPECT_EQ(osClock.broadcasts, 0);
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
    osClock.sets.clear();
    osClock.takenAt.clear();
    host.boxes.clear();
    const ClockMoment clicked = std::chrono::steady_clock::now();
    form->BtnOkClick();
    const ClockMoment done = std::chrono::steady_clock::now();
    ASSERT_EQ(osClock.sets.size(), 1u);
    EXPECT_EQ(osClock.sets[0], c.target);
    ASSERT_EQ(osClock.takenAt.size(), 1u);
    EXPECT_TRUE(clicked <= osClock.takenAt[0] && osClock.takenAt[0] <= done)
        << "the picked time is what the clock showed at the click";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, Success);
  }
}

// Each way the clock can stay as it was has its own warning, and none is
// followed by the success box.
TEST_F(FormTest, RefusedClockChangeSaysWhy) {
  // The reason as plain text, made a SetClockResult in the loop: mingw-w64's
  // GCC 12 takes strings inside a table of SetClockResults for uninitialized
  // (-Wmaybe-uninitialized, a false alarm).
  struct Case {
    SetClockOutcome outcome;
    const char* reason;
    std::string text;
  };
  const Case cases[] = {
      {SetClockOutcome::NotPermitted, "", "系统时间未能更改：更改系统时间需要管理员权限。"},
      // The system's words come only after ours, as a detail.
      {SetClockOutcome::NotPermitted, "Operation not permitted",
       "系统时间未能更改：更改系统时间需要管理员权限。（详细信息：Operation not permitted）"},
      {SetClockOutcome::NotPermitted, "不允许的操作",
       "系统时间未能更改：更改系统时间需要管理员权限。（详细信息：不允许的操作）"},
      {SetClockOutcome::AutomaticSyncOn, "", AutomaticSyncText},
      {SetClockOutcome::AutomaticSyncOn, "Automatic time synchronization is enabled",
       AutomaticSyncText + std::string("（详细信息：Automatic time synchronization is enabled）")},
      {SetClockOutcome::NonexistentLocalTime, "", "系统时间未能更改：所选时间在本地时区不存在。"},
      {SetClockOutcome::InvalidTime, "Invalid argument",
       "系统时间未能更改：系统不接受这个时间，请检查日期和时间是否正确。（详细信息：Invalid argument）"},
      {SetClockOutcome::TimedOut, "Method call timed out",
       "系统时间未能更改：设置时间的系统服务没有及时应答，请稍后再试。（详细信息：Method call timed out）"},
      {SetClockOutcome::ServiceMissing, "systemd-timedated is not running",
       "系统时间未能更改：本机没有运行设置时间的系统服务（systemd-timedated），请安装或启动它后再试。"
       "（详细信息：systemd-timedated is not running）"},
      {SetClockOutcome::SystemError, "Failed to set time: the RTC said <b>no</b>",
       "系统时间未能更改：系统报告了错误，请稍后再试。（详细信息：Failed to set time: the RTC said <b>no</b>）"},
      // Failed comes with its reason in words for the user already (the Windows clock step's).
      {SetClockOutcome::Failed, "设置时间的步骤拒绝了它的参数（代码 20）。",
       "系统时间未能更改。设置时间的步骤拒绝了它的参数（代码 20）。"},
      // Unknown: the clock may have changed, so nothing claims it did not.
      {SetClockOutcome::Unknown, "设置时间的步骤没有按时结束，系统时间可能已更改，也可能没有更改。请核对本机时间。",
       "设置时间的步骤没有按时结束，系统时间可能已更改，也可能没有更改。请核对本机时间。"},
      {SetClockOutcome::Failed, "", "系统时间未能更改。"},
  };
  StoreServerTime(At(2008, 3, 5, 12, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    osClock.answer = SetClockResult{c.outcome, c.reason};
    osClock.sets.clear();
    osClock.broadcasts = 0;
    host.boxes.clear();
    form->BtnOkClick();
    ASSERT_EQ(osClock.sets.size(), 1u);
    EXPECT_EQ(osClock.broadcasts, 1) << "the desktop is told after a refusal too";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, c.text);
    EXPECT_EQ(host.boxes[0].flags, 0x30u);
    EXPECT_EQ(host.boxes[0].title, "提示");
  }
}

// A service time a whole number of hours from the local clock is almost surely
// another time zone's: the first confirm warns and sets nothing, the next one
// with the same difference sets it.
TEST_F(FormTest, WholeHoursApartWarnBeforeSetting) {
  const TDateTime now = At(2008, 3, 5, 14, 7, 9, 300);
  struct Case {
    const char* what;
    double serviceAhead;  // seconds ServerTime is ahead of the local clock
    const char* warning;  // nullptr: set at once
  };
  const char* const eightAhead =
      "服务器时间比本机时间快整整 8 小时。这几乎可以肯定是两者的时区不同，而不是本机时钟不准，系统时间没有更改。"
      "请先检查本机的时区设置；如果确实要把本机时间改成服务器时间，请再点一次“确定”。";
  const Case cases[] = {
      {"Beijing beside UTC", 8 * 3600.0 - 1, eightAhead},  // the target (+1 s) exactly 8 h on
      {"Beijing beside UTC, 1.4 s late", 8 * 3600.0 - 2.4, eightAhead},
      {"Beijing beside UTC, 1.9 s early", 8 * 3600.0 + 0.9, eightAhead},
      {"one hour behind", -3600.0 - 1,
       "服务器时间比本机时间慢整整 1 小时。这几乎可以肯定是两者的时区不同，而不是本机时钟不准，系统时间没有更改。"
       "请先检查本机的时区设置；如果确实要把本机时间改成服务器时间，请再点一次“确定”。"},
      {"26 hours: the widest two zones apart", 26 * 3600.0 - 1,
       "服务器时间比本机时间快整整 26 小时。这几乎可以肯定是两者的时区不同，而不是本机时钟不准，系统时间没有更改。"
       "请先检查本机的时区设置；如果确实要把本机时间改成服务器时间，请再点一次“确定”。"},
      {"the same zone", 0.3, nullptr},
      {"8 h and 3 s", 8 * 3600.0 + 2, nullptr},
      {"half an hour", 1800.0, nullptr},
      {"27 hours: no two zones", 27 * 3600.0 - 1, nullptr},
      {"a year", 365 * 86400.0 - 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form = nullptr;
    OpenWindow(".");
    host.now = now;
    StoreServerTime(now + c.serviceAhead / 86400);
    osClock.sets.clear();
    osClock.broadcasts = 0;
    host.boxes.clear();
    form->BtnOkClick();
    if (!c.warning) {
      EXPECT_EQ(osClock.sets.size(), 1u);
      ASSERT_EQ(host.boxes.size(), 1u);
      EXPECT_EQ(host.boxes[0].text, Success);
      continue;
    }
    EXPECT_TRUE(osClock.sets.empty()) << "the first confirm sets nothing";
    EXPECT_EQ(osClock.broadcasts, 0);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, c.warning);
    EXPECT_EQ(host.boxes[0].title, "提示");
    EXPECT_EQ(host.boxes[0].flags, 0x30u);
    form->BtnOkClick();
    ASSERT_EQ(osClock.sets.size(), 1u) << "the second confirm sets it";
    EXPECT_EQ(Text(osClock.sets[0]), Text(SystemTimeFieldsOf(AddSeconds(ReadServerTime(), 1))));
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[1].text, Success);
  }
}

// Only the confirm right after the warning sets past it: another difference,
// or a confirm in between, and it warns again.
TEST_F(FormTest, WholeHoursWarningHoldsForTheNextConfirmOnly) {
  const TDateTime now = At(2008, 3, 5, 14, 7, 9);
  const TDateTime eightAhead = now + (8 * 3600.0 - 1) / 86400;
  const TDateTime sevenAhead = now + (7 * 3600.0 - 1) / 86400;
  struct Step {
    bool hand;         // a confirm in 手动设置
    TDateTime service;
    bool sets;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"warn, set, warn again", {{false, eightAhead, false}, {false, eightAhead, true}, {false, eightAhead, false}}},
      {"another difference warns anew", {{false, eightAhead, false}, {false, sevenAhead, false}, {false, sevenAhead, true}}},
      {"a manual confirm in between", {{false, eightAhead, false}, {true, eightAhead, true}, {false, eightAhead, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form = nullptr;
    OpenWindow(".");
    host.now = now;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      handMode.checked = step.hand;
      autoMode.checked = !step.hand;
      StoreServerTime(step.service);
      osClock.sets.clear();
      form->BtnOkClick();
      EXPECT_EQ(osClock.sets.size(), step.sets ? 1u : 0u) << "step " << i;
    }
  }
  handMode.checked = false;
  autoMode.checked = true;
}

// The clock is set while the window waits modally (the system may ask the user
// for a password first), and the box follows once the wait is over.
TEST_F(FormTest, ConfirmSetsTheClockInsideTheWindowsWait) {
  EventLog events;
  host.events = &events;
  osClock.events = &events;
  StoreServerTime(At(2008, 3, 5, 12, 0, 0));
  for (const SetClockOutcome outcome : {SetClockOutcome::Set, SetClockOutcome::NotPermitted}) {
    events.clear();
    osClock.answer = {outcome, {}};
    form->BtnOkClick();
    EXPECT_EQ(events, (EventLog{"wait", "set", "done", "box"}));
  }
  host.events = nullptr;
  osClock.events = nullptr;
}

TEST_F(FormTest, LinkAndExit) {
  form->ImgLogoClick();
  ASSERT_EQ(host.pages.size(), 1u);
  EXPECT_EQ(host.pages[0], "http://127.0.0.1:1/soft/002.htm");
  EXPECT_TRUE(host.boxes.empty());
  form->BtnExitClick();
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
