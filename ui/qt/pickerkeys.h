// The keys of a Windows date-time picker, on Qt's date and time editors: one
// field is always selected, Left and Right go from field to field, digits and
// the letters of the half of the day are typed into the selected field as a
// Windows user types them.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QWidget>

// The fields of a picker as a Windows user's keys work them: one field is
// always selected (from the moment the picker takes the focus, and where a
// click lands), Left and Right go to the previous and next field (round at the
// ends), digits typed replace the selected field's value, and in the AM/PM
// field the first letter of either half sets that half.
class TPickerFieldKeys {
 public:
  explicit TPickerFieldKeys(QDateTimeEdit& picker) : picker_(picker) {}
  // True when the key was used here.
  bool KeyPress(QKeyEvent* event);
  void SelectCurrentField();
  // Digits typed so far are dropped: a year left before its four digits keeps
  // the year it had.
  void Forget() { typed_.clear(); }

 private:
  void SelectField(int index);
  void TypeDigit(int digit);
  bool TypeHalfOfDay(const QString& letter);

  QDateTimeEdit& picker_;
  QString typed_;      // the digits typed into the selected field so far
  QDateTime typedOn_;  // the picker's date and time when they began
};

// A Qt date-time editor whose fields work as TPickerFieldKeys says, and which
// Tab leaves (rather than walking through its fields).
template <class Edit>
class TFieldKeysEdit : public Edit {
 public:
  explicit TFieldKeysEdit(QWidget* parent) : Edit(parent) { this->lineEdit()->installEventFilter(this); }

 protected:
  bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
  void keyPressEvent(QKeyEvent* event) override {
    if (keys_.KeyPress(event)) return;
    keys_.Forget();
    Edit::keyPressEvent(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    Edit::focusInEvent(event);
    keys_.Forget();
    keys_.SelectCurrentField();
  }
  void focusOutEvent(QFocusEvent* event) override {
    keys_.Forget();
    Edit::focusOutEvent(event);
  }
  // A click into the text selects the field it lands in (once the text has
  // taken it: on the release).
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == this->lineEdit() && event->type() == QEvent::MouseButtonRelease) {
      keys_.Forget();
      keys_.SelectCurrentField();
    }
    return Edit::eventFilter(watched, event);
  }

 private:
  TPickerFieldKeys keys_{*this};
};
