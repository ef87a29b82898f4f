// The Qt main window while a clock change waits: busy to look at, closed by
// 退出 and ×, and as it was afterwards.
#include <QLineEdit>
#include <QSignalSpy>
#include <condition_variable>
#include <mutex>

#include "tests/ui/qtwindow_fixture.h"

namespace {

// An OS clock whose change waits until the test lets it go, as one behind a
// permission prompt does.
struct HeldClock : OsClock {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  SetClockResult SetLocalTime(const SystemTimeFields&, ClockMoment) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.wait(lock, [this] { return released; });
    return {SetClockOutcome::Set, {}};
  }
  void BroadcastTimeChange() override {}
  bool Entered() {
    const std::lock_guard lock(mutex);
    return entered;
  }
  void Release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// While a clock change is under way the window shows that it waits: every
// control but 退出 disabled, the busy cursor over all of it, no click taken;
// 退出 and the window's close still end it (the program ends at once there).
// Afterwards each control is as it was.
TEST(QtWaitingWindowTest, LooksBusyAndStillClosesByExitOrItsCross) {
  struct Case {
    const char* what;
    std::function<void(OpenedPages&)> close;
  };
  const Case cases[] = {
      {"退出", [](OpenedPages& w) {
         QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, w.BtnExit->mapTo(&w, w.BtnExit->rect().center()));
       }},
      {"× (the window manager's close)", [](OpenedPages& w) { w.windowHandle()->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldClock clock;
    NoDownloader downloader;
    TQtWorkerBoxes boxes{qApp};
    OpenedPages window{TFrmMainServices{clock, downloader, boxes, ".", "http://127.0.0.1:1/do.asp",
                                        "http://127.0.0.1:1/soft/002.htm"}};
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.RBtnHand->mapTo(&window, QPoint(5, 8)));
    ASSERT_TRUE(window.DtpDate->isEnabled());
    QSignalSpy closed(&window, &TFrmMainWindow::Closed);

    const std::vector<QWidget*> disabled = {window.RBtnAuto, window.RBtnHand, window.DtpDate, window.DtpTime,
                                            window.BtnOk,    window.ImgLogo,  window.StaticText4};
    bool checked = false;
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&] {
      if (!window.Waiting() || !clock.Entered()) return;
      poll->stop();
      for (QWidget* control : disabled) EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
      EXPECT_TRUE(window.BtnExit->isEnabled());
      EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
      for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (widget->window() == &window) {
          EXPECT_EQ(widget->cursor().shape(), Qt::BusyCursor) << widget->metaObject()->className();
        }
      }
      QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.ImgLogo->mapTo(&window, QPoint(200, 40)));
      EXPECT_TRUE(window.pages.empty()) << "the banner takes no click";
      c.close(window);
      EXPECT_TRUE(WaitFor([&] { return closed.count() == 1; }, 5000)) << "closed while the change is under way";
      EXPECT_TRUE(window.Waiting());
      checked = true;
      clock.Release();
    });
    poll->start(20);
    bool resultShown = false;
    auto* boxPoll = new QTimer(&window);
    QObject::connect(boxPoll, &QTimer::timeout, &window, [&] {
      if (QMessageBox* box = window.OpenMainBox(); box && box->isVisible()) {
        boxPoll->stop();
        resultShown = true;
        box->accept();
      }
    });
    boxPoll->start(20);
    window.BtnOk->setFocus(Qt::OtherFocusReason);
    window.BtnOk->click();
    EXPECT_EQ(window.focusWidget(), window.BtnOk) << "the focus is back on 确定";
    EXPECT_TRUE(checked);
    EXPECT_TRUE(resultShown);
    EXPECT_FALSE(window.Waiting());
    for (QWidget* control : disabled) EXPECT_TRUE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_EQ(window.ImgLogo->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.StaticText4->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.DtpTime->findChild<QLineEdit*>()->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
  }
}

}  // namespace
