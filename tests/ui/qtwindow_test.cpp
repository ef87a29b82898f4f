// The Qt main window on the offscreen platform: layout, texts, initial states,
// keyboard focus, and the modality of the two kinds of message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <memory>
#include <thread>

#include "buildsettings.h"
#include "clock/clockstate.h"
#include "tests/clock/zonefortest.h"
#include "tests/support/fakes.h"
#include "tests/ui/waitfor.h"
#include "ui/qt/mainwindow.h"
#include "ui/qt/noticebox.h"
#include "ui/qt/startup.h"
#include "ui/qt/workerboxes.h"

namespace {

// Scans every top-level window of the application and returns the first visible QMessageBox that
// is not `other`, or nullptr when there is none. A box with a parent widget is still a window, so
// worker boxes parented to the main window are found here too. Passing nullptr finds any visible
// box. When several match, the order of QApplication::topLevelWidgets() decides which one is
// returned.
QMessageBox* TopLevelBoxOtherThan(QMessageBox* other) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box != other && box->isVisible()) return box;
  }
  return nullptr;
}

// The real main window with OpenPage overridden: each requested URL is recorded instead of opened.
// This lets tests check the banner and the link label without anything leaving the process.
struct OpenedPages : TFrmMainWindow {
  using TFrmMainWindow::TFrmMainWindow;
  // The URLs in the order OpenPage received them; empty until something is clicked.
  std::vector<std::string> pages;
  void OpenPage(const std::string& url) override { pages.push_back(url); }
};

// Fixture that builds a fresh, shown and active main window for each test. Members are constructed
// in declaration order and destroyed in reverse. So the clock, the downloader and the worker boxes
// that the window's services refer to exist before the window and outlive it.
class QtWindowTest : public ::testing::Test {
 protected:
  // The clock the window sets; tests read its `sets` list to see each time it was set and with
  // which fields.
  RecordingClock clock;
  NoDownloader downloader;
  // Worker boxes take qApp and, in SetUp, the window as owner. A box requested from another thread
  // appears parented to the main window.
  TQtWorkerBoxes workerBoxes{qApp};
  // The last string is the page that the banner and the link label open, as
  // BannerAndLinkLabelOpenTheProductPage checks. "." is passed as the third service argument.
  OpenedPages window{TFrmMainServices{clock, downloader, workerBoxes, ".", "http://127.0.0.1:1/do.asp",
                                            "http://127.0.0.1:1/soft/002.htm"}};
  // Counts calls of afterTick. Tests compare it before and after a wait to prove the window's
  // timer keeps running while a box is open.
  int ticks = 0;

  // Order matters here. The owner is set before any box can open, so worker boxes get the window
  // as parent. The window must be exposed and active before the tests' keys are sent, because they
  // go to its QWindow.
  void SetUp() override {
    // The WorkerBoxBlocksNothing test expects workerBox->parentWidget() to be this window, which
    // depends on this call.
    workerBoxes.SetOwnerWindow(&window);
    // Installed before show(), so no tick is missed once the timer runs.
    window.afterTick = [this] { ++ticks; };
    window.show();
    window.activateWindow();
    // These are ASSERTs inside SetUp: a window that never shows or never becomes active skips the
    // test body.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // Runs check(box) from the event loop once a box of the main thread is open.
  void WhenMainBoxOpens(std::function<void(QMessageBox*)> check) {
    // The poll timer is parented to the window, so it is deleted with the window even if no box
    // ever opens. It has to be a timer: the click that opens a main box does not return until the
    // box closes, so the check can only run from events handled inside the box's own loop.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [this, poll, check] {
      // OpenMainBox gives the box the main thread currently has open, or null. The visibility
      // check skips a box that exists but is not shown yet.
      if (QMessageBox* box = window.OpenMainBox(); box && box->isVisible()) {
        // Stopped before check runs, because check may spin the event loop (WaitFor) and must not
        // be entered a second time.
        poll->stop();
        // deleteLater defers the deletion until control has left this timeout slot.
        poll->deleteLater();
        // Each check in this file ends by accepting the box. That ends the box's loop and lets the
        // opening call return.
        check(box);
      }
    });
    poll->start(20);
  }

  // A click that comes through the window system, so that a modal box can block it.
  void ClickThroughWindow(QWidget* w) {
    // Takes the centre of w in main-window coordinates and clicks the main window's QWindow there.
    // The press lands on whatever widget the window system finds at that point, not on w directly.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, w->mapTo(&window, w->rect().center()));
  }

  // Keys as the window system delivers them: to the focused control, or to an
  // open popup.
  void Keys(std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys) {
    for (const auto& [key, modifiers] : keys) {
      // The target is chosen again for each key. A key such as F4 can open a popup, and the keys
      // after it must reach the popup rather than the main window.
      QWindow* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget()->windowHandle()
                                                          : window.windowHandle();
      QTest::keyClick(target, key, modifiers);
    }
  }
  // Turns each character into a key press as Qt::Key_0 plus its digit; for example '7' gives
  // Qt::Key_0 + 7, which is Qt::Key_7. Only the characters '0' to '9' give digit keys.
  void Type(const char* digits) {
    for (const char* d = digits; *d; ++d) Keys({{static_cast<Qt::Key>(Qt::Key_0 + (*d - '0')), Qt::NoModifier}});
  }

  // Switches to manual mode the way a user does. A failed ASSERT here returns from this helper
  // only, so the caller carries on afterwards.
  void EnterManualMode() {
    ClickThroughWindow(window.RBtnHand);
    ASSERT_TRUE(window.DtpDate->isEnabled());
  }
};

// What the system locale's Qt texts read (the tests run under zh_CN and under en_US).
struct QtTexts {
  // Compared exactly with QLocale::system().name(), for example "zh_CN".
  const char* locale;
  const char* ok;             // the boxes' button
  const char* december;       // the calendar's month header
  const char* selectAll;      // in the pickers' context menu
};
// One row per system locale the tests run under; under any other locale the lookup below yields
// null.
const QtTexts KnownQtTexts[] = {
    {"zh_CN", "确定", "十二月", "全选"},
    {"en_US", "OK", "December", "Select All"},
};

// Returns the row whose locale equals the system locale's name, or nullptr.
// QtsOwnTextsInTheDesktopsLanguage then fails and prints the locale it has no row for.
const QtTexts* QtTextsOfSystemLocale() {
  for (const QtTexts& t : KnownQtTexts) {
    if (QLocale::system().name() == QLatin1String(t.locale)) return &t;
  }
  return nullptr;
}

