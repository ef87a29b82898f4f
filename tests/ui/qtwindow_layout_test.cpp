// The Qt main window as it looks: where every control stands, its text and
// font, the window itself, and the banner drawn pixel for pixel.
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "buildsettings.h"
#include "clock/clockstate.h"

#include "tests/ui/qtwindow_fixture.h"

namespace {

TEST_F(QtWindowTest, ControlsStandWhereTheTableSays) {
  struct Case {
    const char* name;
    QWidget* control;
    QRect geometry;
  };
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
  for (const Case& c : cases) EXPECT_EQ(c.control->geometry(), c.geometry) << c.name;
  EXPECT_EQ(window.size(), QSize(433, 394));
}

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
    EXPECT_EQ(c.label->size(), QSize(m.horizontalAdvance(c.text) + 4, m.height() + 4)) << c.name;
  }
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
