// The Qt main window as it looks: where every control stands, its text and
// font, the window itself, and the banner drawn pixel for pixel.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <string>
#include <vector>

#include "buildsettings.h"
#include "clock/clockstate.h"
#include "ui/windowtable.h"

#include "tests/ui/qtwindow_fixture.h"

namespace {

// Every control where the window table puts it, with its text, font weight and
// start state, in the table's order on screen and in its tab order.
TEST_F(QtWindowTest, ControlsStandWhereTheTableSays) {
  for (const WindowControl& c : WindowTable) {
    SCOPED_TRACE(std::string(c.name));
    QWidget* control = window.Control(c.name);
    ASSERT_NE(control, nullptr);
    const QRect designed(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
    if (c.kind == ControlKind::Label) {
      EXPECT_EQ(control->pos(), designed.topLeft());  // sized to its text (below)
    } else {
      EXPECT_EQ(control->geometry(), designed);
    }
    EXPECT_TRUE(QRect(0, 0, WindowClientWidth, WindowClientHeight).contains(control->geometry()));
    EXPECT_EQ(control->isEnabled(), c.enabled);
    EXPECT_EQ(control->font().bold(), c.weight == FontWeight::Bold);
    const QString text = QString::fromUtf8(ControlText(c));
    if (auto* label = qobject_cast<TQtLabel*>(control); label && c.name != "TxtLocalTime") {
      EXPECT_EQ(label->text(), text);  // TxtLocalTime: the local time, from FormCreate
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      EXPECT_EQ(button->text(), text);
    }
    if (auto* radio = qobject_cast<TQtRadio*>(control)) {
      EXPECT_EQ(radio->isChecked(), c.checked);
    }
  }
  // Made in the table's order, so stacked in it.
  std::vector<QWidget*> made;
  for (QObject* child : window.children()) {
    if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) made.push_back(widget);
  }
  ASSERT_EQ(made.size(), WindowTable.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i], window.Control(WindowTable[i].name)) << i;
  ASSERT_EQ(window.TabOrder().size(), ControlsInTabOrder.size());
  for (std::size_t i = 0; i < ControlsInTabOrder.size(); ++i) {
    EXPECT_EQ(window.TabOrder()[i], window.Control(ControlsInTabOrder[i]->name)) << ControlsInTabOrder[i]->name;
  }

  // The looks pinned apart from the table, so that an edit of it shows here too.
  EXPECT_EQ(window.BtnOk->geometry(), QRect(333, 273, 75, 25));
  EXPECT_EQ(window.ImgLogo->geometry(), QRect(0, 0, 433, 90));
  EXPECT_EQ(window.StaticText5->geometry(), QRect(25, 360, 4, 4));
  EXPECT_EQ(window.StaticText6->text(), QString("联系方式：") + ContactReference);
  EXPECT_EQ(window.TabOrder().front(), window.RBtnAuto);
  EXPECT_EQ(window.size(), QSize(433, 394));
}

TEST_F(QtWindowTest, LabelsSitAtTheirLeftTopAndSizeToTheirText) {
  for (const WindowControl& c : WindowTable) {
    if (c.kind != ControlKind::Label || c.name == "TxtLocalTime") continue;
    SCOPED_TRACE(std::string(c.name));
    auto* label = qobject_cast<TQtLabel*>(window.Control(c.name));
    ASSERT_NE(label, nullptr);
    const QString text = QString::fromUtf8(ControlText(c));
    EXPECT_EQ(label->pos(), QPoint(c.rect.left, c.rect.top));
    EXPECT_EQ(label->text(), text);
    const QFontMetrics m(label->font());
    // An empty label is its margins alone.
    EXPECT_EQ(label->size(), text.isEmpty() ? QSize(4, 4) : QSize(m.horizontalAdvance(text) + 4, m.height() + 4));
  }
  EXPECT_EQ(window.StaticText1->pos(), QPoint(74, 117));
  EXPECT_EQ(window.StaticText1->text(), QString("北京时间"));
  EXPECT_EQ(window.TxtServerTime->text(), QString("正在努力获取中..."));
  EXPECT_EQ(window.TxtLocalTime->pos(), QPoint(132, 149));

  // A new text grows the label to the right from the same left edge.
  TQtLabel* label = window.TxtServerTime;
  const int height = label->height();
  label->SetText("2008 年 03 月 05 日  14 时 07 分 09 秒");
  EXPECT_EQ(label->pos(), QPoint(132, 117));
  EXPECT_EQ(label->width(), QFontMetrics(label->font()).horizontalAdvance(label->text()) + 4);
  EXPECT_EQ(label->height(), height);
  label->SetText("");
  EXPECT_EQ(label->size(), QSize(4, 4));
}

TEST_F(QtWindowTest, WindowAndInitialStates) {
  EXPECT_EQ(window.windowTitle(), QString("岚舟时间较准器 v1.0"));
  EXPECT_EQ(window.minimumSize(), QSize(433, 394));
  EXPECT_EQ(window.maximumSize(), QSize(433, 394));
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
  EXPECT_EQ(window.font().family(), QString("MS Sans Serif"));
  EXPECT_EQ(window.font().pixelSize(), 11);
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
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);

  EXPECT_TRUE(window.StaticText1->font().bold());
  EXPECT_TRUE(window.StaticText2->font().bold());
  EXPECT_FALSE(window.TxtServerTime->font().bold());
  EXPECT_EQ(window.StaticText4->palette().color(QPalette::WindowText), QColor(Qt::blue));
  EXPECT_EQ(window.StaticText4->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(window.ImgLogo->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(window.Timer->isActive());
  EXPECT_EQ(window.Timer->timerType(), Qt::PreciseTimer);
}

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

// The banner is drawn pixel for pixel at any scale of the desktop (this test
// runs at QT_SCALE_FACTOR=1.5 as well): neither stretched nor blurred.
TEST_F(QtWindowTest, BannerDrawnPixelForPixel) {
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
    EXPECT_DOUBLE_EQ(window.ImgLogo->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
  }
  const QImage banner = QPixmap(QStringLiteral(":/assets/banner.jpg")).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(banner.isNull());
  const QImage drawn = window.ImgLogo->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The part of the picture the banner's box holds, in the screen's pixels.
  const QRect shown = QRect(QPoint(0, 0), banner.size()).intersected(QRect(QPoint(0, 0), drawn.size()));
  ASSERT_GT(shown.width(), 200);
  EXPECT_EQ(drawn.copy(shown), banner.copy(shown));
  const double units = banner.width() / window.ImgLogo->devicePixelRatioF();
  EXPECT_NEAR(units, banner.width() / window.devicePixelRatioF(), 0.01) << "its size: pixels over the ratio";
}

}  // namespace