// Every listed control must sit at exactly this rectangle in window coordinates, and the window at
// exactly 433×394.
TEST_F(QtWindowTest, ControlsStandWhereTheTableSays) {
  struct Case {
    const char* name;
    QWidget* control;
    QRect geometry;
  };
  // StaticText5's 4×4 is the size an empty TQtLabel takes, as the label test below shows for an
  // empty text.
  const Case cases[] = {
      {"ImgLogo", window.ImgLogo, QRect(0, 0, 433, 90)},
      {"DtpDate", window.DtpDate, QRect(71, 243, 96, 21)},
      {"DtpTime", window.DtpTime, QRect(179, 243, 80, 21)},
      {"RBtnAuto", window.RBtnAuto, QRect(25, 182, 113, 17)},
      {"RBtnHand", window.RBtnHand, QRect(25, 214, 113, 17)},
      {"BtnOk", window.BtnOk, QRect(333, 273, 75, 25)},
      {"BtnExit", window.BtnExit, QRect(333, 310, 75, 25)},
      {"StaticText5", window.StaticText5, QRect(25, 360, 4, 4)},
  };
  // The name is streamed into the failure message, so a mismatch says which control moved.
  for (const Case& c : cases) EXPECT_EQ(c.control->geometry(), c.geometry) << c.name;
  EXPECT_EQ(window.size(), QSize(433, 394));
}

