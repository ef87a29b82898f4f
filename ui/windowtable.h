// The main window FrmMain as a table: every control with its name, kind, text,
// place and size, font weight and its place in the tab order. Both toolkits
// build the window from it (ui/qt, ui/win32), and the layout tests hold each
// toolkit's window to it. Standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "buildsettings.h"

// The client area, in pixels at 96 dpi.
inline constexpr int WindowClientWidth = 433;
inline constexpr int WindowClientHeight = 394;

// What TxtServerTime shows until a service time is known.
inline constexpr const char* NotFetchedText = "正在努力获取中...";

enum class ControlKind { Image, Label, Button, Radio, DatePicker, TimePicker };
enum class FontWeight { Normal, Bold };

struct WindowRect {
  int left, top, width, height;
  friend constexpr bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct WindowControl {
  std::string_view name;  // the behaviour's name: BtnOk, RBtnAuto, DtpDate, StaticText1, ...
  ControlKind kind;
  // UTF-8. A label whose text is followed by the contact (ContactReference)
  // shows both: ControlText composes them.
  std::string_view text;
  bool followedByContact;
  // At 96 dpi. A label stands at its left and top and is sized to its text:
  // its width and height here are what it is made with before that.
  WindowRect rect;
  FontWeight weight;
  // The place in the tab order, which is also the order on screen and that of
  // the arrow keys; -1: not in it (the banner).
  int tabIndex;
  bool groupStart;  // begins a group of controls (the mode buttons are one)
  bool tabStop;     // Tab stops here; of the mode buttons' group the checked one
  bool enabled;     // at the start
  bool checked;     // at the start (the mode buttons)
};

// In the order the controls are declared (the order the Qt window makes them,
// and so their stacking); ControlsInTabOrder gives the tab order.
inline constexpr std::array<WindowControl, 16> WindowTable{{
    {"StaticText1", ControlKind::Label, "北京时间", false, {74, 117, 56, 17}, FontWeight::Bold, 6, false, false, true, false},
    {"StaticText2", ControlKind::Label, "本机时间", false, {74, 149, 56, 17}, FontWeight::Bold, 7, false, false, true, false},
    {"DtpDate", ControlKind::DatePicker, "", false, {71, 243, 96, 21}, FontWeight::Normal, 2, true, true, false, false},
    {"DtpTime", ControlKind::TimePicker, "", false, {179, 243, 80, 21}, FontWeight::Normal, 3, false, true, false, false},
    {"ImgLogo", ControlKind::Image, "", false, {0, 0, WindowClientWidth, 90}, FontWeight::Normal, -1, false, false, true, false},
    {"TxtServerTime", ControlKind::Label, NotFetchedText, false, {132, 117, 97, 17}, FontWeight::Normal, 8, false, false, true, false},
    {"TxtLocalTime", ControlKind::Label, "", false, {132, 149, 58, 17}, FontWeight::Normal, 9, false, false, true, false},
    {"RBtnAuto", ControlKind::Radio, "自动较准", false, {25, 182, 113, 17}, FontWeight::Normal, 0, true, true, true, true},
    {"RBtnHand", ControlKind::Radio, "手动设置", false, {25, 214, 113, 17}, FontWeight::Normal, 1, false, false, true, false},
    {"BtnOk", ControlKind::Button, "确定", false, {333, 273, 75, 25}, FontWeight::Normal, 4, true, true, true, false},
    {"StaticText5", ControlKind::Label, "", false, {25, 360, 4, 17}, FontWeight::Normal, 10, false, false, true, false},
    {"BtnExit", ControlKind::Button, "退出", false, {333, 310, 75, 25}, FontWeight::Normal, 5, false, true, true, false},
    {"StaticText6", ControlKind::Label, "联系方式：", true, {25, 368, 140, 17}, FontWeight::Normal, 11, false, false, true, false},
    {"StaticText3", ControlKind::Label, "此程序源代码出售  提供软件定制开发服务", false, {192, 368, 226, 17}, FontWeight::Normal, 12, false, false, true, false},
    {"StaticText4", ControlKind::Label, "北京时间 - 国家授时中心标准时间", false, {25, 316, 181, 17}, FontWeight::Normal, 13, false, false, true, false},
    {"StaticText7", ControlKind::Label, "由于网络延时等原因，可能会有1秒左右的误差。", false, {25, 343, 262, 17}, FontWeight::Normal, 14, false, false, true, false},
}};

// How many controls the tab order holds (all but the banner).
inline constexpr std::size_t TabOrderLength = [] {
  std::size_t n = 0;
  for (const WindowControl& c : WindowTable) n += c.tabIndex >= 0 ? 1 : 0;
  return n;
}();

// The control of that name; a name not in the table does not compile where a
// constant is needed, and throws otherwise.
constexpr const WindowControl& ControlNamed(std::string_view name) {
  for (const WindowControl& c : WindowTable) {
    if (c.name == name) return c;
  }
  throw std::out_of_range("no control of that name");
}

// The controls in tab order.
inline constexpr std::array<const WindowControl*, TabOrderLength> ControlsInTabOrder = [] {
  std::array<const WindowControl*, TabOrderLength> order{};
  for (const WindowControl& c : WindowTable) {
    if (c.tabIndex >= 0) order[static_cast<std::size_t>(c.tabIndex)] = &c;
  }
  return order;
}();

// The text the control shows (UTF-8).
inline std::string ControlText(const WindowControl& control) {
  std::string text(control.text);
  if (control.followedByContact) text += ContactReference;
  return text;
}
