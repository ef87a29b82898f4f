// The Qt controls behind TFrmMain's control interface: labels that size
// themselves to their text, the mode radio buttons, the two pickers (each
// holding one full date and time) and the banner picture.
#pragma once

#include <QDateEdit>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QTimeEdit>
#include <QWidget>

#include "ui/UFrmMain.h"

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

class TQtRadio : public QRadioButton, public TRadioControl {
  Q_OBJECT
 public:
  TQtRadio(const QString& text, QWidget* parent);
  bool Checked() const override { return isChecked(); }
};

// The date picker: shows and edits only the date of the value it holds.
class TQtDatePicker : public QDateEdit, public TPickerControl {
  Q_OBJECT
 public:
  explicit TQtDatePicker(QWidget* parent);
  TDateTime Value() const override { return value_; }
  void SetValue(TDateTime value) override;
  bool Enabled() const override { return isEnabled(); }
  void SetEnabled(bool enabled) override { setEnabled(enabled); }

 protected:
  // Tab leaves the picker (it does not walk through the picker's fields).
  bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }

 private:
  TDateTime value_ = 0;
  bool showing_ = false;
};

// The time picker: shows and edits only the time of day of the value it holds.
class TQtTimePicker : public QTimeEdit, public TPickerControl {
  Q_OBJECT
 public:
  explicit TQtTimePicker(QWidget* parent);
  TDateTime Value() const override { return value_; }
  void SetValue(TDateTime value) override;
  bool Enabled() const override { return isEnabled(); }
  void SetEnabled(bool enabled) override { setEnabled(enabled); }
  void UseLocaleFormat();

 protected:
  bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }

 private:
  TDateTime value_ = 0;
  bool showing_ = false;
};

// The banner: the picture drawn unscaled from the top-left corner; a click on it
// is reported as clicked().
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