// Labels keep a fixed top-left corner, and their size is computed from their current text and
// font.
TEST_F(QtWindowTest, LabelsSitAtTheirLeftTopAndSizeToTheirText) {
  struct Case {
    const char* name;
    TQtLabel* label;
    QPoint topLeft;
    QString text;
  };
  const Case cases[] = {
      {"StaticText1", window.StaticText1, {74, 117}, "北京时间"},
      {"StaticText2", window.StaticText2, {74, 149}, "本机时间"},
      {"TxtServerTime", window.TxtServerTime, {132, 117}, "正在努力获取中..."},
      {"StaticText6", window.StaticText6, {25, 368}, QString("联系方式：") + ContactReference},
      {"StaticText3", window.StaticText3, {192, 368}, "此程序源代码出售  提供软件定制开发服务"},
      {"StaticText4", window.StaticText4, {25, 316}, "北京时间 - 国家授时中心标准时间"},
      {"StaticText7", window.StaticText7, {25, 343}, "由于网络延时等原因，可能会有1秒左右的误差。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.label->pos(), c.topLeft) << c.name;
    EXPECT_EQ(c.label->text(), c.text) << c.name;
    const QFontMetrics m(c.label->font());
    // The size is the text's advance plus 4 by the font's line height plus 4. For example, a text
    // 100 pixels wide in a 13-pixel font gives 104×17.
    EXPECT_EQ(c.label->size(), QSize(m.horizontalAdvance(c.text) + 4, m.height() + 4)) << c.name;
  }
  // Only the position of TxtLocalTime is checked; its text is not fixed here.
  EXPECT_EQ(window.TxtLocalTime->pos(), QPoint(132, 149));

  // A new text grows the label to the right from the same left edge.
  TQtLabel* label = window.TxtServerTime;
  // Remembered so the longer text can be shown to change the width alone.
  const int height = label->height();
  label->SetText("2008 年 03 月 05 日  14 时 07 分 09 秒");
  EXPECT_EQ(label->pos(), QPoint(132, 117));
  // The width is recomputed from the new text with the same +4 rule.
  EXPECT_EQ(label->width(), QFontMetrics(label->font()).horizontalAdvance(label->text()) + 4);
  EXPECT_EQ(label->height(), height);
  // With no text both dimensions drop to 4: the label does not keep the font's height when empty.
  label->SetText("");
  EXPECT_EQ(label->size(), QSize(4, 4));
}

// Checks the state right after construction: fixed size with no maximize button, fonts, the
// automatic mode with both pickers disabled, the texts, the cursors and a running precise timer.
TEST_F(QtWindowTest, WindowAndInitialStates) {
  EXPECT_EQ(window.windowTitle(), QString("岚舟时间较准器 v1.0"));
  EXPECT_EQ(window.minimumSize(), QSize(433, 394));
  EXPECT_EQ(window.maximumSize(), QSize(433, 394));
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  // The window background must use the same colour as buttons.
  EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
  EXPECT_EQ(window.font().family(), QString("MS Sans Serif"));
  EXPECT_EQ(window.font().pixelSize(), 11);
  // Requires WenQuanYi Micro Hei among the substitutes of MS Sans Serif. On failure the whole
  // substitute list is printed.
  EXPECT_TRUE(QFont::substitutes("MS Sans Serif").contains("WenQuanYi Micro Hei", Qt::CaseInsensitive)) << QFont::substitutes("MS Sans Serif").join(",").toStdString();

  EXPECT_TRUE(window.RBtnAuto->isChecked());
  EXPECT_FALSE(window.RBtnHand->isChecked());
  EXPECT_FALSE(window.DtpDate->isEnabled());
  EXPECT_FALSE(window.DtpTime->isEnabled());
  EXPECT_EQ(window.RBtnAuto->text(), QString("自动较准"));
  EXPECT_EQ(window.RBtnHand->text(), QString("手动设置"));
  EXPECT_EQ(window.BtnOk->text(), QString("确定"));
  EXPECT_EQ(window.BtnExit->text(), QString("退出"));
  EXPECT_EQ(window.DtpDate->displayFormat(), QString("yyyy-MM-dd"));
  EXPECT_TRUE(window.DtpDate->calendarPopup());
  EXPECT_EQ(window.DtpTime->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
  // Before any fetch, the stored server time holds the not-fetched marker.
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);

  EXPECT_TRUE(window.StaticText1->font().bold());
  EXPECT_TRUE(window.StaticText2->font().bold());
  EXPECT_FALSE(window.TxtServerTime->font().bold());
  EXPECT_EQ(window.StaticText4->palette().color(QPalette::WindowText), QColor(Qt::blue));
  EXPECT_EQ(window.StaticText4->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(window.ImgLogo->cursor().shape(), Qt::PointingHandCursor);
  // The timer is already running once the window is shown, with Qt::PreciseTimer.
  EXPECT_TRUE(window.Timer->isActive());
  EXPECT_EQ(window.Timer->timerType(), Qt::PreciseTimer);
}

// CentredPosition(screen, outer) halves the free space in each direction, rounding down, from the
// screen's top-left. Example: a 1280×1024 screen and a 441×423 frame give (1280−441)/2 = 419.5 →
// 419 and (1024−423)/2 = 300.5 → 300. On a 400×300 screen smaller than the frame the result is
// (0,0), not negative. A screen starting at x=1280 adds 1280 to (1024−433)/2 = 295.
TEST_F(QtWindowTest, CentredOnTheWholeScreenNeverBelowZero) {
  struct Case {
    QRect screen;
    QSize outer;
    QPoint topLeft;
  };
  const Case cases[] = {
      {QRect(0, 0, 1280, 1024), QSize(433, 394), QPoint(423, 315)},
      {QRect(0, 0, 1280, 1024), QSize(441, 423), QPoint(419, 300)},
      {QRect(0, 0, 1920, 1080), QSize(434, 395), QPoint(743, 342)},
      {QRect(0, 0, 400, 300), QSize(433, 394), QPoint(0, 0)},
      {QRect(1280, 0, 1024, 768), QSize(433, 394), QPoint(1280 + 295, 187)},
  };
  for (const Case& c : cases) EXPECT_EQ(TFrmMainWindow::CentredPosition(c.screen, c.outer), c.topLeft);
}

// Both the banner and the blue link label pass the product page to OpenPage, so the two recorded
// URLs must be equal.
TEST_F(QtWindowTest, BannerAndLinkLabelOpenTheProductPage) {
  QTest::mouseClick(window.ImgLogo, Qt::LeftButton, {}, QPoint(200, 40));
  QTest::mouseClick(window.StaticText4, Qt::LeftButton, {}, QPoint(10, 5));
  ASSERT_EQ(window.pages.size(), 2u);
  EXPECT_EQ(window.pages[0], "http://127.0.0.1:1/soft/002.htm");
  EXPECT_EQ(window.pages[1], window.pages[0]);
}

// Each order list ends with its first stop again, so the last Tab must wrap round. The backward
// walk expects the same list in reverse. In automatic mode the disabled pickers are skipped, and
// labels are never Tab stops.
TEST_F(QtWindowTest, TabVisitsTheTabStopsOnly) {
  struct Case {
    bool hand;
    std::vector<QWidget*> order;
  };
  const Case cases[] = {
      {false, {window.RBtnAuto, window.BtnOk, window.BtnExit, window.RBtnAuto}},
      {true, {window.RBtnHand, window.DtpDate, window.DtpTime, window.BtnOk, window.BtnExit, window.RBtnHand}},
  };
  for (const Case& c : cases) {
    // Sets the case's mode by clicking the radio directly, then checks that the date picker
    // followed.
    QTest::mouseClick(c.hand ? window.RBtnHand : window.RBtnAuto, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_EQ(window.DtpDate->isEnabled(), c.hand);
    // Focus is put on the first stop so every walk starts from a known place.
    c.order.front()->setFocus();
    for (std::size_t i = 1; i < c.order.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), c.order[i]) << "hand " << c.hand << " step " << i;
    }
    // Walks back from the last index down to 1, expecting the stop before each one.
    for (std::size_t i = c.order.size() - 1; i > 0; --i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
      EXPECT_EQ(QApplication::focusWidget(), c.order[i - 1]) << "back, hand " << c.hand << " step " << i;
    }
  }
}

// The arrows select the mode button they reach, as on Windows, and the
// pickers follow at once; between the two buttons Qt's own group does it.
TEST_F(QtWindowTest, ArrowsSelectTheModeButtonTheyReach) {
  // `from` is the widget focused before the key, `to` the one expected to get focus, and
  // `nextTabStop` where Tab must go afterwards. The last field shows that the Tab chain follows
  // the new mode.
  struct Case {
    const char* what;
    bool hand;  // the mode before
    QWidget* from;
    Qt::Key key;
    QWidget* to;
    bool handAfter;
    QWidget* nextTabStop;
  };
  // Arrows that land on a mode button also check it. The last case lands on the date picker, which
  // is no radio, so the mode stays manual.
  const Case cases[] = {
      {"Down from 自动较准", false, window.RBtnAuto, Qt::Key_Down, window.RBtnHand, true, window.DtpDate},
      {"Right from 自动较准", false, window.RBtnAuto, Qt::Key_Right, window.RBtnHand, true, window.DtpDate},
      {"Up from 确定", false, window.BtnOk, Qt::Key_Up, window.RBtnHand, true, window.DtpDate},
      {"Up from 手动设置", true, window.RBtnHand, Qt::Key_Up, window.RBtnAuto, false, window.BtnOk},
      {"Left from 手动设置", true, window.RBtnHand, Qt::Key_Left, window.RBtnAuto, false, window.BtnOk},
      {"Right from the last label", true, window.StaticText7, Qt::Key_Right, window.RBtnAuto, false, window.BtnOk},
      {"Down from 手动设置", true, window.RBtnHand, Qt::Key_Down, window.DtpDate, true, window.DtpTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is set through the window for each case, so cases do not depend on the one before.
    ClickThroughWindow(c.hand ? window.RBtnHand : window.RBtnAuto);
    ASSERT_EQ(window.DtpDate->isEnabled(), c.hand);
    c.from->setFocus();
    Keys({{c.key, Qt::NoModifier}});
    EXPECT_EQ(QApplication::focusWidget(), c.to);
    EXPECT_EQ(window.RBtnHand->isChecked(), c.handAfter);
    EXPECT_NE(window.RBtnAuto->isChecked(), c.handAfter);
    // The pickers are enabled or disabled as soon as the arrow has changed the mode, with no
    // further event needed.
    EXPECT_EQ(window.DtpDate->isEnabled(), c.handAfter) << "the pickers follow the mode";
    EXPECT_EQ(window.DtpTime->isEnabled(), c.handAfter);
    // Tab after the arrow must reach the next stop of the new mode, for example DtpDate in manual
    // mode or BtnOk in automatic mode.
    Keys({{Qt::Key_Tab, Qt::NoModifier}});
    EXPECT_EQ(QApplication::focusWidget(), c.nextTabStop);
  }
}

// A click anywhere in a mode button's box selects it, beside its text too.
TEST_F(QtWindowTest, ModeButtonsTakeAClickAnywhereInTheirBox) {
  // Points spread over the 113×17 box: the corner (0,0), beside the text at x 60 and 105, and near
  // the bottom-right corner at (112,16).
  const QPoint points[] = {{5, 8}, {60, 8}, {105, 3}, {112, 16}, {0, 0}};
  for (const QPoint& at : points) {
    SCOPED_TRACE(QString("%1,%2").arg(at.x()).arg(at.y()).toStdString());
    // Clicked through the main window, so the press goes wherever that point falls in the layout.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.RBtnHand->mapTo(&window, at));
    EXPECT_TRUE(window.RBtnHand->isChecked());
    EXPECT_TRUE(window.DtpDate->isEnabled());
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.RBtnAuto->mapTo(&window, at));
    EXPECT_TRUE(window.RBtnAuto->isChecked());
    EXPECT_FALSE(window.DtpDate->isEnabled());
  }
}

// An assistive tool's toggle changes the mode as a click does: the pickers follow.
TEST_F(QtWindowTest, TheAccessibleToggleChangesTheModeAndThePickersFollow) {
  struct Case {
    TQtRadio* button;
    bool hand;
  };
  // The sequence hand, auto, hand means each toggle targets the button that is not checked, so
  // every step changes the mode.
  const Case cases[] = {{window.RBtnHand, true}, {window.RBtnAuto, false}, {window.RBtnHand, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button->text().toStdString());
    // The button's accessible interface must exist and offer the toggle action, or the case stops
    // there.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.button);
    ASSERT_NE(accessible, nullptr);
    QAccessibleActionInterface* actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    // Lets events queued by the toggle be handled before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.RBtnHand->isChecked(), c.hand);
    EXPECT_EQ(window.DtpDate->isEnabled(), c.hand);
    EXPECT_EQ(window.DtpTime->isEnabled(), c.hand);
  }
}

// Odd steps press Right and even steps press Down, showing that both move forward through the same
// order. Labels are included, and the order wraps from the last label back to RBtnAuto.
TEST_F(QtWindowTest, ArrowKeysVisitEnabledControlsLabelsIncluded) {
  const std::vector<QWidget*> forward = {window.BtnOk,         window.BtnExit,      window.StaticText1,
                                         window.StaticText2,   window.TxtServerTime, window.TxtLocalTime,
                                         window.StaticText5,   window.StaticText6,  window.StaticText3,
                                         window.StaticText4,   window.StaticText7,  window.RBtnAuto};
  // Start from BtnOk; the pickers are disabled in automatic mode, so they are not in this order.
  window.BtnOk->setFocus();
  for (std::size_t i = 1; i < forward.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), i % 2 ? Qt::Key_Right : Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), forward[i]) << "step " << i;
  }
  // Left goes back one place, from RBtnAuto to the last label.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
  EXPECT_EQ(QApplication::focusWidget(), window.StaticText7);
  EXPECT_TRUE(window.RBtnAuto->isChecked()) << "passing the labels checks nothing";

  // With the pickers enabled they take the focus, and keep Up/Down for their fields.
  QTest::mouseClick(window.RBtnHand, Qt::LeftButton, {}, QPoint(5, 8));
  window.RBtnHand->setFocus();
  // Down from the manual radio enters the date picker.
  QTest::keyClick(window.RBtnHand, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), window.DtpDate);
  // Inside the picker, Up steps a field and leaves the focus where it is.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), window.DtpDate);
}

