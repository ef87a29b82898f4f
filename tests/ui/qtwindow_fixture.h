// What the tests of the Qt main window share: the window with fakes behind it,
// shown on the offscreen platform, and the clicks and keys sent to it as the
// window system sends them.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fakes.h"
#include "tests/ui/waitfor.h"
#include "ui/qt/mainwindow.h"
#include "ui/qt/workerboxes.h"

inline QMessageBox* TopLevelBoxOtherThan(QMessageBox* other) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box != other && box->isVisible()) return box;
  }
  return nullptr;
}

struct OpenedPages : TFrmMainWindow {
  using TFrmMainWindow::TFrmMainWindow;
  std::vector<std::string> pages;
  void OpenPage(const std::string& url) override { pages.push_back(url); }
};

class QtWindowTest : public ::testing::Test {
 protected:
  RecordingClock clock;
  NoDownloader downloader;
  TQtWorkerBoxes workerBoxes{qApp};
  OpenedPages window{TFrmMainServices{clock, downloader, workerBoxes, ".", "http://127.0.0.1:1/do.asp",
                                            "http://127.0.0.1:1/soft/002.htm"}};
  int ticks = 0;

  void SetUp() override {
    workerBoxes.SetOwnerWindow(&window);
    window.afterTick = [this] { ++ticks; };
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // Runs check(box) from the event loop once a box of the main thread is open.
  void WhenMainBoxOpens(std::function<void(QMessageBox*)> check) {
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [this, poll, check] {
      if (QMessageBox* box = window.OpenMainBox(); box && box->isVisible()) {
        poll->stop();
        poll->deleteLater();
        check(box);
      }
    });
    poll->start(20);
  }

  // A click that comes through the window system, so that a modal box can block it.
  void ClickThroughWindow(QWidget* w) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, w->mapTo(&window, w->rect().center()));
  }

  // Keys as the window system delivers them: to the focused control, or to an
  // open popup.
  void Keys(std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys) {
    for (const auto& [key, modifiers] : keys) {
      QWindow* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget()->windowHandle()
                                                          : window.windowHandle();
      QTest::keyClick(target, key, modifiers);
    }
  }
  void Type(const char* digits) {
    for (const char* d = digits; *d; ++d) Keys({{static_cast<Qt::Key>(Qt::Key_0 + (*d - '0')), Qt::NoModifier}});
  }

  void EnterManualMode() {
    ClickThroughWindow(window.RBtnHand);
    ASSERT_TRUE(window.DtpDate->isEnabled());
  }
};
