// Where the focus goes by the arrows and by Tab (ui/focusorder.h), over the
// window's own tab order and over small orders that show each rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/focusorder.h"
#include "ui/windowtable.h"

namespace {

// The window's tab order as it stands at the start or in the other mode:
// the pickers enabled only with 手动设置 checked.
std::vector<FocusCandidate> WindowOrder(bool hand) {
  // Builds one candidate per control in ControlsInTabOrder's order, so an index into the result is
  // also an index into that table. Pickers are enabled only when hand is true, and every control
  // is visible. Only radios are mode buttons: RBtnHand is checked in hand mode and any other radio
  // otherwise, e.g. hand=false on RBtnAuto gives false==false, so it is checked.
  std::vector<FocusCandidate> order;
  for (const WindowControl* c : ControlsInTabOrder) {
    const bool mode = c->kind == ControlKind::Radio;
    const bool picker = c->kind == ControlKind::DatePicker || c->kind == ControlKind::TimePicker;
    order.push_back({!picker || hand, true, mode, mode && (c->name == "RBtnHand") == hand, c->tabStop});
  }
  return order;
}

// Uses the control's tabIndex as its position in ControlsInTabOrder, so the window cases hold only
// while those two agree.
std::size_t At(std::string_view name) { return static_cast<std::size_t>(ControlNamed(name).tabIndex); }

// Each case runs NextFocus from the named control's index over the order for that case's mode. It
// then checks the landing control by name and whether it is selected. Only cases where an arrow
// lands on the unchecked mode button expect select to be true.
TEST(FocusOrder, TheWindowsArrowsAndTab) {
  struct Case {
    const char* what;
    bool hand;
    const char* from;
    FocusKey key;
    std::optional<std::string_view> to;  // nothing: the focus stays
    bool select;
  };
  const Case cases[] = {
      {"Down from 自动较准 reaches and selects 手动设置", false, "RBtnAuto", FocusKey::ArrowForward, "RBtnHand", true},
      {"Up from 确定 skips the disabled pickers", false, "BtnOk", FocusKey::ArrowBack, "RBtnHand", true},
      {"Down from 手动设置 to the enabled date picker", true, "RBtnHand", FocusKey::ArrowForward, "DtpDate", false},
      {"Up from 手动设置 to the checked 自动较准: nothing to select", false, "RBtnHand", FocusKey::ArrowBack,
       "RBtnAuto", false},
      {"the arrows visit labels", false, "BtnExit", FocusKey::ArrowForward, "StaticText1", false},
      {"Right from the last label round to 自动较准", true, "StaticText7", FocusKey::ArrowForward, "RBtnAuto", true},
      {"Left from 自动较准 round to the last label", false, "RBtnAuto", FocusKey::ArrowBack, "StaticText7", false},
      {"Tab from 自动较准 passes 手动设置 and the disabled pickers", false, "RBtnAuto", FocusKey::Tab, "BtnOk", false},
      {"Tab from 手动设置 to the date picker", true, "RBtnHand", FocusKey::Tab, "DtpDate", false},
      {"Tab from 退出 passes the labels round to the checked mode button", true, "BtnExit", FocusKey::Tab,
       "RBtnHand", false},
      {"Tab from a label", false, "StaticText4", FocusKey::Tab, "RBtnAuto", false},
      {"Tab from the unchecked mode button", false, "RBtnHand", FocusKey::Tab, "BtnOk", false},
      {"Shift+Tab from 确定 to the checked mode button, never selecting", false, "BtnOk", FocusKey::ShiftTab,
       "RBtnAuto", false},
      {"Shift+Tab from the date picker to 手动设置", true, "DtpDate", FocusKey::ShiftTab, "RBtnHand", false},
      {"Shift+Tab from 自动较准 round to 退出", false, "RBtnAuto", FocusKey::ShiftTab, "BtnExit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<FocusStep> step = NextFocus(WindowOrder(c.hand), At(c.from), c.key);
    // ASSERT, not EXPECT, so a mismatch ends the test before an empty optional is dereferenced
    // below.
    ASSERT_EQ(step.has_value(), c.to.has_value());
    if (!step) continue;
    EXPECT_EQ(ControlsInTabOrder[step->to]->name, *c.to);
    EXPECT_EQ(step->select, c.select);
  }
}

// Hand-built orders for the edge cases. An empty order, a lone control, or a start index past the
// end (2 in an order of 2) give no step. Tab finds nothing among labels, and both Tab and the
// arrows pass over disabled or hidden candidates.
TEST(FocusOrder, WhatNoControlCanTake) {
  // These cases mark a disabled control by clearing the first field and a hidden one by clearing
  // the second. A label differs from a button only in the last field.
  const FocusCandidate label{true, true, false, false, false};
  const FocusCandidate disabledButton{false, true, false, false, true};
  const FocusCandidate hiddenButton{true, false, false, false, true};
  const FocusCandidate button{true, true, false, false, true};
  struct Case {
    const char* what;
    std::vector<FocusCandidate> order;
    std::size_t from;
    FocusKey key;
    std::optional<std::size_t> to;
  };
  const Case cases[] = {
      {"one control alone", {button}, 0, FocusKey::ArrowForward, std::nullopt},
      {"no order at all", {}, 0, FocusKey::Tab, std::nullopt},
      {"from outside the order", {button, button}, 2, FocusKey::ArrowForward, std::nullopt},
      {"Tab among labels only", {button, label, label}, 0, FocusKey::Tab, std::nullopt},
      {"the arrows take a label", {button, label, label}, 0, FocusKey::ArrowBack, 2},
      {"disabled and hidden are passed", {button, disabledButton, hiddenButton, button}, 0, FocusKey::Tab, 3},
      {"the arrows pass them too", {button, disabledButton, hiddenButton, label}, 0, FocusKey::ArrowForward, 3},
      {"none but the current one", {button, disabledButton, hiddenButton}, 0, FocusKey::ArrowBack, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<FocusStep> step = NextFocus(c.order, c.from, c.key);
    ASSERT_EQ(step.has_value(), c.to.has_value());
    if (step) {
      EXPECT_EQ(step->to, *c.to);
      // None of these candidates is a mode button, so no step is expected to select.
      EXPECT_FALSE(step->select);
    }
  }
}

// For a mode button, being checked decides, whatever its own tab-stop field says; the first two
// cases set the two fields against each other. Any other control follows its tab-stop field, and
// the cases with a disabled or hidden candidate expect no stop.
TEST(FocusOrder, OnlyTheCheckedModeButtonIsATabStop) {
  const struct {
    FocusCandidate candidate;
    bool stop;
  } cases[] = {
      {{true, true, true, true, false}, true},   {{true, true, true, false, true}, false},
      {{false, true, true, true, false}, false}, {{true, true, false, false, true}, true},
      {{true, true, false, false, false}, false}, {{true, false, false, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTabStop(c.candidate), c.stop);
}

}  // namespace