// Each picker holds a whole date and time. An edit of the date changes only the date part, and an
// edit of the time only the time part. From 2010-02-03 17:18:19, the date picker ends at
// 2011-05-06 17:18:19 and the time picker at 2010-02-03 04:05:06.
TEST_F(QtWindowTest, EachPickerKeepsAFullDateAndTime) {
  const TDateTime value = ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{17, 18, 19, 0});
  window.DtpDate->SetValue(value);
  window.DtpTime->SetValue(value);
  window.DtpDate->setDate(QDate(2011, 5, 6));  // what the user's edit does
  window.DtpTime->setTime(QTime(4, 5, 6));
  EXPECT_EQ(SplitDate(window.DtpDate->Value()), (CalendarDate{2011, 5, 6}));
  EXPECT_EQ(SplitTime(window.DtpDate->Value()), (ClockTime{17, 18, 19, 0}));
  EXPECT_EQ(SplitDate(window.DtpTime->Value()), (CalendarDate{2010, 2, 3}));
  EXPECT_EQ(SplitTime(window.DtpTime->Value()), (ClockTime{4, 5, 6, 0}));
}

// Path: the click opens the warning box and does not return until the box is closed. The poll
// inside the box's loop checks the box, waits for two ticks, tries a click that must be blocked,
// then accepts.
TEST_F(QtWindowTest, MainBoxBlocksTheWindowWhileTheTickGoesOn) {
  bool checked = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    EXPECT_EQ(box->text(), QString("服务器时间有误，请重启软件试试。"));
    EXPECT_EQ(box->windowTitle(), QString("提示"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &window);

    const int before = ticks;
    // At least two ticks must arrive within 3.5 seconds while the box is open.
    EXPECT_TRUE(WaitFor([&] { return ticks >= before + 2; }, 3500)) << "ticks go on under the box";

    // This click goes through the window system, so the window-modal box can block it.
    ClickThroughWindow(window.RBtnHand);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.RBtnHand->isChecked()) << "the window takes no clicks";
    checked = true;
    box->accept();
  });
  window.BtnOk->click();  // automatic mode, nothing fetched: the warning box
  EXPECT_TRUE(checked);
  // Once accepted, the window no longer reports an open main box, and clicks reach it again.
  EXPECT_EQ(window.OpenMainBox(), nullptr);
  ClickThroughWindow(window.RBtnHand);
  EXPECT_TRUE(window.RBtnHand->isChecked()) << "usable again after the box";
}

// The application name that main sets becomes the box's title.
TEST_F(QtWindowTest, AnEscapedErrorShowsTheErrorBoxWithTheApplicationTitle) {
  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), QCoreApplication::applicationName());
    EXPECT_EQ(box->text(), QString("'2010/02/03' is not a valid date and time."));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    seen = true;
    box->accept();
  });
  // RunHandler runs the handler. The thrown DateTimeReadError ends in a Critical box with the text
  // shown above, and RunHandler returns only after that box is closed.
  RunHandler(window, [] { throw DateTimeReadError("2010/02/03"); });
  EXPECT_TRUE(seen);
}

