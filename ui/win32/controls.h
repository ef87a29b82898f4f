// The Win32 controls behind TFrmMain's control interface.
#pragma once

#include <windows.h>

#include <string>

#include "ui/UFrmMain.h"

// A STATIC label that sizes itself to its text: text width + 4 by text height + 4,
// growing to the right from its left edge, never wrapping.
class Win32Label final : public TLabelControl {
 public:
  explicit Win32Label(HWND hwnd = nullptr) : hwnd_(hwnd) {}
  HWND Handle() const { return hwnd_; }
  std::string Text() const override;
  void SetText(const std::string& text) override;
  void SizeToText();

 private:
  HWND hwnd_;
};

class Win32Radio final : public TRadioControl {
 public:
  explicit Win32Radio(HWND hwnd = nullptr) : hwnd_(hwnd) {}
  HWND Handle() const { return hwnd_; }
  bool Checked() const override;

 private:
  HWND hwnd_;
};

// A SysDateTimePick32 that keeps one full date and time: the control edits only
// the date (date kind) or only the time of day (time kind); a change merges into
// the value it keeps.
class Win32Picker final : public TPickerControl {
 public:
  enum class Kind { Date, Time };
  Win32Picker(HWND hwnd = nullptr, Kind kind = Kind::Date) : hwnd_(hwnd), kind_(kind) {}
  HWND Handle() const { return hwnd_; }
  TDateTime Value() const override { return value_; }
  void SetValue(TDateTime value) override;
  bool Enabled() const override;
  void SetEnabled(bool enabled) override;
  // DTN_DATETIMECHANGE with the control's new date and time.
  void Changed(const SYSTEMTIME& shown);

 private:
  HWND hwnd_;
  Kind kind_;
  TDateTime value_ = 0;
};

SYSTEMTIME SystemTimeOf(TDateTime value);
TDateTime DateTimeOf(const SYSTEMTIME& st);
