// The window's geometry at the common screen scales (100, 125, 150, 200 %).
#include <windows.h>

#include <gtest/gtest.h>

#include "ui/win32/dpilayout.h"

namespace {

TEST(Layout, ScalesAsMulDivRounds) {
  for (int dpi : {72, 96, 108, 120, 144, 168, 192, 240, 288}) {
    for (int pixels = -500; pixels <= 500; ++pixels) {
      ASSERT_EQ(ScaleToDpi(pixels, dpi), ::MulDiv(pixels, dpi, 96)) << pixels << " px at " << dpi << " dpi";
    }
  }
}

struct AtDpi {
  int dpi;
  LayoutRect client, btnOk, dtpDate, rbtnHand, banner;
  int fontHeight;
};

TEST(Layout, TheWindowAtCommonScales) {
  // Design rects at 96 dpi: client 433 x 394, BtnOk, DtpDate, RBtnHand; the
  // banner picture is 90 px high at every scale.
  const AtDpi table[] = {
      {96, {0, 0, 433, 394}, {333, 273, 75, 25}, {71, 243, 96, 21}, {25, 214, 113, 17}, {0, 0, 433, 90}, -11},
      {120, {0, 0, 541, 493}, {416, 341, 94, 31}, {89, 304, 120, 26}, {31, 268, 141, 21}, {0, 0, 541, 90}, -14},
      {144, {0, 0, 650, 591}, {500, 410, 113, 38}, {107, 365, 144, 32}, {38, 321, 170, 26}, {0, 0, 650, 90}, -17},
      {192, {0, 0, 866, 788}, {666, 546, 150, 50}, {142, 486, 192, 42}, {50, 428, 226, 34}, {0, 0, 866, 90}, -22},
  };
  for (const AtDpi& at : table) {
    SCOPED_TRACE(at.dpi);
    EXPECT_EQ(ScaleToDpi(LayoutRect{0, 0, 433, 394}, at.dpi), at.client);
    EXPECT_EQ(ScaleToDpi(LayoutRect{333, 273, 75, 25}, at.dpi), at.btnOk);
    EXPECT_EQ(ScaleToDpi(LayoutRect{71, 243, 96, 21}, at.dpi), at.dtpDate);
    EXPECT_EQ(ScaleToDpi(LayoutRect{25, 214, 113, 17}, at.dpi), at.rbtnHand);
    EXPECT_EQ(BannerRectAtDpi(433, 90, at.dpi), at.banner);
    EXPECT_EQ(FontHeightAtDpi(11, at.dpi), at.fontHeight);
    // Every control stays inside the client area.
    const LayoutRect ok = ScaleToDpi(LayoutRect{333, 273, 75, 25}, at.dpi);
    EXPECT_LE(ok.left + ok.width, at.client.width);
  }
}

TEST(Layout, DpiOutsideAnyScreenIsTheDesignDpi) {
  const struct {
    int reported, used;
  } cases[] = {{96, 96}, {120, 120}, {144, 144}, {192, 192}, {480, 480}, {960, 960}, {48, 48},
               {0, 96},  {-96, 96},  {47, 96},   {961, 96},  {65535, 96}};
  for (const auto& c : cases) EXPECT_EQ(UsableDpi(c.reported), c.used) << c.reported;
}

}  // namespace