// ShowMessageBox called from a worker thread does not return until its box is closed. Meanwhile
// the main window keeps ticking, takes clicks, and can open its own modal box beside it.
TEST_F(QtWindowTest, WorkerBoxBlocksNothingAndAMainBoxCanOpenBesideIt) {
  std::atomic<bool> workerReturned{false};
  std::thread worker([&] {
    workerBoxes.ShowMessageBox("notice", "提示", MB_Information);
    workerReturned = true;
  });
  QMessageBox* workerBox = nullptr;
  // Waits until the worker's box appears; no other box is open at this point.
  ASSERT_TRUE(WaitFor([&] { return (workerBox = TopLevelBoxOtherThan(nullptr)) != nullptr; }));
  // Kept above the main window by the window manager, blocking neither.
  EXPECT_EQ(workerBox->parentWidget(), &window);
  ASSERT_NE(workerBox->windowHandle(), nullptr);
  EXPECT_EQ(workerBox->windowHandle()->transientParent(), window.windowHandle());
  EXPECT_EQ(workerBox->windowModality(), Qt::NonModal);
  // A non-modal box leaves no active modal widget in the application.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(workerBox->icon(), QMessageBox::Information);
  EXPECT_EQ(workerBox->text(), QString("notice"));

  const int before = ticks;
  // Ticks go on while the worker's box is open.
  EXPECT_TRUE(WaitFor([&] { return ticks >= before + 1; }, 2500));
  ClickThroughWindow(window.RBtnHand);
  // A click through the window still reaches the radio.
  EXPECT_TRUE(WaitFor([&] { return window.RBtnHand->isChecked(); }, 1000)) << "the window stays usable";
  EXPECT_TRUE(window.DtpDate->isEnabled());
  // The worker is still inside ShowMessageBox, because its box has not been closed yet.
  EXPECT_FALSE(workerReturned);

  // A box of the main thread beside the worker's.
  StoreServerTime(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  bool both = false;
  // The earlier click left manual mode on, so automatic mode is selected again.
  ClickThroughWindow(window.RBtnAuto);
  WhenMainBoxOpens([&](QMessageBox* box) {
    // Records whether the worker's box is still shown at the moment the main box is up.
    both = workerBox->isVisible();
    EXPECT_EQ(box->text(), QString("时间同步成功，感觉您的使用！"));
    box->accept();
  });
  ClickThroughWindow(window.BtnOk);
  EXPECT_TRUE(both);
  ASSERT_EQ(clock.sets.size(), 1u);
  // The seconds field set is 7, one above the 6 that was stored.
  EXPECT_EQ(clock.sets[0].wSecond, 7);

  // Accepting from the main thread closes the box and lets the worker's call return, so join()
  // does not wait forever.
  workerBox->accept();
  EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
  worker.join();
}


// A notice full of markup is shown as the text it is: no heading, no link, no
// picture. So is any box of the main window (the system's reasons go there).
TEST_F(QtWindowTest, BoxesShowTheirTextAsIs) {
  // The notice holds a heading, a link, an image and an entity.
  const std::string notice =
      "<h1>Sale</h1><a href=\"http://example.invalid/\">click</a><img src=\"/usr/share/pixmaps/x.png\"> &amp;";
  // Makes sure Qt would treat the notice as rich text if the format were left automatic, so the
  // plain-text checks below mean something.
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(notice)));
  // Checks both the box's format and the label Qt places inside it, found by its object name
  // qt_msgbox_label. The label must hold the exact bytes, "&amp;" included.
  const auto shownAsIs = [&](QMessageBox* box) {
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    // An ASSERT in this lambda returns from the lambda only.
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text().toStdString(), notice);
  };

  std::atomic<bool> workerReturned{false};
  std::thread worker([&] {
    workerBoxes.ShowMessageBox(notice, "提示", MB_Information);
    workerReturned = true;
  });
  QMessageBox* workerBox = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (workerBox = TopLevelBoxOtherThan(nullptr)) != nullptr; }));
  shownAsIs(workerBox);
  // Closing the worker's box lets the worker return before the main-thread half starts.
  workerBox->accept();
  EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
  worker.join();

  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    shownAsIs(box);
    seen = true;
    box->accept();
  });
  // Called on the main thread, this opens a main box and returns after the poll has accepted it.
  window.ShowMessageBox(notice, "提示", MB_Warning);
  EXPECT_TRUE(seen);
}

// Qt's own texts speak the desktop's language: the boxes' button, the date
// picker's calendar, the pickers' context menu.
TEST_F(QtWindowTest, QtsOwnTextsInTheDesktopsLanguage) {
  // The expected texts come from the system locale's row; without one the test stops here.
  const QtTexts* expected = QtTextsOfSystemLocale();
  ASSERT_NE(expected, nullptr) << "no expectations for " << QLocale::system().name().toStdString();

  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    // '&' mnemonic markers are removed before comparing, since a translation may carry one.
    EXPECT_EQ(box->button(QMessageBox::Ok)->text().remove(u'&'), QString::fromUtf8(expected->ok));
    seen = true;
    box->accept();
  });
  // In automatic mode with nothing fetched, 确定 opens the warning box.
  window.BtnOk->click();  // nothing fetched: the warning box
  EXPECT_TRUE(seen);

  EnterManualMode();
  // A December date, so the calendar's month button shows December's name.
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 12, 3}, ClockTime{}));
  window.DtpDate->setFocus();
  window.DtpDate->OpenCalendar();
  // OpenCalendar shows a popup; wait until it is the active popup.
  ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popup = QApplication::activePopupWidget();
  // qt_calendar_monthbutton is the object name of the month header button inside QCalendarWidget.
  auto* month = popup->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
  ASSERT_NE(month, nullptr);
  EXPECT_EQ(month->text().remove(u'&'), QString::fromUtf8(expected->december));
  // The popup is closed before the context menu is built.
  popup->close();

  // The pickers' context menu.
  const std::unique_ptr<QMenu> menu(window.DtpTime->findChild<QLineEdit*>()->createStandardContextMenu());
  QStringList items;
  // The text before a tab is kept and '&' is dropped, so for example "Select All\tCtrl+A" is
  // compared as "Select All".
  for (const QAction* action : menu->actions()) items << action->text().section(u'\t', 0, 0).remove(u'&');
  EXPECT_TRUE(items.contains(QString::fromUtf8(expected->selectAll))) << items.join(u',').toStdString();
}

