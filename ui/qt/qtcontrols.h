// The Qt controls behind TFrmMain's control interface: labels that size
// themselves to their text, the mode radio buttons, the two pickers (each
// holding one full date and time) and the banner picture.
#pragma once

#include <QDateEdit>
#include <QDateTime>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QWidget>

#include "ui/UFrmMain.h"
#include "ui/qt/pickerkeys.h"

// A static text: width = text width + 4, height = text height + 4, growing to
// the right from its left edge, never wrapping. An empty text gives 4 x 4.
class TQtLabel : public QLabel, public TLabelControl {
  Q_OBJECT
 public:
  TQtLabel(const QString& text, QWidget* parent);
  std::string Text() const override;
  void SetText(const std::string& text) override;
  void SizeToText();

 signals:
  void clicked();

 protected:
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

// A mode button: its whole box takes a click, not only its indicator and text,
// as a Windows radio button's does.
class TQtRadio : public QRadioButton, public TRadioControl {
  Q_OBJECT
 public:
  TQtRadio(const QString& text, QWidget* parent);
  bool Checked() const override { return isChecked(); }

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// A push button that Enter (either Enter key) clicks while it has the focus, as
// on Windows; Space clicks it too.
class TQtButton : public QPushButton {
  Q_OBJECT
 public:
  TQtButton(const QString& text, QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The date picker: shows and edits only the date of the value it holds. F4 and
// Alt+Down open its calendar (Escape closes it, Enter takes the day).
class TQtDatePicker : public TFieldKeysEdit<QDateEdit>, public TPickerControl {
  Q_OBJECT
 public:
  explicit TQtDatePicker(QWidget* parent);
  TDateTime Value() const override { return value_; }
  void SetValue(TDateTime value) override;
  bool Enabled() const override { return isEnabled(); }
  void SetEnabled(bool enabled) override { setEnabled(enabled); }
  void OpenCalendar();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // The calendar takes the keys while it is open; the picker shows the day it
  // goes to, and Escape brings back the date it had when the calendar opened.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TDateTime value_ = 0;
  bool showing_ = false;
  QDate calendarOpenedOn_;
};

// A spin box's look with room for its text: where the text needs more width
// than the style gives it, the text field begins at the frame's line and the
// up-down buttons get narrower (never below a width a pointer still hits).
class TTextRoomStyle : public QProxyStyle {
 public:
  void SetTextWidth(int pixels) { textWidth_ = pixels; }
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                       const QWidget* widget) const override;

 private:
  int textWidth_ = 0;
};

// The time picker: shows and edits only the time of day of the value it holds,
// its whole text within its size (AM/PM included).
class TQtTimePicker : public TFieldKeysEdit<QTimeEdit>, public TPickerControl {
  Q_OBJECT
 public:
  explicit TQtTimePicker(QWidget* parent);
  TDateTime Value() const override { return value_; }
  void SetValue(TDateTime value) override;
  bool Enabled() const override { return isEnabled(); }
  void SetEnabled(bool enabled) override { setEnabled(enabled); }
  void UseLocaleFormat();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void MakeRoomForText();

  TDateTime value_ = 0;
  bool showing_ = false;
  TTextRoomStyle* style_;
};

// The banner: the picture drawn unscaled from the top-left corner, one of its
// pixels to one of the screen's whatever the desktop's scale (as the Windows
// build draws it); a click on it is reported as clicked().
class TQtImage : public QWidget {
  Q_OBJECT
 public:
  TQtImage(const QPixmap& picture, QWidget* parent);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPixmap picture_;
  bool pressed_ = false;
};

// The locale's time format for the time picker (Qt pattern letters, without a
// time zone).
QString LocaleTimePickerFormat(const QLocale& locale);
