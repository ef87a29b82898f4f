// The window's geometry at the common screen scales (100, 125, 150, 200 %), and
// the real window as the window table says it stands.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakes.h"
#include "ui/win32/controlids.h"
#include "ui/win32/dpilayout.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/widetext.h"
#include "ui/windowtable.h"

namespace {

LayoutRect DesignRect(const WindowControl& c) { return {c.rect.left, c.rect.top, c.rect.width, c.rect.height}; }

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
  // Design rects at 96 dpi: client 433 x 394, BtnOk, DtpDate, RBtnHand, as the
  // window table has them; the banner picture is 90 px high at every scale.
  ASSERT_EQ(WindowClientWidth, 433);
  ASSERT_EQ(WindowClientHeight, 394);
  ASSERT_EQ(DesignRect(ControlNamed("BtnOk")), (LayoutRect{333, 273, 75, 25}));
  ASSERT_EQ(DesignRect(ControlNamed("DtpDate")), (LayoutRect{71, 243, 96, 21}));
  ASSERT_EQ(DesignRect(ControlNamed("RBtnHand")), (LayoutRect{25, 214, 113, 17}));
  ASSERT_EQ(DesignRect(ControlNamed("ImgLogo")), (LayoutRect{0, 0, 433, 90}));
  const AtDpi table[] = {
      {96, {0, 0, 433, 394}, {333, 273, 75, 25}, {71, 243, 96, 21}, {25, 214, 113, 17}, {0, 0, 433, 90}, -11},
      {120, {0, 0, 541, 493}, {416, 341, 94, 31}, {89, 304, 120, 26}, {31, 268, 141, 21}, {0, 0, 541, 90}, -14},
      {144, {0, 0, 650, 591}, {500, 410, 113, 38}, {107, 365, 144, 32}, {38, 321, 170, 26}, {0, 0, 650, 90}, -17},
      {192, {0, 0, 866, 788}, {666, 546, 150, 50}, {142, 486, 192, 42}, {50, 428, 226, 34}, {0, 0, 866, 90}, -22},
  };
  for (const AtDpi& at : table) {
    SCOPED_TRACE(at.dpi);
    EXPECT_EQ(ScaleToDpi(LayoutRect{0, 0, WindowClientWidth, WindowClientHeight}, at.dpi), at.client);
    EXPECT_EQ(ScaleToDpi(DesignRect(ControlNamed("BtnOk")), at.dpi), at.btnOk);
    EXPECT_EQ(ScaleToDpi(DesignRect(ControlNamed("DtpDate")), at.dpi), at.dtpDate);
    EXPECT_EQ(ScaleToDpi(DesignRect(ControlNamed("RBtnHand")), at.dpi), at.rbtnHand);
    EXPECT_EQ(BannerRectAtDpi(WindowClientWidth, 90, at.dpi), at.banner);
    EXPECT_EQ(FontHeightAtDpi(11, at.dpi), at.fontHeight);
    // Every control of the table stays inside the client area.
    for (const WindowControl& c : WindowTable) {
      const LayoutRect r = ScaleToDpi(DesignRect(c), at.dpi);
      EXPECT_LE(r.left + r.width, at.client.width) << c.name;
      EXPECT_LE(r.top + r.height, at.client.height) << c.name;
    }
  }
}

