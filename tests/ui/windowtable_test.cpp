// The window table (ui/windowtable.h): what every toolkit's window is built
// from, its rules, and the looks pinned apart from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "buildsettings.h"
#include "ui/windowtable.h"

namespace {

// Checks each row of WindowTable against all the others: names and tab places must not repeat,
// every rectangle must lie inside the client area, exactly one radio button starts checked, and
// ControlNamed must hand back the row itself (same address), not an equal copy.
TEST(WindowTable, HoldsOneWindowThatFitsItsClientArea) {
  std::set<std::string_view> names;
  std::set<int> places;
  int checkedModeButtons = 0;
  for (const WindowControl& c : WindowTable) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "one name per control";
    EXPECT_GE(c.rect.left, 0);
    EXPECT_GE(c.rect.top, 0);
    EXPECT_LE(c.rect.left + c.rect.width, WindowClientWidth);
    EXPECT_LE(c.rect.top + c.rect.height, WindowClientHeight);
    // A negative tabIndex keeps a control out of the tab order, so only non-negative ones claim a
    // place.
    if (c.tabIndex >= 0) {
      EXPECT_TRUE(places.insert(c.tabIndex).second) << "one place in the tab order each";
    }
    if (c.kind == ControlKind::Radio && c.checked) ++checkedModeButtons;
    EXPECT_EQ(&ControlNamed(c.name), &c);
  }
  EXPECT_EQ(checkedModeButtons, 1);
  // Distinct non-negative places that number TabOrderLength and end at TabOrderLength - 1 can only
  // be 0, 1, … TabOrderLength - 1, with no gap; for example five places ending at 4 must be 0 to
  // 4.
  EXPECT_EQ(places.size(), TabOrderLength);
  EXPECT_EQ(*places.rbegin(), static_cast<int>(TabOrderLength) - 1);
  for (std::size_t i = 0; i < ControlsInTabOrder.size(); ++i) {
    EXPECT_EQ(ControlsInTabOrder[i]->tabIndex, static_cast<int>(i));
  }
  // A name with no row throws std::out_of_range rather than returning some other control.
  EXPECT_THROW(ControlNamed("BtnCancel"), std::out_of_range);
}

// The looks as they have always been, apart from the table's own lines.
TEST(WindowTable, PinsTheLooks) {
  struct Case {
    const char* name;
    ControlKind kind;
    WindowRect rect;
    std::string text;
  };
  // Each case pins one control's kind, its whole rectangle and the text ControlText gives it,
  // including the contact line built from ContactReference.
  const Case cases[] = {
      {"ImgLogo", ControlKind::Image, {0, 0, 433, 90}, ""},
      {"BtnOk", ControlKind::Button, {333, 273, 75, 25}, "确定"},
      {"BtnExit", ControlKind::Button, {333, 310, 75, 25}, "退出"},
      {"RBtnAuto", ControlKind::Radio, {25, 182, 113, 17}, "自动较准"},
      {"DtpTime", ControlKind::TimePicker, {179, 243, 80, 21}, ""},
      {"StaticText6", ControlKind::Label, {25, 368, 140, 17}, std::string("联系方式：") + ContactReference},
      {"TxtServerTime", ControlKind::Label, {132, 117, 97, 17}, "正在努力获取中..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowControl& control = ControlNamed(c.name);
    EXPECT_EQ(control.kind, c.kind);
    EXPECT_EQ(control.rect, c.rect);
    EXPECT_EQ(ControlText(control), c.text);
  }
  EXPECT_EQ(WindowClientWidth, 433);
  EXPECT_EQ(WindowClientHeight, 394);
  EXPECT_EQ(ControlNamed("StaticText1").weight, FontWeight::Bold);
  EXPECT_EQ(ControlNamed("StaticText2").weight, FontWeight::Bold);
  // Both pickers start disabled in the table itself.
  EXPECT_FALSE(ControlNamed("DtpDate").enabled);
  EXPECT_FALSE(ControlNamed("DtpTime").enabled);
  // The full tab order by name, which must match ControlsInTabOrder in length and entry for entry.
  const char* const order[] = {"RBtnAuto",    "RBtnHand",    "DtpDate",       "DtpTime",      "BtnOk",
                               "BtnExit",     "StaticText1", "StaticText2",   "TxtServerTime", "TxtLocalTime",
                               "StaticText5", "StaticText6", "StaticText3",   "StaticText4",  "StaticText7"};
  ASSERT_EQ(std::size(order), ControlsInTabOrder.size());
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(ControlsInTabOrder[i]->name, order[i]) << i;
  // The groups of the dialog manager: the mode buttons, the pickers, the push buttons.
  for (const char* start : {"RBtnAuto", "DtpDate", "BtnOk"}) EXPECT_TRUE(ControlNamed(start).groupStart) << start;
  // RBtnHand has a place in the tab order yet is no tab stop; it follows RBtnAuto, which starts
  // its group.
  EXPECT_FALSE(ControlNamed("RBtnHand").tabStop);
}

}  // namespace
