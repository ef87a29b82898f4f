// The Qt main window's message boxes: the main window's, modal to it while the
// tick goes on; the worker's, blocking nothing; their texts as they are, long
// ones in a field that scrolls; Qt's own texts in the desktop's language.
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>
#include <atomic>
#include <memory>
#include <thread>

#include "clock/clockstate.h"
#include "ui/qt/noticebox.h"

#include "tests/ui/qtwindow_fixture.h"

namespace {

// What the system locale's Qt texts read (the tests run under zh_CN and under en_US).
struct QtTexts {
  const char* locale;
  const char* ok;             // the boxes' button
  const char* december;       // the calendar's month header
  const char* selectAll;      // in the pickers' context menu
};
const QtTexts KnownQtTexts[] = {
    {"zh_CN", "确定", "十二月", "全选"},
    {"en_US", "OK", "December", "Select All"},
};

const QtTexts* QtTextsOfSystemLocale() {
  for (const QtTexts& t : KnownQtTexts) {
    if (QLocale::system().name() == QLatin1String(t.locale)) return &t;
  }
  return nullptr;
}

TEST_F(QtWindowTest, MainBoxBlocksTheWindowWhileTheTickGoesOn) {
  bool checked = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    EXPECT_EQ(box->text(), QString("服务器时间有误，请重启软件试试。"));
    EXPECT_EQ(box->windowTitle(), QString("提示"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &window);

    const int before = ticks;
    EXPECT_TRUE(WaitFor([&] { return ticks >= before + 2; }, 3500)) << "ticks go on under the box";

    ClickThroughWindow(window.RBtnHand);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.RBtnHand->isChecked()) << "the window takes no clicks";
    checked = true;
    box->accept();
  });
  window.BtnOk->click();  // automatic mode, nothing fetched: the warning box
  EXPECT_TRUE(checked);
  EXPECT_EQ(window.OpenMainBox(), nullptr);
  ClickThroughWindow(window.RBtnHand);
  EXPECT_TRUE(window.RBtnHand->isChecked()) << "usable again after the box";
}

TEST_F(QtWindowTest, AnEscapedErrorShowsTheErrorBoxWithTheApplicationTitle) {
  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), QCoreApplication::applicationName());
    EXPECT_EQ(box->text(), QString("'2010/02/03' is not a valid date and time."));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    seen = true;
    box->accept();
  });
  RunHandler(window, [] { throw DateTimeReadError("2010/02/03"); });
  EXPECT_TRUE(seen);
}

TEST_F(QtWindowTest, WorkerBoxBlocksNothingAndAMainBoxCanOpenBesideIt) {
  std::atomic<bool> workerReturned{false};
  std::thread worker([&] {
    workerBoxes.ShowMessageBox("notice", "提示", MB_Information);
    workerReturned = true;
  });
  QMessageBox* workerBox = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (workerBox = TopLevelBoxOtherThan(nullptr)) != nullptr; }));
  // Kept above the main window by the window manager, blocking neither.
  EXPECT_EQ(workerBox->parentWidget(), &window);
  ASSERT_NE(workerBox->windowHandle(), nullptr);
  EXPECT_EQ(workerBox->windowHandle()->transientParent(), window.windowHandle());
  EXPECT_EQ(workerBox->windowModality(), Qt::NonModal);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(workerBox->icon(), QMessageBox::Information);
  EXPECT_EQ(workerBox->text(), QString("notice"));

  const int before = ticks;
  EXPECT_TRUE(WaitFor([&] { return ticks >= before + 1; }, 2500));
  ClickThroughWindow(window.RBtnHand);
  EXPECT_TRUE(WaitFor([&] { return window.RBtnHand->isChecked(); }, 1000)) << "the window stays usable";
  EXPECT_TRUE(window.DtpDate->isEnabled());
  EXPECT_FALSE(workerReturned);

  // A box of the main thread beside the worker's.
  StoreServerTime(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  bool both = false;
  ClickThroughWindow(window.RBtnAuto);
  WhenMainBoxOpens([&](QMessageBox* box) {
    both = workerBox->isVisible();
    EXPECT_EQ(box->text(), QString("时间同步成功，感觉您的使用！"));
    box->accept();
  });
  ClickThroughWindow(window.BtnOk);
  EXPECT_TRUE(both);
  ASSERT_EQ(clock.sets.size(), 1u);
  EXPECT_EQ(clock.sets[0].wSecond, 7);

  workerBox->accept();
  EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
  worker.join();
}


