/*
 * Implements the Win32 side of the label, radio and picker controls. Each object wraps one window
 * handle and turns the form's UTF-8 text and TDateTime values into Win32 messages and back. A
 * label resizes itself whenever its text is set. A picker keeps its own full date and time:
 * SetValue pushes that value to the control, and Changed, fed by the window's DTN_DATETIMECHANGE
 * notification, merges the edited half into it, so Value never reads the control.
 */
#include "ui/win32/controls.h"

#include <commctrl.h>

#include "ui/win32/widetext.h"

// The buffer holds length + 1 characters so GetWindowTextW has room for its terminating zero, and
// the resize drops it again; text "Ab" gives length 2, a buffer of 3 and the result "Ab".
std::string Win32Label::Text() const {
  const int length = ::GetWindowTextLengthW(hwnd_);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  ::GetWindowTextW(hwnd_, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return Utf8FromWide(text);
}

void Win32Label::SetText(const std::string& text) {
  ::SetWindowTextW(hwnd_, WideFromUtf8(text).c_str());
  SizeToText();
}

void Win32Label::SizeToText() {
  const int length = ::GetWindowTextLengthW(hwnd_);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  ::GetWindowTextW(hwnd_, text.data(), length + 1);

  SIZE extent{0, 0};
  // An empty label skips the device context and measures 0 by 0, so it becomes 4 by 4 pixels.
  if (length > 0) {
    HDC dc = ::GetDC(hwnd_);
    // The text is measured in the font the control was given by WM_SETFONT rather than the DC's
    // default, so the size fits what the label draws.
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0)));
    ::GetTextExtentPoint32W(dc, text.c_str(), length, &extent);
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd_, dc);
  }
  ::SetWindowPos(hwnd_, nullptr, 0, 0, extent.cx + 4, extent.cy + 4,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

bool Win32Radio::Checked() const { return ::SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED; }

SYSTEMTIME SystemTimeOf(TDateTime value) {
  const CalendarDate date = SplitDate(value);
  const ClockTime time = SplitTime(value);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(date.year);
  st.wMonth = static_cast<WORD>(date.month);
  st.wDay = static_cast<WORD>(date.day);
  st.wHour = static_cast<WORD>(time.hour);
  st.wMinute = static_cast<WORD>(time.minute);
  st.wSecond = static_cast<WORD>(time.second);
  st.wMilliseconds = static_cast<WORD>(time.millisecond);
  return st;
}

TDateTime DateTimeOf(const SYSTEMTIME& st) {
  return ComposeDateTime(CalendarDate{st.wYear, st.wMonth, st.wDay},
                         ClockTime{st.wHour, st.wMinute, st.wSecond, st.wMilliseconds});
}

void Win32Picker::SetValue(TDateTime value) {
  value_ = value;
  SYSTEMTIME st = SystemTimeOf(value);
  ::SendMessageW(hwnd_, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
}

bool Win32Picker::Enabled() const { return ::IsWindowEnabled(hwnd_) != FALSE; }

void Win32Picker::SetEnabled(bool enabled) { ::EnableWindow(hwnd_, enabled ? TRUE : FALSE); }

// Only the half this picker edits is taken from the control, and the other half comes from the
// kept value; the time kind sets milliseconds to 0.
void Win32Picker::Changed(const SYSTEMTIME& shown) {
  const CalendarDate keptDate = SplitDate(value_);
  const ClockTime keptTime = SplitTime(value_);
  if (kind_ == Kind::Date) {
    value_ = ComposeDateTime(CalendarDate{shown.wYear, shown.wMonth, shown.wDay}, keptTime);
  } else {
    value_ = ComposeDateTime(keptDate, ClockTime{shown.wHour, shown.wMinute, shown.wSecond, 0});
  }
}