// The real window (made on fakes: a recording clock, a downloader that fails,
// boxes that show nothing): its client area, and every control where the table
// puts it at the screen's DPI, in the table's tab order, with its text, font
// weight, start state and tab stop.
TEST(LayoutWindow, TheWindowStandsAsTheTableSays) {
  INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
  ASSERT_TRUE(::InitCommonControlsEx(&classes));
  RecordingClock clock;
  NoDownloader downloader;
  NoBoxes boxes;
  TFrmMainWindow window(::GetModuleHandleW(nullptr),
                        TFrmMainServices{clock, downloader, boxes, ".", "http://127.0.0.1:1/do.asp",
                                         "http://127.0.0.1:1/soft/002.htm"});
  ASSERT_EQ(window.Create(), TFrmMainWindow::CreateResult::Created);
  const HWND hwnd = window.Handle();
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  SCOPED_TRACE(dpi);

  RECT client;
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, ScaleToDpi(WindowClientWidth, dpi));
  EXPECT_EQ(client.bottom, ScaleToDpi(WindowClientHeight, dpi));

  // The children in their order on screen: the banner, then the tab order.
  std::vector<HWND> children;
  for (HWND child = ::GetWindow(hwnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  ASSERT_EQ(children.size(), WindowTable.size());
  std::vector<const WindowControl*> expected{&ControlNamed("ImgLogo")};
  expected.insert(expected.end(), ControlsInTabOrder.begin(), ControlsInTabOrder.end());

  for (std::size_t i = 0; i < children.size(); ++i) {
    const WindowControl& c = *expected[i];
    SCOPED_TRACE(std::string(c.name));
    HWND control = children[i];
    RECT r;
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
    const LayoutRect shown{r.left, r.top, r.right - r.left, r.bottom - r.top};
    const LayoutRect designed = ScaleToDpi(DesignRect(c), dpi);
    if (c.kind == ControlKind::Label) {
      // At its left and top, sized to its text.
      EXPECT_EQ(shown.left, designed.left);
      EXPECT_EQ(shown.top, designed.top);
    } else if (c.kind == ControlKind::Image) {
      // Across the client width, as tall as the picture.
      EXPECT_EQ(shown, BannerRectAtDpi(WindowClientWidth, 90, dpi));
    } else {
      EXPECT_EQ(shown, designed);
    }
    // The pickers and the banner have no text; FormCreate writes the local time.
    const bool hasTableText = c.kind != ControlKind::DatePicker && c.kind != ControlKind::TimePicker &&
                              c.kind != ControlKind::Image && c.name != "TxtLocalTime";
    if (hasTableText) {
      std::wstring text(256, L'\0');
      text.resize(static_cast<std::size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
      EXPECT_EQ(Utf8FromWide(text), ControlText(c));
    }
    LOGFONTW font{};
    ASSERT_NE(::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font), 0);
    EXPECT_EQ(font.lfWeight, c.weight == FontWeight::Bold ? FW_BOLD : FW_NORMAL);
    EXPECT_EQ(::IsWindowEnabled(control) != FALSE, c.enabled);
    const LONG style = ::GetWindowLongW(control, GWL_STYLE);
    EXPECT_EQ((style & WS_TABSTOP) != 0, c.tabStop);
    EXPECT_EQ((style & WS_GROUP) != 0, c.groupStart);
    if (c.kind == ControlKind::Radio) {
      EXPECT_EQ(::SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED, c.checked);
    }
  }

  // The looks pinned apart from the table: 确定 where it has always been, the
  // banner first and the mode buttons at the head of the tab order.
  EXPECT_EQ(::GetDlgCtrlID(children[0]), IdImgLogo);
  EXPECT_EQ(::GetDlgCtrlID(children[1]), IdRBtnAuto);
  EXPECT_EQ(::GetDlgCtrlID(children[2]), IdRBtnHand);
  RECT ok;
  ::GetWindowRect(::GetDlgItem(hwnd, IdBtnOk), &ok);
  ::MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&ok), 2);
  EXPECT_EQ((LayoutRect{ok.left, ok.top, ok.right - ok.left, ok.bottom - ok.top}),
            ScaleToDpi(LayoutRect{333, 273, 75, 25}, dpi));
}

TEST(Layout, DpiOutsideAnyScreenIsTheDesignDpi) {
  const struct {
    int reported, used;
  } cases[] = {{96, 96}, {120, 120}, {144, 144}, {192, 192}, {480, 480}, {960, 960}, {48, 48},
               {0, 96},  {-96, 96},  {47, 96},   {961, 96},  {65535, 96}};
  for (const auto& c : cases) EXPECT_EQ(UsableDpi(c.reported), c.used) << c.reported;
}

}  // namespace
