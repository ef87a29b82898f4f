// The Qt window with the real Linux clock, against a fake timedated on a
// private bus: the tick goes on while the answer is pending (polkit asking the
// user), the window takes no input meanwhile and starts no second call, the
// clock set is the window's value plus the time polkit took, and every answer
// ends in its own box. The executable runs with CAP_SYS_TIME
// dropped and refuses to run otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

#include "clock/clockstate.h"
#include "clock/localmoment.h"
#include "clock/osclock_linux.h"
#include "tests/clock/at.h"
#include "tests/osclock/privatebus.h"
#include "tests/support/fakes.h"
#include "tests/ui/waitfor.h"
#include "ui/qt/mainwindow.h"
#include "ui/qt/startup.h"
#include "ui/qt/workerboxes.h"

namespace {

class QtWindowTimedatedTest : public ::testing::Test {
 protected:
  // The recording clock in front of the real Linux clock: what the window
  // hands it is recorded, with the realtime clock at the moment the fields
  // were taken, and passed on.
  QtWindowTimedatedTest() {
    notingClock.respond = [this](const SystemTimeFields& fields, ClockMoment takenAt) {
      const ClockReadings now = ReadClocks();
      realtimeAtTaken =
          now.realtimeUsec - std::chrono::duration_cast<std::chrono::microseconds>(now.steady - takenAt).count();
      return clock.SetLocalTime(fields, takenAt);
    };
    notingClock.onBroadcast = [this] { clock.BroadcastTimeChange(); };
  }

  void SetUp() override {
    ASSERT_FALSE(bus.Address().empty()) << FileText(bus.DaemonLog());
    window.afterTick = [this] { ++ticks; };
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    StoreServerTime(At(2010, 2, 3, 4, 5, 6));
  }

  // A click that comes through the window system, as the user's does.
  void ClickThroughWindow(QWidget* w) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, w->mapTo(&window, w->rect().center()));
  }

  // Clicks 确定 and returns the text of the box the command ends with (closing it).
  QString ConfirmAndTakeTheBox() {
    QString text;
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [this, poll, &text] {
      if (QMessageBox* box = window.OpenMainBox(); box && box->isVisible()) {
        poll->stop();
        poll->deleteLater();
        text = box->text();
        box->accept();
      }
    });
    poll->start(20);
    ClickThroughWindow(window.BtnOk);
    return text;
  }

  PrivateBus bus;
  std::vector<std::int64_t> fallbackCalls;
  LinuxOsClock clock{bus.Address(), [this](std::int64_t usec) {
                       fallbackCalls.push_back(usec);
                       return SetClockResult{SetClockOutcome::Set, {}};
                     }};
  RecordingClock notingClock;
  long long realtimeAtTaken = 0;
  NoDownloader downloader;
  TQtWorkerBoxes workerBoxes{qApp};
  TFrmMainWindow window{TFrmMainServices{notingClock, downloader, workerBoxes, ".", "http://127.0.0.1:1/do.asp",
                                               "http://127.0.0.1:1/soft/002.htm"}};
  int ticks = 0;
};

