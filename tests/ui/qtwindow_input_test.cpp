// The Qt main window under the mouse and the keyboard: clicks on the links and
// the mode buttons, Tab and the arrows through the controls, Enter on a button.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QSignalSpy>

#include "tests/ui/qtwindow_fixture.h"

namespace {

// Both clicks go straight to the widgets rather than through the window. OpenedPages records each
// URL instead of opening it, so the two clicks leave two entries, each equal to the product-page
// string the fixture passes to TFrmMainServices.
TEST_F(QtWindowTest, BannerAndLinkLabelOpenTheProductPage) {
  QTest::mouseClick(window.ImgLogo, Qt::LeftButton, {}, QPoint(200, 40));
  QTest::mouseClick(window.StaticText4, Qt::LeftButton, {}, QPoint(10, 5));
  ASSERT_EQ(window.pages.size(), 2u);
  EXPECT_EQ(window.pages[0], "http://127.0.0.1:1/soft/002.htm");
  EXPECT_EQ(window.pages[1], window.pages[0]);
}

// For each mode the focus starts on the first entry of order, Tab walks forward through the rest,
// and Backtab walks back to the start. Each list ends on its first widget because Tab wraps round,
// and in automatic mode the disabled pickers are left out of the chain.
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
    QTest::mouseClick(c.hand ? window.RBtnHand : window.RBtnAuto, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_EQ(window.DtpDate->isEnabled(), c.hand);
    c.order.front()->setFocus();
    for (std::size_t i = 1; i < c.order.size(); ++i) {
      // The key goes to whichever widget holds the focus now, so each step starts where the last
      // one ended.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), c.order[i]) << "hand " << c.hand << " step " << i;
    }
    // i runs down from size-1 and expects order[i-1]. In the automatic case the focus starts on
    // RBtnAuto (index 3), then i=3 expects BtnExit, i=2 BtnOk and i=1 RBtnAuto.
    for (std::size_t i = c.order.size() - 1; i > 0; --i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
      EXPECT_EQ(QApplication::focusWidget(), c.order[i - 1]) << "back, hand " << c.hand << " step " << i;
    }
  }
}

// The arrows select the mode button they reach, as on Windows, and the
// pickers follow at once; between the two buttons Qt's own group does it.
TEST_F(QtWindowTest, ArrowsSelectTheModeButtonTheyReach) {
  struct Case {
    const char* what;
    bool hand;  // the mode before
    QWidget* from;
    Qt::Key key;
    QWidget* to;
    bool handAfter;
    QWidget* nextTabStop;
  };
  // The last case leaves the mode manual and only moves the focus onto DtpDate. Right from
  // StaticText7 wraps round to RBtnAuto.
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
    // The ASSERT proves the starting mode took hold before the arrow key is pressed.
    ClickThroughWindow(c.hand ? window.RBtnHand : window.RBtnAuto);
    ASSERT_EQ(window.DtpDate->isEnabled(), c.hand);
    c.from->setFocus();
    Keys({{c.key, Qt::NoModifier}});
    EXPECT_EQ(QApplication::focusWidget(), c.to);
    EXPECT_EQ(window.RBtnHand->isChecked(), c.handAfter);
    EXPECT_NE(window.RBtnAuto->isChecked(), c.handAfter);
    EXPECT_EQ(window.DtpDate->isEnabled(), c.handAfter) << "the pickers follow the mode";
    EXPECT_EQ(window.DtpTime->isEnabled(), c.handAfter);
    // Tab from the control reached shows that the tab chain follows the new mode: after a switch
    // to automatic, Tab from RBtnAuto skips the disabled pickers and lands on BtnOk.
    Keys({{Qt::Key_Tab, Qt::NoModifier}});
    EXPECT_EQ(QApplication::focusWidget(), c.nextTabStop);
  }
}