// The date picker's calendar opens on F4 and on Alt+Down (neither steps a
// field); Escape closes it and keeps the date, Enter takes the day chosen.
TEST_F(QtWindowTest, DatePickerCalendarOpensByKeys) {
  // Manual mode enables the date picker, which the keys need.
  EnterManualMode();
  const QDate start(2010, 2, 3);
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  window.DtpDate->setFocus(Qt::TabFocusReason);
  // Runs the same sequence for Alt+Down and for F4. Each opens the calendar, Right moves the
  // chosen day to 2010-02-04 and the picker follows, and Escape restores 2010-02-03.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Down, Qt::KeyboardModifiers(Qt::AltModifier)},
                                       std::pair{Qt::Key_F4, Qt::KeyboardModifiers(Qt::NoModifier)}}) {
    SCOPED_TRACE(key == Qt::Key_F4 ? "F4" : "Alt+Down");
    Keys({{key, modifiers}});
    ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    // Opening must not change the date: neither key may step a field.
    EXPECT_EQ(window.DtpDate->date(), start) << "opening steps no field";
    EXPECT_NE(QApplication::activePopupWidget()->findChild<QCalendarWidget*>(), nullptr);
    Keys({{Qt::Key_Right, Qt::NoModifier}});
    EXPECT_EQ(window.DtpDate->date(), start.addDays(1)) << "the calendar takes the arrows";
    Keys({{Qt::Key_Escape, Qt::NoModifier}});
    EXPECT_TRUE(WaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_EQ(window.DtpDate->date(), start) << "Escape keeps the date";
  }

  Keys({{Qt::Key_F4, Qt::NoModifier}});
  ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
  // Right adds a day and Down a week: 3 + 1 + 7 = 11, so Return takes 2010-02-11.
  Keys({{Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Down, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}});
  EXPECT_TRUE(WaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 11)) << "a day on and a week on, taken";
  // Taking a day from the calendar leaves the time part 04:05:06 as it was.
  EXPECT_EQ(SplitTime(window.DtpDate->Value()), (ClockTime{4, 5, 6, 0}));

  // With the popup closed, Alt+Up must not step the year either.
  Keys({{Qt::Key_Up, Qt::AltModifier}});
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 11)) << "Alt+Up steps nothing either";
}


// Entering a picker selects a field; Left and Right go from field to field;
// digits typed replace the selected field. (In a zone away from UTC, where a
// conversion between zone settings would show.)
TEST_F(QtWindowTest, PickerFieldsByKeys) {
  ZoneForTest zone("Europe/Berlin");
  EnterManualMode();
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{}));
  window.DtpTime->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{17, 18, 19, 0}));
  window.RBtnHand->setFocus();

  // Tab from the manual radio enters the date picker on its first section, with the year selected.
  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.DtpDate);
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection);
  EXPECT_EQ(window.DtpDate->findChild<QLineEdit*>()->selectedText(), QString("2008")) << "selected on entry";
  // The four digits replace the selected year 2008.
  Type("2010");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->findChild<QLineEdit*>()->selectedText(), QString("12"));
  Type("02");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("03");
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 3));
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  // Right from the day, the last field, wraps to the year.
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection) << "round from the last field";
  // From the year, Left wraps to the day, and a second Left reaches the month.
  Keys({{Qt::Key_Left, Qt::NoModifier}, {Qt::Key_Left, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::MonthSection);
  Type("7");
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 7, 3)) << "one digit is a value too";
  Type("1");
  // Typing 1 after 7 would make 17, which is no month, so the 1 starts a new value: January.
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 1, 3)) << "17 is no month: the 1 starts over";
  Keys({{Qt::Key_Up, Qt::NoModifier}});
  // Up steps the selected month from 1 to 2.
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 3)) << "Up steps the selected field";

  // Tab moves to the time picker, which starts on its hour.
  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.DtpTime);
  EXPECT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::HourSection);
  EXPECT_FALSE(window.DtpTime->findChild<QLineEdit*>()->selectedText().isEmpty()) << "selected on entry";
  Type("04");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("05");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("06");
  // Taken modulo 12 because the hour display may be 12-hour under the system locale, so the typed
  // 04 may read as 4 or 16.
  EXPECT_EQ(window.DtpTime->time().hour() % 12, 4);
  EXPECT_EQ(window.DtpTime->time().minute(), 5);
  EXPECT_EQ(window.DtpTime->time().second(), 6);
  EXPECT_EQ(SplitTime(window.DtpTime->Value()).minute, 5);
  EXPECT_EQ(SplitDate(window.DtpTime->Value()), (CalendarDate{2008, 12, 20})) << "the time picker keeps its date";

  // What 确定 takes from them.
  StoreServerTime(NotFetchedTime);
  // Fixes the time at exactly 04:05:06, whatever half of the day the typed hour landed in.
  window.DtpTime->setTime(QTime(4, 5, 6));
  // The box that follows the clock change is accepted.
  WhenMainBoxOpens([](QMessageBox* box) { box->accept(); });
  window.BtnOk->click();
  ASSERT_EQ(clock.sets.size(), 1u);
  // The set combines the date picker's 2010-02-03 with the time picker's 04:05:06.
  EXPECT_EQ(clock.sets[0], (SystemTimeFields{2010, 2, 0, 3, 4, 5, 6, 0}));
}

// A year is taken once its four digits are typed: on the way there the picker
// keeps the year it had, and a year left unfinished keeps it too.
TEST_F(QtWindowTest, AYearIsTakenWhenItsFourDigitsAreTyped) {
  // Steps: 2, 0 and 1 leave 2008 showing; the fourth digit 0 makes 2010. Then "19" left unfinished
  // by Right, or "20" left by moving the focus, both keep 2010.
  EnterManualMode();
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{}));
  window.DtpDate->setFocus(Qt::TabFocusReason);
  // Entering by Tab selects the year section, which the typing below relies on.
  ASSERT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection);
  struct Step {
    const char* typed;
    QDate shown;
  };
  const Step steps[] = {{"2", QDate(2008, 12, 20)}, {"0", QDate(2008, 12, 20)}, {"1", QDate(2008, 12, 20)},
                        {"0", QDate(2010, 12, 20)}};
  for (const Step& step : steps) {
    Type(step.typed);
    EXPECT_EQ(window.DtpDate->date(), step.shown) << "after " << step.typed;
  }
  Type("19");
  // Leaving after two digits keeps the year the picker had.
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 12, 20)) << "left after two digits";
  Keys({{Qt::Key_Left, Qt::NoModifier}});
  Type("20");
  // Moving the focus to 确定 also leaves the unfinished year.
  window.BtnOk->setFocus();
  EXPECT_EQ(SplitDate(window.DtpDate->Value()), (CalendarDate{2010, 12, 20})) << "left by the focus";
}