TEST_F(QtWindowTimedatedTest, TicksGoOnWhileTheAnswerIsPendingAndTheWindowTakesNoInput) {
  FakeTimedated timedated(bus.Address(), "accept", 3000);
  ASSERT_TRUE(timedated.Ready());

  int ticksWhileWaiting = -1;
  bool handChecked = true;
  // As soon as the window waits for timedated (polled; the click below returns
  // only when the wait is over).
  auto* whileWaiting = new QTimer(&window);
  QObject::connect(whileWaiting, &QTimer::timeout, &window, [&, whileWaiting] {
    if (!window.Waiting()) return;
    whileWaiting->stop();
    whileWaiting->deleteLater();
    ASSERT_TRUE(window.Waiting());
    const int before = ticks;
    // A second click, the mode button, Enter: none gets through while waiting.
    ClickThroughWindow(window.BtnOk);
    ClickThroughWindow(window.RBtnHand);
    window.BtnOk->setFocus();
    QTest::keyClick(window.windowHandle(), Qt::Key_Return);
    window.BtnOk->click();  // not even a click from inside the program
    WaitFor([&] { return ticks >= before + 2; }, 2400);
    ticksWhileWaiting = ticks - before;
    handChecked = window.RBtnHand->isChecked();
  });
  whileWaiting->start(20);
  const QString text = ConfirmAndTakeTheBox();

  EXPECT_GE(ticksWhileWaiting, 2) << "the tick went on while timedated took 3 s";
  EXPECT_FALSE(handChecked) << "the window took a click while waiting";
  EXPECT_EQ(text, QString("时间同步成功，感觉您的使用！"));
  const std::optional<SetTimeCall> call = timedated.TakeCall();
  ASSERT_TRUE(call.has_value());
  // The clock set is the value the window computed at the click plus the time
  // since, polkit's 3 s included.
  ASSERT_EQ(notingClock.sets.size(), 1u);
  const LocalMoment value = LocalMomentOf(notingClock.sets[0]);
  ASSERT_EQ(value.kind, LocalMoment::Kind::Moment);
  ASSERT_TRUE(call->applied && call->appliedAt);
  const long long sinceClick = *call->appliedAt - realtimeAtTaken;
  EXPECT_GE(sinceClick, 3'000'000);
  EXPECT_NEAR(static_cast<double>(*call->applied), static_cast<double>(value.usecUtc + sinceClick), 50'000.0);
  EXPECT_FALSE(timedated.TakeCall(1500).has_value()) << "a second SetTime was sent";
  EXPECT_FALSE(window.Waiting());
  ClickThroughWindow(window.RBtnHand);
  EXPECT_TRUE(window.RBtnHand->isChecked()) << "usable again afterwards";
  EXPECT_TRUE(fallbackCalls.empty());
}

// Each answer of timedated, as the user reads it.
TEST_F(QtWindowTimedatedTest, EachRefusalHasItsOwnBox) {
  struct Case {
    const char* answer;
    const char* text;
  };
  const Case cases[] = {
      {"cancelled",
       "系统时间未能更改：更改系统时间需要管理员权限。（详细信息：Authentication dialog was dismissed by the user）"},
      {"deny", "系统时间未能更改：更改系统时间需要管理员权限。（详细信息：Permission denied）"},
      {"auth-required", "系统时间未能更改：更改系统时间需要管理员权限。（详细信息：Interactive authentication required.）"},
      {"ntp",
       "系统时间未能更改：系统已开启自动时间同步。系统会通过网络自动保持时间准确，一般不需要再手动较准。"
       "如果仍要手动设置，请先关闭自动同步（GNOME：设置 → 日期和时间 → 自动设置日期和时间；"
       "或在终端运行 timedatectl set-ntp false），再点“确定”。（详细信息：Automatic time synchronization is enabled）"},
      {"noreply", "系统时间未能更改：设置时间的系统服务没有及时应答，请稍后再试。（详细信息：Method call timed out）"},
      {"failed",
       "系统时间未能更改：系统报告了错误，请稍后再试。（详细信息：Failed to set time: the RTC said <b>no</b>）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeTimedated timedated(bus.Address(), c.answer);
    ASSERT_TRUE(timedated.Ready());
    EXPECT_EQ(ConfirmAndTakeTheBox(), QString::fromUtf8(c.text));
    EXPECT_TRUE(timedated.TakeCall().has_value());
  }
  EXPECT_TRUE(fallbackCalls.empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (!ClockCapabilityDropped()) {
    std::fprintf(stderr, "qtwindow_timedated_test: CAP_SYS_TIME is not dropped; run it through "
                         "tests/osclock/without-clock-capability\n");
    std::abort();
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallQtTranslations(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