// A click anywhere in a mode button's box selects it, beside its text too.
TEST_F(QtWindowTest, ModeButtonsTakeAClickAnywhereInTheirBox) {
  // The points are in a button's own coordinates and some lie away from its indicator and text.
  // Each point is mapped into the window and sent through its handle, so the window system decides
  // which button is hit; the same point is then used in RBtnAuto's box.
  const QPoint points[] = {{5, 8}, {60, 8}, {105, 3}, {112, 16}, {0, 0}};
  for (const QPoint& at : points) {
    SCOPED_TRACE(QString("%1,%2").arg(at.x()).arg(at.y()).toStdString());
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
  // RBtnHand is toggled twice with RBtnAuto in between, so the toggle is checked in both
  // directions and again after a switch back.
  const Case cases[] = {{window.RBtnHand, true}, {window.RBtnAuto, false}, {window.RBtnHand, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button->text().toStdString());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.button);
    ASSERT_NE(accessible, nullptr);
    QAccessibleActionInterface* actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    // Runs the queued events, so the checks see the window after the toggle has been handled.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.RBtnHand->isChecked(), c.hand);
    EXPECT_EQ(window.DtpDate->isEnabled(), c.hand);
    EXPECT_EQ(window.DtpTime->isEnabled(), c.hand);
  }
}

TEST_F(QtWindowTest, ArrowKeysVisitEnabledControlsLabelsIncluded) {
  const std::vector<QWidget*> forward = {window.BtnOk,         window.BtnExit,      window.StaticText1,
                                         window.StaticText2,   window.TxtServerTime, window.TxtLocalTime,
                                         window.StaticText5,   window.StaticText6,  window.StaticText3,
                                         window.StaticText4,   window.StaticText7,  window.RBtnAuto};
  window.BtnOk->setFocus();
  for (std::size_t i = 1; i < forward.size(); ++i) {
    // Odd steps press Right and even steps press Down, so both keys move forward through the same
    // order. Step 1 goes from BtnOk to BtnExit by Right, and step 2 goes to StaticText1 by Down.
    // Step 11 lands on RBtnAuto, which was already checked.
    QTest::keyClick(QApplication::focusWidget(), i % 2 ? Qt::Key_Right : Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), forward[i]) << "step " << i;
  }
  // Left steps back one place, from RBtnAuto to the label before it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
  EXPECT_EQ(QApplication::focusWidget(), window.StaticText7);
  EXPECT_TRUE(window.RBtnAuto->isChecked()) << "passing the labels checks nothing";

  // With the pickers enabled they take the focus, and keep Up/Down for their fields.
  QTest::mouseClick(window.RBtnHand, Qt::LeftButton, {}, QPoint(5, 8));
  // Once the manual mode enables the pickers, Down from RBtnHand lands on DtpDate. Up pressed
  // there keeps the focus in the picker.
  window.RBtnHand->setFocus();
  QTest::keyClick(window.RBtnHand, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), window.DtpDate);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), window.DtpDate);
}

// Enter and the keypad's Enter click a focused push button, as Space does.
TEST_F(QtWindowTest, EnterClicksTheFocusedButton) {
  // Return, the keypad's Enter (sent with KeypadModifier) and Space must each click BtnOk. The
  // poll is armed before the key is sent, because the box opens while the key is being handled and
  // only the event loop can find and accept it.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers(Qt::NoModifier)},
                                       std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)},
                                       std::pair{Qt::Key_Space, Qt::KeyboardModifiers(Qt::NoModifier)}}) {
    SCOPED_TRACE(key);
    bool opened = false;
    WhenMainBoxOpens([&](QMessageBox* box) {
      opened = true;
      box->accept();
    });
    window.BtnOk->setFocus();
    Keys({{key, modifiers}});
    EXPECT_TRUE(WaitFor([&] { return opened; }, 2000)) << "确定 clicked: the warning box";
  }
  // The spy counts emissions of Closed, so a count of exactly one means one keypad Enter clicked
  // 退出 once.
  QSignalSpy closed(&window, &TFrmMainWindow::Closed);
  window.BtnExit->setFocus();
  Keys({{Qt::Key_Enter, Qt::KeypadModifier}});
  EXPECT_EQ(closed.count(), 1) << "退出 clicked";
}

}  // namespace