// A notice full of markup is shown as the text it is: no heading, no link, no
// picture. So is any box of the main window (the system's reasons go there).
TEST_F(QtWindowTest, BoxesShowTheirTextAsIs) {
  const std::string notice =
      "<h1>Sale</h1><a href=\"http://example.invalid/\">click</a><img src=\"/usr/share/pixmaps/x.png\"> &amp;";
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(notice)));
  const auto shownAsIs = [&](QMessageBox* box) {
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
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
  workerBox->accept();
  EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
  worker.join();

  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    shownAsIs(box);
    seen = true;
    box->accept();
  });
  window.ShowMessageBox(notice, "提示", MB_Warning);
  EXPECT_TRUE(seen);
}

// Qt's own texts speak the desktop's language: the boxes' button, the date
// picker's calendar, the pickers' context menu.
TEST_F(QtWindowTest, QtsOwnTextsInTheDesktopsLanguage) {
  const QtTexts* expected = QtTextsOfSystemLocale();
  ASSERT_NE(expected, nullptr) << "no expectations for " << QLocale::system().name().toStdString();

  bool seen = false;
  WhenMainBoxOpens([&](QMessageBox* box) {
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    EXPECT_EQ(box->button(QMessageBox::Ok)->text().remove(u'&'), QString::fromUtf8(expected->ok));
    seen = true;
    box->accept();
  });
  window.BtnOk->click();  // nothing fetched: the warning box
  EXPECT_TRUE(seen);

  EnterManualMode();
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 12, 3}, ClockTime{}));
  window.DtpDate->setFocus();
  window.DtpDate->OpenCalendar();
  ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popup = QApplication::activePopupWidget();
  auto* month = popup->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
  ASSERT_NE(month, nullptr);
  EXPECT_EQ(month->text().remove(u'&'), QString::fromUtf8(expected->december));
  popup->close();

  // The pickers' context menu.
  const std::unique_ptr<QMenu> menu(window.DtpTime->findChild<QLineEdit*>()->createStandardContextMenu());
  QStringList items;
  for (const QAction* action : menu->actions()) items << action->text().section(u'\t', 0, 0).remove(u'&');
  EXPECT_TRUE(items.contains(QString::fromUtf8(expected->selectAll))) << items.join(u',').toStdString();
}

// A long notice is shown whole, but in a box that fits a small screen: the
// text wraps in a read-only field that scrolls; title, icon and the one OK
// button stay. A megabyte of it appears at once.
TEST_F(QtWindowTest, ALongNoticeFitsTheScreenAndScrolls) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string manyLines;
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
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> workerReturned{false};
    QElapsedTimer shownIn;
    shownIn.start();
    std::thread worker([&] {
      workerBoxes.ShowMessageBox(c.text, "提示", MB_Information);
      workerReturned = true;
    });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = TopLevelBoxOtherThan(nullptr)) != nullptr; }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QCoreApplication::processEvents();
    EXPECT_LT(shownIn.elapsed(), 3000) << "shown within a few seconds even on a loaded machine";
    EXPECT_EQ(box->windowTitle(), QString("提示"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_NE(box->button(QMessageBox::Ok), nullptr);
    EXPECT_LE(box->frameGeometry().width(), 1024);
    EXPECT_LE(box->frameGeometry().height(), 768 - 100);
    EXPECT_TRUE(screen.contains(box->geometry())) << "within the screen";
    auto* field = box->findChild<QPlainTextEdit*>(QString::fromLatin1(LongTextFieldName));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_TRUE(field->isVisible());
    // Whole, in order: a line too long to lay out at once may be shown as several.
    EXPECT_EQ(field->toPlainText().remove(u'\n'), QString::fromStdString(c.text).remove(u'\n')) << "whole";
    EXPECT_TRUE(field->verticalScrollBar()->maximum() > 0) << "it scrolls";
    EXPECT_EQ(field->horizontalScrollBar()->maximum(), 0) << "it wraps";
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(WaitFor([&] { return workerReturned.load(); }));
    worker.join();
  }
}

}  // namespace