// In the AM/PM field the first letter of either half sets it, and it stays
// when the field is left: 确定 takes it.
TEST_F(QtWindowTest, TheHalfOfTheDayByItsFirstLetter) {
  // The AM/PM field only exists under a 12-hour format, so an en_US locale and "h:mm:ss AP" are
  // set here, whatever the system locale.
  EnterManualMode();
  window.DtpTime->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  window.DtpTime->setDisplayFormat(QStringLiteral("h:mm:ss AP"));
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{}));
  window.DtpTime->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  window.DtpTime->setFocus(Qt::TabFocusReason);
  // Entering selects the hour; Left from the first section wraps to the last, the AM/PM field.
  Keys({{Qt::Key_Left, Qt::NoModifier}});
  ASSERT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::AmPmSection);
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int hour;
  };
  // P sets the afternoon (16 h), and P again keeps it. Shift+A sets the morning (4 h). X is not
  // the first letter of either half and changes nothing. Shift+P gives 16 again, so either letter
  // case works.
  const Step steps[] = {{Qt::Key_P, Qt::NoModifier, 16},  {Qt::Key_P, Qt::NoModifier, 16},
                        {Qt::Key_A, Qt::ShiftModifier, 4}, {Qt::Key_X, Qt::NoModifier, 4},
                        {Qt::Key_P, Qt::ShiftModifier, 16}};
  for (const Step& step : steps) {
    Keys({{step.key, step.modifiers}});
    EXPECT_EQ(window.DtpTime->time().hour(), step.hour) << QTest::toString(step.key);
    EXPECT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::AmPmSection);
  }
  // Tab leaves the picker for 确定; the AM/PM choice must survive leaving the field.
  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.BtnOk);
  EXPECT_EQ(window.DtpTime->time(), QTime(16, 5, 6)) << "the half stays once the field is left";
  EXPECT_EQ(SplitTime(window.DtpTime->Value()), (ClockTime{16, 5, 6, 0}));
  WhenMainBoxOpens([](QMessageBox* box) { box->accept(); });
  window.BtnOk->click();
  ASSERT_EQ(clock.sets.size(), 1u);
  // The clock is set with hour 16, the afternoon chosen by letter.
  EXPECT_EQ(clock.sets[0].wHour, 16);
}

// A long notice is shown whole, but in a box that fits a small screen: the
// text wraps in a read-only field that scrolls; title, icon and the one OK
// button stay. A megabyte of it appears at once.
TEST_F(QtWindowTest, ALongNoticeFitsTheScreenAndScrolls) {
  // Cases: 2,000 wide characters, a 200 KB run with no blank, a mebibyte, and 60 short lines. Each
  // is shown from a worker thread, then timed and measured.
  struct Case {
    const char* what;
    std::string text;
  };
  std::string manyLines;
  // Sixty lines, each ending in a newline.
  for (int i = 0; i < 60; ++i) manyLines += "第 " + std::to_string(i) + " 行\n";
  const Case cases[] = {
      {"2,000 characters", [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "通";
         return t;
       }()},
      {"200 KB without a blank", std::string(200 * 1024, 'x')},
      {"a mebibyte", std::string(1 << 20, 'y')},
      {"many short lines", manyLines},
  };
  // The screen area open to windows; the box must lie inside it.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> workerReturned{false};
    QElapsedTimer shownIn;
    // Started before the worker thread, so the elapsed time covers the call, the layout and the
    // first exposure.
    shownIn.start();
    std::thread worker([&] {
      workerBoxes.ShowMessageBox(c.text, "提示", MB_Information);
      workerReturned = true;
    });
    QMessageBox* box = nullptr;
    // A generous 20-second wait to find the box at all. The 3-second bound below is what is
    // tested.
    ASSERT_TRUE(WaitFor([&] { return (box = TopLevelBoxOtherThan(nullptr)) != nullptr; }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QCoreApplication::processEvents();
    EXPECT_LT(shownIn.elapsed(), 3000) << "shown within a few seconds even on a loaded machine";
    EXPECT_EQ(box->windowTitle(), QString("提示"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_NE(box->button(QMessageBox::Ok), nullptr);
    // The frame may be at most 1024 wide and at most 668 high.
    EXPECT_LE(box->frameGeometry().width(), 1024);
    EXPECT_LE(box->frameGeometry().height(), 768 - 100);
    EXPECT_TRUE(screen.contains(box->geometry())) << "within the screen";
    auto* field = box->findChild<QPlainTextEdit*>(QString::fromLatin1(LongTextFieldName));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_TRUE(field->isVisible());
    // Whole, in order: a line too long to lay out at once may be shown as several.
    EXPECT_EQ(field->toPlainText().remove(u'\n'), QString::fromStdString(c.text).remove(u'\n')) << "whole";
    // A vertical range above zero means the text scrolls; a horizontal range of zero means it
    // wraps.
    EXPECT_TRUE(field->verticalScrollBar()->maximum() > 0) << "it scrolls";
    EXPECT_EQ(field->horizontalScrollBar()->maximum(), 0) << "it wraps";
    // Clicking OK releases the worker; it is joined before the next case reuses the names.
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
    worker.join();
  }
}

// An OS clock whose change waits until the test lets it go, as one behind a
// permission prompt does.
struct HeldClock : OsClock {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Marks that it has been entered, then waits until Release. The predicate handles spurious
  // wakeups and a Release that came before the wait. It then reports the time as set.
  SetClockResult SetLocalTime(const SystemTimeFields&, ClockMoment) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.wait(lock, [this] { return released; });
    return {SetClockOutcome::Set, {}};
  }
  // Does nothing, so the test observes only the held change.
  void BroadcastTimeChange() override {}
  // Tells the poll whether SetLocalTime has started.
  bool Entered() {
    const std::lock_guard lock(mutex);
    return entered;
  }
  // Sets the flag under the lock and wakes the waiting call.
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
  // Builds its own window for each case, because each case closes it. HeldClock stands in for the
  // OS clock, so the change stays under way until the poll releases it.
  struct Case {
    const char* what;
    std::function<void(OpenedPages&)> close;
  };
  // 退出 is clicked through the window system. The × case closes the QWindow, as a window manager's
  // close does.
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
    // Manual mode, so 确定 sets the clock from the pickers without a fetched server time.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.RBtnHand->mapTo(&window, QPoint(5, 8)));
    ASSERT_TRUE(window.DtpDate->isEnabled());
    // Counts emissions of Closed, which both ways of closing must produce while the change is
    // held.
    QSignalSpy closed(&window, &TFrmMainWindow::Closed);

    const std::vector<QWidget*> disabled = {window.RBtnAuto, window.RBtnHand, window.DtpDate, window.DtpTime,
                                            window.BtnOk,    window.ImgLogo,  window.StaticText4};
    bool checked = false;
    // The poll runs inside the event loop that is active while the click is busy. Its [&] captures
    // stay valid because the click does not return before the poll has released the clock.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&] {
      // Acts only once the window says it waits and the clock call has started, so the checks see
      // the waiting state.
      if (!window.Waiting() || !clock.Entered()) return;
      poll->stop();
      for (QWidget* control : disabled) EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
      EXPECT_TRUE(window.BtnExit->isEnabled());
      EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
      // Every child belonging to this window shows the busy cursor; widgets in other windows are
      // skipped.
      for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (widget->window() == &window) {
          EXPECT_EQ(widget->cursor().shape(), Qt::BusyCursor) << widget->metaObject()->className();
        }
      }
      // A click on the banner while waiting must not reach OpenPage.
      QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.ImgLogo->mapTo(&window, QPoint(200, 40)));
      EXPECT_TRUE(window.pages.empty()) << "the banner takes no click";
      c.close(window);
      // Closing must complete within 5 seconds although the change is still held, and the window
      // still reports waiting.
      EXPECT_TRUE(WaitFor([&] { return closed.count() == 1; }, 5000)) << "closed while the change is under way";
      EXPECT_TRUE(window.Waiting());
      checked = true;
      // Lets SetLocalTime return. The change then finishes and its result box opens, which boxPoll
      // accepts.
      clock.Release();
    });
    poll->start(20);
    bool resultShown = false;
    // A second poll accepts the result box that follows the released change.
    auto* boxPoll = new QTimer(&window);
    QObject::connect(boxPoll, &QTimer::timeout, &window, [&] {
      if (QMessageBox* box = window.OpenMainBox(); box && box->isVisible()) {
        boxPoll->stop();
        resultShown = true;
        box->accept();
      }
    });
    boxPoll->start(20);
    // Focus is put on 确定 before the click, to check that it returns there once waiting ends.
    window.BtnOk->setFocus(Qt::OtherFocusReason);
    // Returns only after the held change, the closing and the result box are all done.
    window.BtnOk->click();
    EXPECT_EQ(window.focusWidget(), window.BtnOk) << "the focus is back on 确定";
    EXPECT_TRUE(checked);
    EXPECT_TRUE(resultShown);
    EXPECT_FALSE(window.Waiting());
    // Afterwards each disabled control is enabled again, and each cursor is back to its own shape.
    for (QWidget* control : disabled) EXPECT_TRUE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_EQ(window.ImgLogo->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.StaticText4->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(window.DtpTime->findChild<QLineEdit*>()->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
  }
}

// The banner is drawn pixel for pixel at any scale of the desktop (this test
// runs at QT_SCALE_FACTOR=1.5 as well): neither stretched nor blurred.
TEST_F(QtWindowTest, BannerDrawnPixelForPixel) {
  // Under a scale factor, the banner's pixel ratio must equal it, for example 1.5.
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
    EXPECT_DOUBLE_EQ(window.ImgLogo->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
  }
  // Both images are converted to RGB32, so the comparison ignores differences of pixel format.
  const QImage banner = QPixmap(QStringLiteral(":/assets/banner.jpg")).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(banner.isNull());
  const QImage drawn = window.ImgLogo->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The part of the picture the banner's box holds, in the screen's pixels.
  const QRect shown = QRect(QPoint(0, 0), banner.size()).intersected(QRect(QPoint(0, 0), drawn.size()));
  // At least 200 pixels must overlap, or the comparison would prove little.
  ASSERT_GT(shown.width(), 200);
  EXPECT_EQ(drawn.copy(shown), banner.copy(shown));
  // Logical width = pixel width / pixel ratio. For example, 600 pixels at 1.5 give 400 units,
  // matching the window's own ratio within 0.01.
  const double units = banner.width() / window.ImgLogo->devicePixelRatioF();
  EXPECT_NEAR(units, banner.width() / window.devicePixelRatioF(), 0.01) << "its size: pixels over the ratio";
}

// Enter and the keypad's Enter click a focused push button, as Space does.
TEST_F(QtWindowTest, EnterClicksTheFocusedButton) {
  // Return, the keypad's Enter (sent with KeypadModifier) and Space each click 确定, which opens the
  // warning box.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers(Qt::NoModifier)},
                                       std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)},
                                       std::pair{Qt::Key_Space, Qt::KeyboardModifiers(Qt::NoModifier)}}) {
    // The key's code labels failures of this pass.
    SCOPED_TRACE(key);
    bool opened = false;
    WhenMainBoxOpens([&](QMessageBox* box) {
      opened = true;
      box->accept();
    });
    window.BtnOk->setFocus();
    Keys({{key, modifiers}});
    // Waits up to 2 seconds for the poll to have seen and accepted the box.
    EXPECT_TRUE(WaitFor([&] { return opened; }, 2000)) << "确定 clicked: the warning box";
  }
  // The keypad Enter on 退出 must emit Closed exactly once.
  QSignalSpy closed(&window, &TFrmMainWindow::Closed);
  window.BtnExit->setFocus();
  Keys({{Qt::Key_Enter, Qt::KeypadModifier}});
  EXPECT_EQ(closed.count(), 1) << "退出 clicked";
}

// The time picker keeps its size and shows its whole text, AM/PM included,
// at every hour of the day.
TEST_F(QtWindowTest, TimePickerShowsItsWholeText) {
  // The picker keeps its 80×21 size whatever it shows.
  EXPECT_EQ(window.DtpTime->size(), QSize(80, 21));
  QLineEdit* text = window.DtpTime->findChild<QLineEdit*>();
  ASSERT_NE(text, nullptr);
  const QFontMetrics metrics(text->font());
  // Every hour of the day, with 58 for the minutes and seconds, must fit in the space the line
  // edit leaves for text.
  for (int hour = 0; hour < 24; ++hour) {
    window.DtpTime->setTime(QTime(hour, 58, 58));
    // QLineEdit keeps 2 pixels free on each side of its text.
    const int room = text->contentsRect().width() - text->textMargins().left() - text->textMargins().right() - 4;
    EXPECT_LE(metrics.horizontalAdvance(text->text()), room) << text->text().toStdString();
  }
}

}  // namespace

// The offscreen platform is set before QApplication exists, because the platform is chosen when it
// is constructed. The application name is the title the error box test expects. Translations are
// installed before any test, so Qt's own texts follow the system locale. Google Test reads the
// arguments after QApplication has taken its own.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("Timesync");
  InstallQtTranslations(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
